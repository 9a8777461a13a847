/*
 * Frames the start of each direction of a stream and then steps aside. A write wraps its data in
 * frames until one carries the direct command; a read feeds the reader until payload appears or
 * the framing ends. Each direction changes over on its own, writes through write_direct_ and reads
 * through the state of reader_. If splice switches were given, the matching one is set at the
 * change on a direct command, which tells the TLS layer below to stop its work for that direction.
 */
#include "engine/proxy/vless/vision_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::vless {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");
constexpr std::uint8_t kTlsApplicationData = 0x17;
constexpr std::size_t kReadChunk = 8192;

}  // namespace

VisionStream::VisionStream(stream::ProxyStreamPtr inner, const UserId& user_id,
                           std::optional<transport::SpliceSwitches> switches)
    : inner_(std::move(inner)), user_id_(user_id) {
  if (switches && switches->read && switches->write) switches_ = std::move(switches);
}

// While framing lasts, bytes waiting in the inner stream are still frames and not payload, so they
// are not counted. Once it has ended they are payload as they stand.
std::size_t VisionStream::buffered_bytes() const {
  if (!reader_.decoded().empty()) return reader_.decoded().size();
  return reader_.framing_ended() ? inner_->buffered_bytes() : 0;
}

asio::awaitable<IoResult<void>> VisionStream::write(std::span<const std::uint8_t> data) {
  // An empty write goes straight down, since front() below needs a byte. It doesn't use up the
  // first frame with its user ID.
  if (write_direct_ || data.empty()) co_return co_await inner_->write(data);
  const bool direct = data.front() == kTlsApplicationData;
  std::size_t at = 0;
  while (at < data.size()) {
    // Reached when the first frame of this same write was direct. Of 70000 bytes starting with
    // 0x17, 65535 go in that frame and the last 4465 pass here unframed.
    if (write_direct_) {
      const std::span<const std::uint8_t> rest = data.subspan(at);
      co_return co_await inner_->write(rest);
    }
    const std::span<const std::uint8_t> content = data.subspan(at, std::min(data.size() - at, kVisionMaxContent));
    // Only a write's own first byte says what it is; the frames a large
    // write is cut into after its first are plain continuations.
    const VisionCommand command = direct && at == 0 ? VisionCommand::Direct : VisionCommand::Continue;
    frame_.clear();
    std::uint16_t padding = 0;
    // The user ID and the padding go out once per stream, ahead of the very first frame. Later
    // frames carry a padding length of 0.
    if (first_frame_) {
      first_frame_ = false;
      frame_.insert(frame_.end(), user_id_.begin(), user_id_.end());
      padding = first_frame_padding();
    }
    append_vision_frame(frame_, command, content, padding);
    auto wrote = co_await inner_->write(frame_);
    if (!wrote) co_return wrote;
    at += content.size();
    if (command == VisionCommand::Direct) {
      // The change comes only after the direct frame has been written, because that frame must
      // still pass through the TLS layer encrypted. Setting the switch earlier would send it in
      // the open.
      write_direct_ = true;
      if (switches_) {
        switches_->write->store(true, std::memory_order_release);
        kLog.debug("Vision: write side direct, the TLS layer below stops encrypting");
      }
    }
  }
  // No frame is built after the direct one, so a buffer that may have grown to some 64 KiB is
  // given back.
  if (frame_.capacity() > 4096 && write_direct_) {
    frame_.clear();
    frame_.shrink_to_fit();
  }
  co_return IoResult<void>{};
}

// Answers true when payload is ready or the framing has ended, and false for a clean end of the
// stream.
asio::awaitable<IoResult<bool>> VisionStream::read_frames() {
  std::array<std::uint8_t, kReadChunk> chunk{};
  // One read may bring only the ID, padding or part of a frame, so a single pass doesn't always
  // yield payload.
  while (reader_.decoded().empty() && !reader_.framing_ended()) {
    auto got = co_await inner_->read_some(chunk);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (reader_.holds_partial_frame()) {
        co_return std::unexpected(
            IoError(IoErrorKind::UnexpectedEof, "connection closed with incomplete Vision frame"));
      }
      co_return false;
    }
    // The chunk may reach past the last frame. Such unframed bytes have already left the inner
    // stream, so they too have to come out through decoded().
    reader_.feed(std::span(chunk).first(*got));
    if (reader_.direct_asked() && switches_) {
      // Set before anything more is read from below: the next bytes of the
      // server come past its TLS.
      switches_->read->store(true, std::memory_order_release);
      kLog.debug("Vision: read side direct, the TLS layer below stops decrypting");
    }
  }
  co_return true;
}

asio::awaitable<IoResult<std::size_t>> VisionStream::read_some(std::span<std::uint8_t> buf) {
  if (reader_.decoded().empty()) {
    if (reader_.framing_ended()) co_return co_await inner_->read_some(buf);
    auto framed = co_await read_frames();
    if (!framed) co_return std::unexpected(std::move(framed.error()));
    if (!*framed) co_return std::size_t{0};
    // The framing can end without payload, as with an empty end frame. Answering 0 here would look
    // like the end of the stream, so the read goes on below.
    if (reader_.decoded().empty()) co_return co_await inner_->read_some(buf);
  }
  // Decoded bytes go out before anything is read raw from below, which keeps the order intact
  // across the change.
  const std::span<const std::uint8_t> ready = reader_.decoded();
  const std::size_t n = std::min(ready.size(), buf.size());
  std::memcpy(buf.data(), ready.data(), n);
  reader_.consume(n);
  co_return n;
}

}  // namespace vexo::engine::proxy::vless
