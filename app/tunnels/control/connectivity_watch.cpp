/*
 * Subscribes once to the source's lists and hands each one that differs from its predecessor to
 * the callback, until destruction turns the listener into a no-op.
 */
#include "app/tunnels/control/connectivity_watch.hpp"

#include <utility>

namespace vexo::app::tunnels {

ConnectivityWatch::ConnectivityWatch(NetworkKindsSource source, Callback callback)
    : source_(std::move(source)), callback_(std::move(callback)) {}

ConnectivityWatch::~ConnectivityWatch() { *alive_ = false; }

void ConnectivityWatch::start() {
  if (started_) return;
  started_ = true;
  if (!source_.listen) return;
  std::weak_ptr<bool> alive = alive_;
  source_.listen([this, alive](std::vector<NetworkKind> kinds) {
    const auto held = alive.lock();
    if (held && *held) onEvent(std::move(kinds));
  });
}

void ConnectivityWatch::onEvent(std::vector<NetworkKind> kinds) {
  if (last_ && *last_ == kinds) return;
  // Stored before the callback runs, so a list whose callback failed is not retried when it is
  // reported again.
  last_ = kinds;
  if (!callback_) return;
  try {
    callback_(kinds).then([](const bridge::Future<void>&) {});
  } catch (...) {
    // A callback that throws at once is ignored like one that fails later.
  }
}

}  // namespace vexo::app::tunnels
