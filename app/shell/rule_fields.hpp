#pragma once
// The text fields of the rule lists and of the screens whose field follows
// a text its parent holds.
//
// RuleInlineEditor: the field of a rule row in edit mode; when the row
// starts editing, the field takes the rule's current text and, after the
// frame, the focus (while it is still shown).
//
// FollowingTextField: takes its parent's text when the parent's text
// differs from the field's. The comparison and the cursor depend on where
// the field stands (`FollowMode`).

#include <QLineEdit>

#include <functional>

namespace vexo::app::shell {

// Queues a call behind the next frame (`afterNextFrame` unless a test
// drives the frames).
using FrameScheduler = std::function<void(std::function<void()>)>;
FrameScheduler defaultFrameScheduler();

class RuleInlineEditor : public QLineEdit {
 public:
  explicit RuleInlineEditor(QString ruleText, FrameScheduler afterFrame = defaultFrameScheduler(),
                            QWidget* parent = nullptr);

  // The row's editing flag and the rule's current text.
  void setEditing(bool editing, const QString& ruleText);
  bool editing() const { return editing_; }
  bool pendingFocus() const { return pendingFocus_; }
  // Set when the row asks for the focus before the field can take it.
  void requestFocusLater() { pendingFocus_ = true; }

 private:
  FrameScheduler afterFrame_;
  bool editing_ = false;
  bool pendingFocus_ = false;
};

enum class FollowMode {
  routingRule,  // exact comparison; the cursor goes to the end of the new text
  logsFilter,   // compared after trimming both ends; the cursor is reset
  killSwitch,   // exact comparison; the cursor is reset
};

class FollowingTextField : public QLineEdit {
 public:
  FollowingTextField(QString text, FollowMode mode, QWidget* parent = nullptr);
  // The parent's text on a rebuild.
  void follow(const QString& parentText);
  FollowMode mode() const { return mode_; }

 private:
  FollowMode mode_;
};

}  // namespace vexo::app::shell
