#pragma once
// A bare widget that paints with a given function, for the painters'
// screenshots and pixel checks.

#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <functional>
#include <utility>

namespace vexo::app::shell {

class PainterTestBox : public QWidget {
 public:
  using Paint = std::function<void(QPainter&, QWidget*)>;
  PainterTestBox(QSize size, Paint paint, QWidget* parent = nullptr) : QWidget(parent), paint_(std::move(paint)) {
    setFixedSize(size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_(p, this);
  }

 private:
  Paint paint_;
};

}  // namespace vexo::app::shell
