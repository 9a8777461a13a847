/*
 * Stacks two widgets: slot 0 takes the height it asks for at the full width, slot 1 gets the rest.
 * The slots are fixed and may be empty, while Qt's index-based calls see only the filled ones, so
 * an index is not a slot number. The layout owns the layout items but not the widgets in them.
 * Changes to the slots invalidate the layout so that Qt computes the geometry anew.
 */
#include "app/shell/pinned_controls_layout.hpp"

#include <QWidget>
#include <QWidgetItem>

#include <algorithm>

namespace vexo::app::shell {

PinnedControlsLayout::PinnedControlsLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

PinnedControlsLayout::~PinnedControlsLayout() {
  for (auto*& item : items_) {
    delete item;
    item = nullptr;
  }
}

// A null widget just empties the region. The widget that was there before keeps its parent and is
// not hidden, so the caller has to deal with it.
void PinnedControlsLayout::setRegion(PinnedRegion region, QWidget* widget) {
  auto& slot = items_.at(static_cast<std::size_t>(region));
  delete slot;
  slot = nullptr;
  if (widget != nullptr) {
    addChildWidget(widget);
    slot = new QWidgetItem(widget);
  }
  invalidate();
}

QWidget* PinnedControlsLayout::region(PinnedRegion region) const {
  auto* item = items_.at(static_cast<std::size_t>(region));
  return item != nullptr ? item->widget() : nullptr;
}

// Widgets come in through setRegion; a plain addWidget fills the first
// free region.
void PinnedControlsLayout::addItem(QLayoutItem* item) {
  for (auto*& slot : items_) {
    if (slot == nullptr) {
      slot = item;
      invalidate();
      return;
    }
  }
  // Both slots are taken. The layout owns what it is handed, so the surplus item is deleted rather
  // than leaked; its widget remains.
  delete item;
}

// Counts filled slots only: with slot 0 empty, index 0 is the item in slot 1. Null past the end is
// how Qt's loops over a layout know to stop.
QLayoutItem* PinnedControlsLayout::itemAt(int index) const {
  int seen = 0;
  for (auto* item : items_) {
    if (item == nullptr) continue;
    if (seen++ == index) return item;
  }
  return nullptr;
}

QLayoutItem* PinnedControlsLayout::takeAt(int index) {
  int seen = 0;
  for (auto*& item : items_) {
    if (item == nullptr) continue;
    if (seen++ == index) {
      // Ownership of the item passes to the caller; the slot is emptied so that the destructor
      // does not delete it again.
      QLayoutItem* taken = item;
      item = nullptr;
      invalidate();
      return taken;
    }
  }
  return nullptr;
}

int PinnedControlsLayout::count() const {
  return static_cast<int>(
      std::count_if(items_.begin(), items_.end(), [](const QLayoutItem* i) { return i != nullptr; }));
}

int PinnedControlsLayout::controlsHeight(int width) const {
  const QLayoutItem* controls = items_[0];
  // An item is also empty when its widget is explicitly hidden; the list then moves up to the top.
  if (controls == nullptr || controls->isEmpty()) return 0;
  const int h = controls->hasHeightForWidth() ? controls->heightForWidth(width) : controls->sizeHint().height();
  return std::max(0, h);
}

QSize PinnedControlsLayout::sizeHint() const {
  QSize size;
  for (const auto* item : items_) {
    if (item == nullptr) continue;
    const QSize s = item->sizeHint();
    size.setWidth(std::max(size.width(), s.width()));
    size.setHeight(size.height() + s.height());
  }
  return size;
}

// No minimum, so the contents never keep the parent from shrinking.
QSize PinnedControlsLayout::minimumSize() const { return {0, 0}; }

void PinnedControlsLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const int w = rect.width();
  const int h = controlsHeight(w);
  if (items_[0] != nullptr) items_[0]->setGeometry(QRect(rect.x(), rect.y(), w, h));
  if (items_[1] != nullptr) {
    // At height 300, controls of 120 leave 180 for the list; controls of 340 leave 0, not a
    // negative height, and themselves run past the bottom of the rectangle.
    const int listHeight = std::max(0, rect.height() - h);
    items_[1]->setGeometry(QRect(rect.x(), rect.y() + h, w, listHeight));
  }
}

}  // namespace vexo::app::shell
