#include "app/shell/zavira_list_pane.hpp"

#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>
#include <utility>

#include "app/shell/rule_highlight.hpp"

namespace vexo::app::shell {

ZaviraListPane::ZaviraListPane(Options options, QWidget* parent)
    : QScrollArea(parent), options_(std::move(options)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  content_ = new QWidget;
  setWidget(content_);
  setWidgetResizable(false);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { layoutRows(); });
}

void ZaviraListPane::setTunnels(std::vector<std::string> ids) {
  ids_ = std::move(ids);
  for (auto& [id, row] : rows_) delete row;
  rows_.clear();
  layoutRows();
}

void ZaviraListPane::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutRows();
}

// Rows within one viewport above and below the visible part are built; the
// rest are dropped, as a lazy list does.
void ZaviraListPane::layoutRows() {
  const int rowHeight = std::max(1, options_.rowHeight);
  const int width = viewport()->width();
  content_->resize(width, static_cast<int>(ids_.size()) * rowHeight);
  const int top = verticalScrollBar()->value();
  const int page = std::max(1, viewport()->height());
  const int first = std::max(0, (top - page) / rowHeight);
  const int last = std::min(static_cast<int>(ids_.size()) - 1, (top + 2 * page) / rowHeight);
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
      row->show();
    }
    row->setGeometry(0, i * rowHeight, width, rowHeight);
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
