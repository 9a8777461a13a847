#pragma once
// The band that closes a card with a problem and the buttons that answer it
// (the recovery notice, the server problem notices), and the small text
// button those answers are made of.
//
//   auto* notice = new NoticeRow(icon, text, {new CompactTextButton(label, [] { ... })});

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace vexo::app::tunnels::screens {

// A text button in the accent colour and the small label style, at least
// 36 pixels high.
class CompactTextButton final : public QPushButton {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 36;
  CompactTextButton(const QString& label, std::function<void()> action, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyLook();
};

// A 1-pixel rule (12 px above it, 14 px below), then the icon (2 px lower
// than the text's top), 8 px, and a column of the text in the error colour
// with the actions 4 px under it, wrapping 4 px apart. The text comes from
// outside at times (server names), so it is plain text.
class NoticeRow final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRuleGapAbove = 12;
  static constexpr int kRuleGapBelow = 14;
  static constexpr int kIconDrop = 2;
  static constexpr int kIconGap = 8;
  static constexpr int kActionsGap = 4;

  NoticeRow(QWidget* icon, const QString& text, std::vector<QWidget*> actions, QWidget* parent = nullptr);

  QLabel* textLabel() const { return text_; }
  // The actions' holder; none when there are no actions.
  QWidget* actionsHolder() const { return actions_; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void applyLook();
  QWidget* rule_ = nullptr;
  QLabel* text_ = nullptr;
  QWidget* actions_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
