#include "engine/proxy/vless/vless_datagram.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::vless {

namespace asio = boost::asio;
using session::IoErrorKind;
using stream::UdpPacket;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");
// Room for two whole frames: a read always has space for the rest of one.
constexpr std::size_t kRecvBuffer = 2 * (2 + kMaxUdpPayload);

// Clears a flag when the send it marks ends, however it ends.
class SendingMark {
 public:
  explicit SendingMark(bool& flag) : flag_(flag) { flag_ = true; }
  ~SendingMark() { flag_ = false; }
  SendingMark(const SendingMark&) = delete;
  SendingMark& operator=(const SendingMark&) = delete;

 private:
  bool& flag_;
};

}  // namespace

VlessDatagram::VlessDatagram(stream::ProxyStreamPtr stream, SocksAddr destination)
    : stream_(std::move(stream)), destination_(std::move(destination)), recv_buffer_(kRecvBuffer) {}

asio::awaitable<std::optional<UdpPacket>> VlessDatagram::recv_from() {
  while (!recv_ended_) {
    const std::size_t held = recv_end_ - recv_start_;
    std::size_t length = 0;
    if (held >= 2) {
      length = static_cast<std::size_t>(recv_buffer_[recv_start_]) << 8 | recv_buffer_[recv_start_ + 1];
      if (length == 0) {
        kLog.trace("received empty packet");
        recv_start_ += 2;
        continue;
      }
      if (length > kMaxUdpPayload) {
        kLog.debug("packet too large: {} bytes", length);
        break;
      }
      if (held >= 2 + length) {
        const auto payload = recv_buffer_.begin() + static_cast<std::ptrdiff_t>(recv_start_ + 2);
        UdpPacket packet;
        packet.data.assign(payload, payload + static_cast<std::ptrdiff_t>(length));
        packet.src_addr = destination_;
        packet.dst_addr = destination_;
        recv_start_ += 2 + length;
        kLog.trace("received VLESS UDP packet, len={}", length);
        co_return packet;
      }
    }
    if (recv_start_ > 0) {
      std::memmove(recv_buffer_.data(), recv_buffer_.data() + recv_start_, held);
      recv_start_ = 0;
      recv_end_ = held;
    }
    const std::span<std::uint8_t> room = std::span(recv_buffer_).subspan(recv_end_);
    auto got = co_await stream_->read_some(room);
    if (!got) {
      if (held < 2) {
        kLog.debug("failed to read length header: {}", got.error().display());
      } else {
        kLog.debug("failed to read packet data: {}", got.error().display());
      }
      break;
    }
    if (*got == 0) {
      if (held == 1) {
        kLog.debug("closed inside a VLESS UDP length header");
      } else if (held >= 2) {
        kLog.debug("closed inside a VLESS UDP packet: {} of {} bytes", held - 2, length);
      }
      break;
    }
    recv_end_ += *got;
  }
  recv_ended_ = true;
  recv_buffer_.clear();
  recv_buffer_.shrink_to_fit();
  recv_start_ = recv_end_ = 0;
  co_return std::nullopt;
}

asio::awaitable<IoResult<void>> VlessDatagram::send_to(UdpPacket packet) {
  if (sending_) co_return std::unexpected(IoError(IoErrorKind::WouldBlock, "previous packet not yet sent"));
  if (packet.data.empty()) co_return IoResult<void>{};
  if (packet.data.size() > kMaxUdpPayload) {
    co_return std::unexpected(
        IoError(IoErrorKind::InvalidInput, fmt::format("a VLESS UDP packet carries at most {} bytes, not {}",
                                                       kMaxUdpPayload, packet.data.size())));
  }
  const SendingMark mark(sending_);
  send_frame_.clear();
  append_udp_frame(send_frame_, packet.data);
  kLog.trace("encoded VLESS UDP packet: len={}", packet.data.size());
  if (auto wrote = co_await stream_->write(send_frame_); !wrote) co_return wrote;
  if (auto flushed = co_await stream_->flush(); !flushed) co_return flushed;
  kLog.debug("sent VLESS UDP packet, data_len={}", packet.data.size());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VlessDatagram::flush() { co_return co_await stream_->flush(); }

asio::awaitable<IoResult<void>> VlessDatagram::close() { co_return co_await stream_->shutdown(); }

}  // namespace vexo::engine::proxy::vless
