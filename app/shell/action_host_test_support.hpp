#pragma once
// A small screen for driving screen actions in tests: a widget with the
// English catalogue above it and the app's messenger over it, on a clock
// the test moves. The messenger is detached again when the host goes.
#include <memory>
#include <optional>

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"

namespace vexo::app::testing {

using shell::ScaffoldMessenger;

class ActionHost {
 public:
  ActionHost() {
    ensureQtApp();
    root_ = new QWidget;
    root_->resize(800, 600);
    shell::provideLocalizedTexts(root_,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    element_ = new QWidget(root_);
    messenger_ = std::make_unique<ScaffoldMessenger>(root_, clock_);
    shell::appScaffoldMessengerKey().attach(messenger_.get());
  }
  ~ActionHost() {
    shell::appScaffoldMessengerKey().detach(messenger_.get());
    messenger_.reset();
    delete root_;
  }
  ActionHost(const ActionHost&) = delete;
  ActionHost& operator=(const ActionHost&) = delete;

  // The control's widget the action is started with.
  QPointer<QWidget> element() const { return element_; }
  // The screen goes away (its element with it).
  void closeElement() { delete element_.data(); }
  ScaffoldMessenger& messenger() { return *messenger_; }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

  // The text of the snack bar on screen, none when there is none.
  std::optional<QString> shownText() const {
    QWidget* shown = messenger_->currentWidget();
    if (!shown) return std::nullopt;
    const auto* label = shown->findChild<QLabel*>(QStringLiteral("snackBarContent"));
    if (!label) return std::nullopt;
    return label->text();
  }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  QWidget* root_ = nullptr;
  QPointer<QWidget> element_;
  std::unique_ptr<ScaffoldMessenger> messenger_;
};

}  // namespace vexo::app::testing
