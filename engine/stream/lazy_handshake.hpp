#pragma once
// LazyHandshake: the end of a handshake that an outbound finishes after its
// connect returned, when the server's answer comes with the first data the
// stream reads. The protocol stream completes it once (with the answer, or
// with the failure or its own end); whoever wants the time the handshake
// took waits for it. Safe across strands.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "engine/stream/wait_points.hpp"

namespace vexo::engine::stream {

class LazyHandshake {
 public:
  // The first call counts: true when the server's answer checked out.
  void complete(bool ok);
  // None while the handshake is still open.
  std::optional<bool> outcome() const;
  // Completes with the outcome once there is one.
  boost::asio::awaitable<bool> wait();

 private:
  mutable std::mutex mutex_;
  WaitPoints points_;
  std::optional<bool> outcome_;
};

using LazyHandshakePtr = std::shared_ptr<LazyHandshake>;

// Whether `handshake` exists and has not completed yet.
bool handshake_pending(const LazyHandshakePtr& handshake);

}  // namespace vexo::engine::stream
