/*
 * Keeps the whole label apart from the text shown and rebuilds the line breaks whenever the label
 * or the size changes. The same line breaking gives both the shown text and the height for a
 * width, so the two agree. Width hints are taken from the whole label, so a wrapped button still
 * asks for its one-line width.
 */
#include "app/common/wrapping_button.hpp"

#include <QFontMetrics>
#include <QResizeEvent>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace vexo::app::common {

WrappingPushButton::WrappingPushButton(int minHeight, int sideReserve, QWidget* parent)
    : QPushButton(parent), minHeight_(minHeight), sideReserve_(std::max(sideReserve, 0)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMinimumHeight(minHeight_);
}

void WrappingPushButton::setLabel(const QString& label) {
  label_ = label;
  // Screen readers get the label without the line breaks that `text()` may hold.
  setAccessibleName(label);
  relabel();
}

int WrappingPushButton::chrome() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  // With the text removed, the style's answer is just what surrounds the label.
  option.text.clear();
  // The style takes the icon's room as part of the contents, as Qt's own
  // size hint hands it over.
  const int iconRoom = icon().isNull() ? 0 : iconSize().width() + 4;
  return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(iconRoom, 0), this).width() + 2 * sideReserve_;
}

QSize WrappingPushButton::sizeHint() const {
  return {chrome() + QFontMetrics(font()).horizontalAdvance(label_),
          std::max(minHeight_, QPushButton::sizeHint().height())};
}

QSize WrappingPushButton::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  int longest = 0;
  for (const QString& word : label_.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    longest = std::max(longest, metrics.horizontalAdvance(word));
  return {chrome() + longest, minHeight_};
}

QStringList WrappingPushButton::linesAt(int width) const {
  const QFontMetrics metrics(font());
  // At least 1, so a button narrower than its own frame still gets lines, one word each.
  const int room = std::max(width - chrome(), 1);
  QStringList lines;
  QString line;
  for (const QString& word : label_.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
    // A word wider than the room is not split; it gets a line to itself.
    if (!line.isEmpty() && metrics.horizontalAdvance(longer) > room) {
      lines << line;
      line = word;
    } else {
      line = longer;
    }
  }
  // An empty label still gives one empty line, so callers can count on at least one.
  if (!line.isEmpty() || lines.isEmpty()) lines << line;
  return lines;
}

int WrappingPushButton::heightForWidth(int width) const {
  const qsizetype lines = linesAt(width).size();
  if (lines <= 1) return minHeight_;
  // Three lines at a spacing of 16 need 3 * 16 + 20 = 68, unless the minimum height is larger.
  return std::max(minHeight_, static_cast<int>(lines) * fontMetrics().lineSpacing() + 20);
}

void WrappingPushButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  relabel();
}

void WrappingPushButton::relabel() {
  // Before the first layout the label stands on one line.
  const QStringList lines = width() > 0 && testAttribute(Qt::WA_Resized) ? linesAt(width()) : QStringList{label_};
  const QString shown = lines.join(QLatin1Char('\n'));
  // Also ends the cycle: the new geometry asked for below can bring another resize, which comes
  // back here with the same text.
  if (shown == text()) return;
  setText(shown);
  // The lines' height as the least the layout may give, so a scrolling
  // dialog grows with them rather than squeezing the button.
  setMinimumHeight(lines.size() > 1 ? heightForWidth(width()) : minHeight_);
  updateGeometry();
}

}  // namespace vexo::app::common
