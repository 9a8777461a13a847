/*
 * Answers on request whether a live view is on screen. Markers look up their registry through the
 * widget tree and enter or leave its set as their flag or place changes; the registry asks them
 * about their page only when queried. The set holds raw pointers, so a marker has to remove itself
 * before it dies.
 */
#include "app/shell/live_views.hpp"

#include <QEvent>

#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"

namespace vexo::app::shell {

LiveViewRegistry::LiveViewRegistry(bool appVisible, QObject* parent) : QObject(parent), appVisible_(appVisible) {}

void LiveViewRegistry::add(const LiveViewMarker* marker) {
  // Null is kept out because anyLiveView() dereferences every entry; adding a marker twice changes
  // nothing in a set.
  if (marker) registrants_.insert(marker);
}

void LiveViewRegistry::remove(const LiveViewMarker* marker) { registrants_.erase(marker); }

void LiveViewRegistry::setAppVisible(bool visible) { appVisible_ = visible; }

bool LiveViewRegistry::anyLiveView() const {
  if (!appVisible_) return false;
  for (const LiveViewMarker* marker : registrants_)
    if (marker->onCurrentPage()) return true;
  return false;
}

LiveViewMarker::LiveViewMarker(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFixedSize(0, 0);
  follow();
}

LiveViewMarker::~LiveViewMarker() {
  if (registry_) registry_->remove(this);
}

void LiveViewMarker::setLive(bool live) {
  if (live == live_) return;
  live_ = live;
  follow();
}

bool LiveViewMarker::onCurrentPage() const {
  for (const QWidget* w = this; w != nullptr; w = w->parentWidget()) {
    const Router* router = Router::ofView(w);
    // The nearest ancestor with a router decides; routers further out are not asked.
    if (!router) continue;
    const auto entries = router->entries();
    if (entries.empty()) return false;
    const QWidget* top = entries.back().widget;
    // A dialog stacked above the page covers it.
    return top && (top == this || top->isAncestorOf(this));
  }
  return true;
}

bool LiveViewMarker::event(QEvent* event) {
  const bool result = QWidget::event(event);
  // ParentChange reaches only the widget that was itself moved. Show also covers a marker whose
  // ancestor was placed under the registry later.
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) follow();
  return result;
}

void LiveViewMarker::follow() {
  LiveViewRegistry* found = findModel<LiveViewRegistry>(this);
  if (found != registry_.data()) {
    // Leaves the old registry first, or that one would go on counting this marker.
    if (registry_) registry_->remove(this);
    registry_ = found;
  }
  if (!registry_) return;
  if (live_) registry_->add(this);
  else registry_->remove(this);
}

}  // namespace vexo::app::shell
