/*
 * Places a main and a side widget in one row, or the side under the main when the row is too
 * narrow. Measured text widths give the room the main part needs, and decide() compares it with
 * what the side and the gap leave. The size hints, heightForWidth() and place() all go through
 * decide(), so the height reported for a width belongs to the arrangement drawn at it. No QLayout
 * is involved: resizes, layout requests and new texts lead to place().
 */
#include "app/common/text_with_trailing_action.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QResizeEvent>

#include "app/common/text_styles.hpp"

namespace vexo::app::common {

namespace adaptive_row_detail {

// A wrapping label grows taller as it narrows, so the height is asked for the given width where
// the widget supports that.
int hintHeight(const QWidget* w, int width) {
  if (w->hasHeightForWidth()) return w->heightForWidth(width);
  return w->sizeHint().height();
}

}  // namespace adaptive_row_detail

// With a minimum of 120, an extra of 20 and a scale of 1.5, a measured 100 gives max(120, 180) =
// 180.
double adaptiveMainWidth(double widestMeasured, const AdaptiveRowSpacing& spacing, double textScale) {
  return std::max(widestMeasured + spacing.extraWidth, spacing.minMainWidth * textScale);
}

// An exact fit counts: 300 - 60 - 10 = 230 holds a main width of 230.
bool adaptiveSideBySide(double available, double sideNaturalWidth, double mainWidth, double gap) {
  return available - sideNaturalWidth - gap >= mainWidth;
}

// Both parts must be non-null; as children they are deleted with the row.
TextWithTrailingAction::TextWithTrailingAction(QWidget* main, QWidget* side, std::vector<MeasuredText> measureTexts,
                                               AdaptiveRowSpacing spacing, QWidget* parent)
    : QWidget(parent), main_(main), side_(side), measureTexts_(std::move(measureTexts)), spacing_(spacing) {
  main_->setParent(this);
  side_->setParent(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void TextWithTrailingAction::setMeasureTexts(std::vector<MeasuredText> texts) {
  // Equal texts need no new measurement or layout pass.
  if (texts.size() == measureTexts_.size() &&
      std::equal(texts.begin(), texts.end(), measureTexts_.begin(), [](const MeasuredText& a, const MeasuredText& b) {
        return a.text == b.text && a.style == b.style && a.oneLine == b.oneLine;
      }))
    return;
  measureTexts_ = std::move(texts);
  updateGeometry();
  // The parent may keep the row's size after updateGeometry(), and then no resize event would
  // rearrange the parts.
  place();
}

double TextWithTrailingAction::mainWidth() const {
  double widest = 0;
  for (const MeasuredText& m : measureTexts_)
    widest = std::max(widest,
                      m.oneLine ? measureTextWidth(this, m.text, m.style) : widestLabelWidth(this, {m.text}, m.style));
  return adaptiveMainWidth(widest, spacing_, textScaleOf(this));
}

bool TextWithTrailingAction::decide(int width) const {
  // The main part keeps at least the room its widest unwrapping line needs.
  const double mainW = std::max(mainWidth(), static_cast<double>(main_->minimumSizeHint().width()));
  return adaptiveSideBySide(width, side_->sizeHint().width(), mainW, spacing_.gap);
}

QSize TextWithTrailingAction::sizeHint() const {
  const int w = static_cast<int>(std::ceil(mainWidth())) + static_cast<int>(spacing_.gap) + side_->sizeHint().width();
  return {w, heightForWidth(w)};
}

QSize TextWithTrailingAction::minimumSizeHint() const {
  // The wider part, not the sum, because the stacked form is the narrowest one; this lets a parent
  // shrink the row far enough to stack.
  const int w = std::max(main_->minimumSizeHint().width(), side_->minimumSizeHint().width());
  return {w, heightForWidth(w)};
}

int TextWithTrailingAction::heightForWidth(int width) const {
  namespace d = adaptive_row_detail;
  const int sideW = side_->sizeHint().width();
  if (decide(width)) {
    // The same split as in place(); change both together, or the reported height will not match
    // the parts' real widths.
    const int mainW = std::max(0, width - sideW - static_cast<int>(spacing_.gap));
    return std::max(d::hintHeight(main_, mainW), d::hintHeight(side_, sideW));
  }
  return d::hintHeight(main_, width) + static_cast<int>(spacing_.runSpacing) + d::hintHeight(side_, width);
}

void TextWithTrailingAction::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool TextWithTrailingAction::event(QEvent* event) {
  // Posted to the parent when a child's size hint changes; without a QLayout the row has to answer
  // it itself.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return QWidget::event(event);
}

void TextWithTrailingAction::place() {
  namespace d = adaptive_row_detail;
  const int width = this->width();
  sideBySide_ = decide(width);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  if (sideBySide_) {
    const int sideW = std::min(width, side_->sizeHint().width());
    const int mainW = std::max(0, width - sideW - static_cast<int>(spacing_.gap));
    const int h = height();
    // For width 300, side 60 and gap 10, the main part is 230 wide. Left to right it starts at 0
    // and the side at 240; right to left the main starts at 70 and the side at 0.
    const int mainX = rtl ? width - mainW : 0;
    const int sideX = rtl ? 0 : width - sideW;
    main_->setGeometry(mainX, 0, mainW, h);
    side_->setGeometry(sideX, 0, sideW, h);
  } else {
    const int mainH = d::hintHeight(main_, width);
    main_->setGeometry(0, 0, width, mainH);
    const int sideW = std::min(width, side_->sizeHint().width());
    const int sideX = rtl ? width - sideW : 0;
    side_->setGeometry(sideX, mainH + static_cast<int>(spacing_.runSpacing), sideW, d::hintHeight(side_, width));
  }
}

}  // namespace vexo::app::common
