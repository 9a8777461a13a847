#include "app/shell/place_log.hpp"

#include <QEvent>

#include "app/shell/next_turn.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

PlaceLog::PlaceLog(QString tag, QWidget* owner) : QObject(owner), tag_(std::move(tag)), owner_(owner) {
  owner->installEventFilter(this);
}

void PlaceLog::add(const QString& key, QWidget* control) {
  controls_.emplace_back(key, control);
  control->installEventFilter(this);
  schedule();
}

void PlaceLog::clear() {
  controls_.clear();
  logged_.clear();
  seen_.clear();
}

void PlaceLog::schedule() {
  // Places are for the tests that click them; nothing to do without them.
  if (!uiTestLog()) return;
  queueOncePerTurn(this, queued_, [this] {
    queued_ = false;
    logNow();
  });
}

void PlaceLog::watchAncestors() {
  // A scrolled list moves its content, not the rows in it: the widgets
  // above the owner are watched too, up to its window.
  for (const auto& a : ancestors_)
    if (a) a->removeEventFilter(this);
  ancestors_.clear();
  if (!owner_) return;
  for (QWidget* w = owner_->parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->installEventFilter(this);
    ancestors_.emplace_back(w);
    if (w->isWindow()) break;
  }
}

bool PlaceLog::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) {
    if (watched == owner_.data() && type == QEvent::Show) watchAncestors();
    schedule();
  } else if (type == QEvent::ParentChange && watched == owner_.data()) {
    watchAncestors();
    schedule();
  }
  return QObject::eventFilter(watched, event);
}

namespace place_log_detail {

// Whether some of the control lies inside every widget above it (a scrolled
// list clips its rows). Qt's visibleRegion also takes away the siblings
// above, and the app's pass-through layers count there as covering all.
bool withinItsAncestors(const QWidget* control) {
  QRect r = control->rect();
  for (const QWidget* w = control; !w->isWindow() && w->parentWidget() != nullptr; w = w->parentWidget()) {
    r.translate(w->pos());
    r &= w->parentWidget()->rect();
    if (r.isEmpty()) return false;
  }
  return !r.isEmpty();
}

}  // namespace place_log_detail

void PlaceLog::logNow() {
  bool unsettled = false;
  for (const auto& [key, control] : controls_) {
    // Only a control a user can see has a place to press.
    if (control == nullptr || !control->isVisible() || !place_log_detail::withinItsAncestors(control)) continue;
    const QPoint centre = control->mapTo(control->window(), control->rect().center());
    const QString place = QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y());
    QString& logged = logged_[key];
    if (place == logged) continue;
    // Nested layouts settle over a few turns: a place is news once it was
    // the same on two turns in a row, so no press lands on a passing one.
    QString& seen = seen_[key];
    if (place != seen) {
      seen = place;
      unsettled = true;
      continue;
    }
    logged = place;
    uiTestLogLine(tag_ + QStringLiteral(": ") + key + QStringLiteral(" at ") + place);
  }
  if (unsettled) schedule();
}

}  // namespace vexo::app::shell
