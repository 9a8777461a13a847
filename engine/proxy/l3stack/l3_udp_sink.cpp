/*
 * Moves datagrams from a one-place slot to the shared queue; ready and send both rest on flush,
 * which makes a single attempt and empties the slot on success alone.
 */
#include "engine/proxy/l3stack/l3_udp_sink.hpp"

#include <utility>

namespace vexo::engine::proxy::l3stack {

void L3UdpSink::submit(L3UdpDatagram datagram) {
  pending_ = std::move(datagram);
  // Without this reset, flush would return at its first check and the new datagram would stay
  // behind.
  sent_ = false;
}

session::IoResult<bool> L3UdpSink::flush() {
  if (sent_ || !pending_) return true;
  if (queue_->try_push(*pending_)) {
    pending_.reset();
    sent_ = true;
    return true;
  }
  if (!queue_->is_open()) return std::unexpected(session::IoError(session::IoErrorKind::BrokenPipe, "closed"));
  return false;
}

session::IoResult<bool> L3UdpSink::ready() {
  if (sent_) return true;
  return flush();
}

boost::asio::awaitable<session::IoResult<void>> L3UdpSink::send(L3UdpDatagram datagram) {
  submit(std::move(datagram));
  for (;;) {
    auto done = flush();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) co_return session::IoResult<void>{};
    // A closed queue wakes the wait too; the next flush reports it.
    co_await queue_->wait_for_room();
  }
}

}  // namespace vexo::engine::proxy::l3stack
