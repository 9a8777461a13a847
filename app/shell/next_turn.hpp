#pragma once
// One call at the next turn of the event loop, however often it is asked
// for before then: many model changes in one turn make one rebuild. The
// owner keeps the flag; a direct call of the work in between clears it, and
// the queued call then does nothing. UI thread only.

#include <QMetaObject>
#include <QObject>

#include <utility>

namespace vexo::app::shell {

template <typename Work>
void queueOncePerTurn(QObject* owner, bool& queued, Work work) {
  if (queued) return;
  queued = true;
  // Bound to the owner: dropped with it, so the flag it reads lives as long.
  QMetaObject::invokeMethod(
      owner,
      [&queued, work = std::move(work)]() mutable {
        if (queued) work();
      },
      Qt::QueuedConnection);
}

}  // namespace vexo::app::shell
