#pragma once
// VisionStream: the Vision flow over a VLESS TCP stream. The first bytes of
// each direction travel in Vision frames (the first one padded and behind
// the 16 user-ID bytes); a frame with the direct command ends the framing
// of its direction, after which bytes pass unframed and, over TLS, the
// splice switches tell the TLS layer below to stop encrypting (write) or
// decrypting (read): the proxied connection's own TLS records then travel
// as they are.
//
// A write whose first byte is 0x17 (a TLS application-data record) goes as
// the frame with the direct command. A frame carries at most 65535 content
// bytes (its length field has 16 bits): a larger write becomes several
// frames, and when its first frame was the direct one the rest follows
// unframed.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/vless/vless_header.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::vless {

class VisionStream final : public stream::ProxyStream {
 public:
  // `inner` is the VLESS stream; `switches` those of a splicable TLS layer
  // below it, none without one (a switch missing takes the other with it).
  VisionStream(stream::ProxyStreamPtr inner, const UserId& user_id, std::optional<transport::SpliceSwitches> switches);

  // The server's frames taken apart; UnexpectedEof "connection closed with
  // incomplete Vision frame" for an end inside one (or inside the ID).
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  const std::optional<transport::SpliceSwitches>& switches() const { return switches_; }
  bool write_direct() const { return write_direct_; }
  bool read_direct() const { return reader_.framing_ended() && reader_.decoded().empty(); }

 private:
  // Reads and parses from below until payload is there, the framing
  // ended or the server ended.
  boost::asio::awaitable<IoResult<bool>> read_frames();

  stream::ProxyStreamPtr inner_;
  UserId user_id_;
  std::optional<transport::SpliceSwitches> switches_;
  VisionReader reader_;
  Bytes frame_;
  bool first_frame_ = true;
  bool write_direct_ = false;
};

}  // namespace vexo::engine::proxy::vless
