#include "app/shell/rule_fields.hpp"

#include <QPointer>

#include <utility>

#include "app/shell/after_frame.hpp"

namespace vexo::app::shell {

FrameScheduler defaultFrameScheduler() {
  return [](std::function<void()> fn) { afterNextFrame(std::move(fn)); };
}

RuleInlineEditor::RuleInlineEditor(QString ruleText, FrameScheduler afterFrame, QWidget* parent)
    : QLineEdit(std::move(ruleText), parent), afterFrame_(std::move(afterFrame)) {}

void RuleInlineEditor::setEditing(bool editing, const QString& ruleText) {
  const bool started = editing && !editing_;
  editing_ = editing;
  if (!started) return;
  setText(ruleText);
  pendingFocus_ = false;
  QPointer<RuleInlineEditor> self(this);
  afterFrame_([self] {
    if (self && self->isVisible()) self->setFocus(Qt::OtherFocusReason);
  });
}

FollowingTextField::FollowingTextField(QString text, FollowMode mode, QWidget* parent)
    : QLineEdit(std::move(text), parent), mode_(mode) {}

void FollowingTextField::follow(const QString& parentText) {
  const bool differs = mode_ == FollowMode::logsFilter ? parentText.trimmed() != text().trimmed()
                                                       : parentText != text();
  if (!differs) return;
  // setText resets the cursor and drops any composing text.
  setText(parentText);
  if (mode_ == FollowMode::routingRule) setCursorPosition(static_cast<int>(parentText.size()));
}

}  // namespace vexo::app::shell
