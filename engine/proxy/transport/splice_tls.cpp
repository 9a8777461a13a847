/*
 * Passes bytes through a TLS stream until a shared flag for that direction is set, then goes
 * around TLS to the stream below. Each direction changes over once, on its own next read or write:
 * the read side first hands out what TLS still holds, the write side first flushes. Flush and
 * shutdown follow the write side, so they stay on TLS until a write has seen the flag.
 */
#include "engine/proxy/transport/splice_tls.hpp"

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::transport {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog("vexo_wg_core::splice_tls");
}  // namespace

SplicableTlsStream::SplicableTlsStream(std::unique_ptr<SpliceableTls> tls, SpliceSwitches switches)
    : tls_(std::move(tls)), switches_(std::move(switches)) {
  tls_->read_one_record_at_a_time();
}

SplicableStream SplicableTlsStream::wrap(std::unique_ptr<SpliceableTls> tls) {
  SpliceSwitches switches{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
  // The stream gets copies of the shared pointers, so a flag the caller sets later is the one it
  // loads.
  auto stream = std::make_unique<SplicableTlsStream>(std::move(tls), switches);
  return SplicableStream{std::move(stream), std::move(switches)};
}

asio::awaitable<IoResult<std::size_t>> SplicableTlsStream::read_some(std::span<std::uint8_t> buf) {
  if (!read_spliced_ && switches_.read->load(std::memory_order_acquire)) {
    kLog.debug("SplicableTlsStream: activating read splice (bypassing outer TLS)");
    pending_ = tls_->take_buffered();
    pending_at_ = 0;
    read_spliced_ = true;
  }
  if (pending_at_ < pending_.size()) {
    // A small buffer drains this over several calls: 10 pending bytes into 4-byte buffers give 4,
    // 4 and 2, and only then does a read reach the stream below.
    const std::size_t n = std::min(pending_.size() - pending_at_, buf.size());
    std::memcpy(buf.data(), pending_.data() + pending_at_, n);
    pending_at_ += n;
    if (pending_at_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      pending_at_ = 0;
    }
    co_return n;
  }
  if (read_spliced_) co_return co_await tls_->raw_read(buf);
  co_return co_await tls_->read_some(buf);
}

std::size_t SplicableTlsStream::buffered_bytes() const {
  if (pending_at_ < pending_.size()) return pending_.size() - pending_at_;
  // Spliced reads go to the stream below, which this layer cannot ask.
  return read_spliced_ ? 0 : tls_->buffered_bytes();
}

asio::awaitable<IoResult<void>> SplicableTlsStream::write(std::span<const std::uint8_t> data) {
  if (!write_spliced_ && switches_.write->load(std::memory_order_acquire)) {
    // Records still queued go out before the first byte that bypasses TLS.
    auto flushed = co_await tls_->flush();
    // The write side is still unspliced here, so the next write tries the flush again.
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    kLog.debug("SplicableTlsStream: activating write splice (bypassing outer TLS)");
    write_spliced_ = true;
  }
  if (write_spliced_) co_return co_await tls_->raw_write(data);
  co_return co_await tls_->write(data);
}

asio::awaitable<IoResult<void>> SplicableTlsStream::flush() {
  if (write_spliced_) co_return co_await tls_->raw_flush();
  co_return co_await tls_->flush();
}

asio::awaitable<IoResult<void>> SplicableTlsStream::shutdown() {
  // TlsStream sends no close_notify on this path.
  if (write_spliced_) co_return co_await tls_->raw_shutdown();
  co_return co_await tls_->shutdown();
}

}  // namespace vexo::engine::proxy::transport
