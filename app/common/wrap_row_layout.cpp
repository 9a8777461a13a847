/*
 * Places items left to right and starts a new line when the next one would pass the right edge.
 * One routine does the walk for both measuring and placing, so the height reported for a width
 * matches the layout later applied at that width. The layout owns its items and deletes them when
 * it goes.
 */
#include "app/common/wrap_row_layout.hpp"

#include <QWidget>

#include <algorithm>

namespace vexo::app::common {

WrapRowLayout::WrapRowLayout(int spacing, QWidget* parent) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

WrapRowLayout::~WrapRowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapRowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrapRowLayout::itemAt(int index) const {
  // Qt walks a layout by index until it gets null, so an index past the end must return null and
  // not assert.
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrapRowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int WrapRowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize WrapRowLayout::minimumSize() const {
  QSize size;
  // The widest single item sets the minimum width, since each item may end up on a line of its
  // own.
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  return size;
}

QSize WrapRowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    // The gap is added only once some width has been counted, so none stands before the first
    // item.
    width += hint.width() + (width > 0 ? gap_ : 0);
    height = std::max(height, hint.height());
  }
  return {width, height};
}

void WrapRowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

// Lays the items out line by line; returns the height used. With the
// layout aligned to the end each line ends at the right edge.
int WrapRowLayout::place(const QRect& rect, bool apply) const {
  const bool toEnd = (alignment() & (Qt::AlignRight | Qt::AlignTrailing)) != 0;
  int x = rect.x();
  int y = rect.y();
  int lineHeight = 0;
  QList<std::pair<QLayoutItem*, QRect>> line;
  const auto flush = [&] {
    // With a right edge at 99 and the last box ending at 69, the whole line moves by 30.
    const int shift = toEnd && !line.isEmpty() ? rect.right() - line.back().second.right() : 0;
    if (apply)
      for (auto& [item, box] : line) item->setGeometry(box.translated(std::max(0, shift), 0));
    line.clear();
  };
  for (QLayoutItem* item : items_) {
    const QSize hint = item->sizeHint();
    // `right()` is x + width - 1, hence the + 1: in a row of 100, an item of 30 at x = 70 still
    // fits and one of 31 wraps. The first test keeps a too wide item from leaving an empty line
    // before it.
    if (x > rect.x() && x + hint.width() > rect.right() + 1) {
      flush();
      x = rect.x();
      y += lineHeight + gap_;
      lineHeight = 0;
    }
    // An item wider than the row gets the row's width (a chip elides).
    line.append({item, QRect(QPoint(x, y), QSize(std::min(hint.width(), rect.width()), hint.height()))});
    x += hint.width() + gap_;
    lineHeight = std::max(lineHeight, hint.height());
  }
  // The last line has no following item to trigger its placement.
  flush();
  return y + lineHeight - rect.y();
}

}  // namespace vexo::app::common
