#include "engine/proxy/l3stack/l3_tcp_stream.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::l3stack {

namespace {

constexpr log::Logger kLog("vexo_wg_core::l3stack");

stream::IoError closed_error() {
  return stream::IoError(session::IoErrorKind::BrokenPipe, "l3 tunnel tcp socket closed");
}

}  // namespace

// ---- device end -------------------------------------------------------------

L3TcpDeviceEnd::~L3TcpDeviceEnd() {
  if (!shared_) return;  // moved from
  end_delivery();
  stop_sending();
}

boost::asio::awaitable<bool> L3TcpDeviceEnd::deliver(std::span<const std::uint8_t> bytes) {
  // A named local: GCC 12 may destroy a temporary argument inside co_await twice.
  Chunk chunk = shared_->pool->filled(bytes);
  const bool taken = co_await shared_->received.push(std::move(chunk));
  co_return taken;
}

L3TcpDeviceEnd::Delivery L3TcpDeviceEnd::try_deliver(std::span<const std::uint8_t> bytes) {
  Chunk chunk = shared_->pool->filled(bytes);
  if (shared_->received.try_push(chunk)) return Delivery::Taken;
  shared_->pool->release(std::move(chunk));
  return shared_->received.is_open() ? Delivery::Full : Delivery::Gone;
}

boost::asio::awaitable<bool> L3TcpDeviceEnd::wait_for_room() const {
  const auto shared = shared_;  // this end may go while the wait runs
  const bool open = co_await shared->received.wait_for_room();
  co_return open;
}

void L3TcpDeviceEnd::end_delivery() { shared_->received.close(); }

void L3TcpDeviceEnd::stop_sending() { shared_->send.close(); }

boost::asio::awaitable<std::optional<L3SendItem>> L3TcpDeviceEnd::next_send() {
  if (end_taken_) co_return std::nullopt;
  auto chunk = co_await shared_->send.pop();
  if (chunk) co_return L3SendItem{L3SendItem::Kind::Data, std::move(*chunk)};
  // Drained and closed: the closing side set the mark before closing.
  end_taken_ = true;
  co_return L3SendItem{shared_->end.load(std::memory_order_acquire), {}};
}

void L3TcpDeviceEnd::release(Chunk chunk) { shared_->pool->release(std::move(chunk)); }

// ---- stream -----------------------------------------------------------------

L3TcpStream::~L3TcpStream() {
  // Dropped without a shutdown. Bytes the peer sent that nobody will read
  // mean the connection is abandoned mid-way, which a socket answers with a
  // reset; otherwise it closes as a shutdown does, after the queued data.
  const bool unread = leftover_pos_ < leftover_.size() || (!eof_ && shared_->received.size() > 0);
  end_sending(unread ? L3SendItem::Kind::Abort : L3SendItem::Kind::EndOfData);
  // The device loop's further deliveries fail: nobody reads them.
  shared_->received.close();
}

void L3TcpStream::end_sending(L3SendItem::Kind kind) {
  if (sending_ended_) return;
  sending_ended_ = true;
  shared_->end.store(kind, std::memory_order_release);
  shared_->send.close();
}

boost::asio::awaitable<stream::IoResult<std::size_t>> L3TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (leftover_pos_ < leftover_.size()) {
    const std::size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
    std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftover_pos_), n, buf.begin());
    leftover_pos_ += n;
    const std::size_t left = leftover_.size() - leftover_pos_;
    if (left == 0) {
      leftover_.clear();  // keeps its capacity for the next rest
      leftover_pos_ = 0;
    }
    kLog.trace("reusing cached data sent {}, left {}", n, left);
    co_return n;
  }
  if (eof_) co_return std::size_t{0};
  auto chunk = co_await shared_->received.pop();
  if (!chunk) {
    eof_ = true;
    co_return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), chunk->size());
  std::copy_n(chunk->begin(), n, buf.begin());
  leftover_.assign(chunk->begin() + static_cast<std::ptrdiff_t>(n), chunk->end());
  leftover_pos_ = 0;
  kLog.trace("socket got {} data, sent {}, left {}", chunk->size(), n, leftover_.size());
  shared_->pool->release(std::move(*chunk));
  co_return n;
}

boost::asio::awaitable<stream::IoResult<void>> L3TcpStream::write(std::span<const std::uint8_t> data) {
  if (sending_ended_ || !shared_->send.is_open()) co_return std::unexpected(closed_error());
  // The whole buffer goes as one chunk, however large: the device loop
  // splits it into segments.
  Chunk chunk = shared_->pool->filled(data);
  const bool queued = co_await shared_->send.push(std::move(chunk));
  if (!queued) co_return std::unexpected(closed_error());
  co_return stream::IoResult<void>{};
}

boost::asio::awaitable<stream::IoResult<void>> L3TcpStream::shutdown() {
  // Nothing is buffered here: everything written is already queued, so the
  // end mark lands after it.
  end_sending(L3SendItem::Kind::EndOfData);
  co_return stream::IoResult<void>{};
}

std::size_t L3TcpStream::buffered_bytes() const {
  if (leftover_pos_ < leftover_.size()) return leftover_.size() - leftover_pos_;
  return !eof_ && shared_->received.ready() ? 1 : 0;
}

std::pair<std::unique_ptr<L3TcpStream>, L3TcpDeviceEnd> make_l3_tcp_channels(const boost::asio::any_io_executor& ex,
                                                                             ChunkPoolPtr pool, std::size_t capacity) {
  auto shared = std::make_shared<L3TcpShared>(ex, std::move(pool), std::max<std::size_t>(capacity, 1));
  return {std::make_unique<L3TcpStream>(shared), L3TcpDeviceEnd(shared)};
}

}  // namespace vexo::engine::proxy::l3stack
