/*
 * Builds the view for a failed start-up, a wrapped message above a Quit button, with the text made
 * by startupFailureText and the action on a click supplied by the caller.
 */
#include "app/root/startup_error_view.hpp"

#include <QVBoxLayout>

#include "app/common/display_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::shell {

QString startupFailureText(const texts::AppLocalizations& l, const std::exception_ptr& error) {
  return common::userErrorText(l, error);
}

StartupErrorView::StartupErrorView(const texts::AppLocalizations& l, const QString& message, std::function<void()> quit,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("StartupErrorView"));
  auto* layout = new QVBoxLayout(this);
  message_ = new QLabel(message, this);
  // The text comes from the core or the loader: never read as markup.
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  // Lets the user copy the message with the mouse.
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  quit_ = new QPushButton(texts::quitZavira(l), this);
  layout->addStretch(1);
  layout->addWidget(message_);
  layout->addWidget(quit_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  connect(quit_, &QPushButton::clicked, this, [quit = std::move(quit)] {
    // Calling an empty std::function throws, so a view made without an action ignores the click.
    if (quit) quit();
  });
}

}  // namespace vexo::app::shell
