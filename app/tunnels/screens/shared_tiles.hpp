#pragma once
// Small settings pieces several screens share: a row with a switch and a
// compact button with an icon and a label.

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

namespace vexo::app::tunnels::screens {

// The icon, the title with the subtitle under it, and a switch at the end.
// Enabled only with `onChanged`; a tap on the row and the switch both call
// it with the opposite of the shown value.
class SwitchTile : public QWidget {
 public:
  static constexpr int kMinTitleWidth = 120;
  static constexpr int kMaxTitleWidth = 320;
  static constexpr int kMinHeightWithSubtitle = 72;

  SwitchTile(QIcon icon, QString title, std::optional<QString> subtitle, bool value,
             std::function<void(bool)> onChanged, QWidget* parent = nullptr);

  void setValue(bool value);
  bool value() const { return value_; }
  bool interactive() const { return static_cast<bool>(onChanged_); }
  QCheckBox* toggle() const { return toggle_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void flip();

  bool value_;
  std::function<void(bool)> onChanged_;
  QLabel* title_;
  QCheckBox* toggle_;
};

// A dense text button with an icon and a label in one colour; disabled
// without `onPressed`; `toggled` makes it a checkable control announced
// with that state.
class SmallIconTextButton : public QToolButton {
 public:
  static constexpr int kMinHeight = 36;
  static constexpr int kHorizontalPadding = 8;

  SmallIconTextButton(QIcon icon, QString label, QColor color, std::optional<bool> toggled,
                      std::function<void()> onPressed, QWidget* parent = nullptr);
};

}  // namespace vexo::app::tunnels::screens
