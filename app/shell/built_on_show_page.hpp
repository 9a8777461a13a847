#pragma once
// A routed page whose screen is made at its first show: the router builds
// pages before they sit in the app's tree, so the provider scope's models
// and the texts are only found from then on. `build` answers the screen,
// or none while what it needs is missing (it is asked again at the next
// show).
//
//   class RoutingPage final : public shell::BuiltOnShowPage<RoutingScreen> { … RoutingScreen* build() override; };

#include <QShowEvent>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace vexo::app::shell {

template <class Screen>
class BuiltOnShowPage : public QWidget {
 public:
  Screen* screen() const { return screen_; }

 protected:
  BuiltOnShowPage(const QString& name, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }

  virtual Screen* build() = 0;

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (screen_ != nullptr) return;
    screen_ = build();
    if (screen_ != nullptr) layout()->addWidget(screen_);
  }

 private:
  Screen* screen_ = nullptr;
};

}  // namespace vexo::app::shell
