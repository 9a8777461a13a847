#pragma once
// The send side of a UDP socket of the packet-tunnel stack: it holds at
// most one pending datagram and hands it to the stack's bounded send queue
// without waiting. send() is the waiting form for callers that must not
// lose a datagram to a full queue: it parks on the queue until a slot frees.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>

#include "engine/stream/chunk_pool.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/async_queue.hpp"

namespace vexo::engine::proxy::l3stack {

using stream::Chunk;
using stream::ChunkPool;
using stream::ChunkPoolPtr;

struct L3UdpDatagram {
  Chunk payload;
  boost::asio::ip::udp::endpoint src;
  boost::asio::ip::udp::endpoint dst;
  bool operator==(const L3UdpDatagram&) const = default;
};

using L3UdpQueue = stream::AsyncQueue<L3UdpDatagram>;

class L3UdpSink {
 public:
  explicit L3UdpSink(std::shared_ptr<L3UdpQueue> queue) : queue_(std::move(queue)) {}

  // Replaces the pending datagram (one still pending is dropped).
  void submit(L3UdpDatagram datagram);
  // True once the pending datagram (if any) is on the queue; false when the
  // queue is full (the datagram stays pending); broken pipe "closed" when the
  // queue has ended (it stays pending too).
  session::IoResult<bool> flush();
  // True when the last datagram was handed over; otherwise as flush.
  session::IoResult<bool> ready();
  session::IoResult<bool> close() { return flush(); }

  // submit, then flush until it is done, waiting for a free slot whenever
  // the queue is full.
  boost::asio::awaitable<session::IoResult<void>> send(L3UdpDatagram datagram);

  bool has_pending() const { return pending_.has_value() && !sent_; }

 private:
  std::shared_ptr<L3UdpQueue> queue_;
  std::optional<L3UdpDatagram> pending_;
  bool sent_ = false;
};

}  // namespace vexo::engine::proxy::l3stack
