#include "app/shell/zavira_list_pane.hpp"

#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <utility>

#include "app/shell/rule_highlight.hpp"

namespace vexo::app::shell {

ZaviraListPane::ZaviraListPane(Options options, QWidget* parent) : QScrollArea(parent), options_(std::move(options)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget;
  setWidget(content_);
  setWidgetResizable(false);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutRows(); });
}

bool ZaviraListPane::isMeasured(const std::string& id) const { return options_.measured && options_.measured(id); }

int ZaviraListPane::heightFor(const std::string& id) const {
  if (isMeasured(id))
    if (const auto it = measuredHeights_.find(id); it != measuredHeights_.end()) return it->second;
  return std::max(1, options_.heightOf ? options_.heightOf(id) : options_.rowHeight);
}

void ZaviraListPane::recomputeTops() {
  tops_.assign(1, 0);
  tops_.reserve(ids_.size() + 1);
  for (const int h : heights_) tops_.push_back(tops_.back() + h);
}

void ZaviraListPane::setTunnels(std::vector<std::string> ids) {
  ids_ = std::move(ids);
  // Heights of items no longer listed are not kept.
  std::erase_if(measuredHeights_,
                [this](const auto& entry) { return std::find(ids_.begin(), ids_.end(), entry.first) == ids_.end(); });
  heights_.clear();
  heights_.reserve(ids_.size());
  for (const auto& id : ids_) heights_.push_back(heightFor(id));
  recomputeTops();
  for (auto& [id, row] : rows_) delete row;
  rows_.clear();
  layoutRows();
}

int ZaviraListPane::itemHeight(const std::string& id) const {
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return heights_[i];
  return 0;
}

void ZaviraListPane::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutRows();
}

bool ZaviraListPane::eventFilter(QObject* watched, QEvent* event) {
  // A measured row whose content changed asks for a new layout: its slot
  // follows on the next loop turn (several changes make one).
  // (The scroll area filters its own widgets too: only the rows count.)
  const bool row = watched != nullptr && watched->isWidgetType() &&
                   static_cast<QWidget*>(watched)->parentWidget() == content_;
  if (row && event->type() == QEvent::LayoutRequest && !relayoutQueued_) {
    relayoutQueued_ = true;
    QPointer<ZaviraListPane> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (!self) return;
          self->relayoutQueued_ = false;
          self->layoutRows();
        },
        Qt::QueuedConnection);
  }
  return QScrollArea::eventFilter(watched, event);
}

// Rows within one viewport above and below the visible part are built; the
// rest are dropped, as a lazy list does. A measured row built or changed
// may shift the rows after it, so the window is found again until the
// heights hold (a few passes at most).
void ZaviraListPane::layoutRows() {
  if (heights_.size() != ids_.size() || tops_.size() != ids_.size() + 1) {
    heights_.clear();
    for (const auto& id : ids_) heights_.push_back(heightFor(id));
    recomputeTops();
  }
  const int width = viewport()->width();
  for (int pass = 0; pass < 4; ++pass) {
    placeRows();
    bool changed = false;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      const auto it = rows_.find(ids_[i]);
      if (it == rows_.end() || !isMeasured(ids_[i])) continue;
      QWidget* row = it->second;
      // For its width: a row that wraps at a narrow width says so there.
      int h = row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
      h = std::max(h, 1);
      measuredHeights_[ids_[i]] = h;
      if (h != heights_[i]) {
        heights_[i] = h;
        changed = true;
      }
    }
    if (!changed) break;
    recomputeTops();
  }
  placeRows();
}

void ZaviraListPane::placeRows() {
  const int width = viewport()->width();
  content_->resize(width, tops_.back());
  const int top = verticalScrollBar()->value();
  const int page = std::max(1, viewport()->height());
  // The items that reach into [top - page, top + 2 page).
  const auto itemAt = [this](int y) {
    const auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
    return static_cast<int>(it - tops_.begin()) - 1;
  };
  const int first = std::max(0, itemAt(top - page));
  const int last = std::min(static_cast<int>(ids_.size()) - 1, itemAt(top + 2 * page));
  std::map<std::string, QWidget*> kept;
  for (int i = first; i <= last; ++i) {
    const std::string& id = ids_[static_cast<std::size_t>(i)];
    QWidget* row = nullptr;
    if (const auto it = rows_.find(id); it != rows_.end()) {
      row = it->second;
      rows_.erase(it);
    } else {
      row = options_.buildRow ? options_.buildRow(id, content_) : new QWidget(content_);
      row->setParent(content_);
      if (isMeasured(id)) row->installEventFilter(this);
      row->show();
    }
    const auto at = static_cast<std::size_t>(i);
    row->setGeometry(0, tops_[at], width, tops_[at + 1] - tops_[at]);
    kept.emplace(id, row);
  }
  for (auto& [id, row] : rows_) delete row;
  rows_ = std::move(kept);
}

QWidget* ZaviraListPane::builtRow(const std::string& id) const {
  const auto it = rows_.find(id);
  return it == rows_.end() ? nullptr : it->second;
}

void ZaviraListPane::setTarget(std::optional<std::string> id) {
  if (id == target_) return;
  target_ = std::move(id);
  if (!target_) return;
  revealed_.insert(*target_);
  const std::uint64_t search = ++search_;
  searching_ = true;
  found_ = false;
  jumps_ = 0;
  QPointer<ZaviraListPane> self(this);
  options_.afterFrame([self, search] {
    if (self) self->attempt(0, search);
  });
}

void ZaviraListPane::attempt(int index, std::uint64_t search) {
  // A newer target replaced this search.
  if (search != search_ || !target_) return;
  if (QWidget* row = builtRow(*target_)) {
    scrollIntoView(*this, *row, 0.0, options_.motion);
    found_ = true;
    searching_ = false;
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  if (ids_.empty() || bar->maximum() <= bar->minimum() || bar->value() >= bar->maximum()) {
    searching_ = false;
    return;
  }
  bar->setValue(std::min(bar->value() + viewport()->height(), bar->maximum()));
  ++jumps_;
  if (index + 1 >= kMaxAttempts) {
    searching_ = false;
    return;
  }
  QPointer<ZaviraListPane> self(this);
  options_.afterFrame([self, index, search] {
    if (self) self->attempt(index + 1, search);
  });
}

}  // namespace vexo::app::shell
