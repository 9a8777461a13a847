#pragma once
// What the window shows when start-up stops on a failure no step handles
// (the core library missing or of another API definition, init_state
// failing): the failure's user text and a Quit button, never an empty window.

#include <exception>
#include <functional>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {

// The user text of a start-up failure (userErrorText): a core error by its
// catalogue text, anything else by its own text; web addresses masked.
QString startupFailureText(const texts::AppLocalizations& l, const std::exception_ptr& error);

class StartupErrorView : public QWidget {
  Q_OBJECT
 public:
  StartupErrorView(const texts::AppLocalizations& l, const QString& message, std::function<void()> quit,
                   QWidget* parent = nullptr);

  QLabel* messageLabel() const { return message_; }
  QPushButton* quitButton() const { return quit_; }

 private:
  QLabel* message_;
  QPushButton* quit_;
};

}  // namespace vexo::app::shell
