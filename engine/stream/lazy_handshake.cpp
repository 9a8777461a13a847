#include "engine/stream/lazy_handshake.hpp"

namespace vexo::engine::stream {

void LazyHandshake::complete(bool ok) {
  WaitPoints::Wakeups wakeups;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = ok;
    wakeups = points_.take();
  }
  wakeups.run();
}

std::optional<bool> LazyHandshake::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

boost::asio::awaitable<bool> LazyHandshake::wait() {
  co_await wait_until(mutex_, points_, [this] { return outcome_.has_value(); });
  std::lock_guard lock(mutex_);
  co_return *outcome_;
}

bool handshake_pending(const LazyHandshakePtr& handshake) { return handshake && !handshake->outcome(); }

}  // namespace vexo::engine::stream
