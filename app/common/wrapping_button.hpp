#pragma once
// A push button whose label breaks into lines between words when the
// button is too narrow for it on one (a narrow window, a longer language),
// growing in height with the lines instead of cutting the label.

#include <QPushButton>
#include <QString>
#include <QStringList>

namespace vexo::app::common {

class WrappingPushButton : public QPushButton {
 public:
  // `sideReserve`: room kept free on each side of the label beyond the
  // style's padding (for a symbol the button paints itself).
  explicit WrappingPushButton(int minHeight, int sideReserve = 0, QWidget* parent = nullptr);

  // The whole label; text() is it in the lines shown.
  void setLabel(const QString& label);
  QString label() const { return label_; }

  // As wide as the label on one line; it may shrink to its longest word.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // The label in lines that fit `width`.
  QStringList linesAt(int width) const;

 private:
  void relabel();
  // The style's frame, padding and icon around the label, and the reserve.
  int chrome() const;

  QString label_;
  int minHeight_;
  int sideReserve_;
};

}  // namespace vexo::app::common
