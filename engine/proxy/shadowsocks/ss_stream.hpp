#pragma once
// ShadowsocksStream: a Shadowsocks TCP connection as a ProxyStream over the
// stream below, the codec's client side (our outbound) or server side (our
// inbound). Reads hand out what the codec opened from the bytes below;
// writes seal the caller's bytes and write them at once.
//
// Client: the request header (the destination) goes out with the first
// write. A read that comes before any write waits for one for
// `server_first_delay` and then sends the header alone, so that protocols
// whose server speaks first (SMTP, SSH banners) work.
//
// Server: accept_request reads until the request header is complete; the
// payload that came with it is handed out by the first reads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::shadowsocks {

using session::IoError;
using session::IoResult;

inline constexpr std::chrono::milliseconds kServerFirstDelay{100};

// The codec's error as an I/O error: the peer's bad bytes are InvalidData,
// the rest Other. The text is the codec's (which never holds a key).
IoError codec_io_error(const codec::CodecError& error);

class ShadowsocksStream final : public stream::ProxyStream {
 public:
  // The client side.
  ShadowsocksStream(stream::ProxyStreamPtr inner, codec::ClientStream client,
                    std::chrono::milliseconds server_first_delay = kServerFirstDelay);
  // The server side.
  ShadowsocksStream(stream::ProxyStreamPtr inner, codec::ServerStream server);
  ~ShadowsocksStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // Seals all of `data`; an empty write sends nothing once the header is out.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override { return plain_.size() - plain_pos_; }

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  // Server side: reads until the client's request header is complete; its
  // destination and the user its identity header named are then answered
  // by the codec (server()).
  boost::asio::awaitable<IoResult<void>> accept_request();
  const codec::ServerStream* server() const { return std::get_if<codec::ServerStream>(&codec_); }
  // The stream below (the accepted client's TCP stream on the server side).
  stream::ProxyStream& inner() const { return *inner_; }

 private:
  IoResult<void> open(std::span<const std::uint8_t> wire);
  IoResult<void> seal(std::span<const std::uint8_t> data);
  // Reads once from below and opens what came; 0 at the end of the stream.
  boost::asio::awaitable<IoResult<std::size_t>> read_below();
  boost::asio::awaitable<IoResult<void>> write_sealed();
  // Client, a read before any write: the wait, then the header alone.
  boost::asio::awaitable<IoResult<void>> await_request();

  stream::ProxyStreamPtr inner_;
  std::variant<codec::ClientStream, codec::ServerStream> codec_;
  std::vector<std::uint8_t> wire_in_;
  std::vector<std::uint8_t> plain_;
  std::size_t plain_pos_ = 0;
  std::vector<std::uint8_t> wire_out_;
  bool request_sent_ = false;      // client: the header was sealed
  bool header_in_flight_ = false;  // client: the header alone is being written
  std::optional<IoError> header_error_;
  std::chrono::milliseconds server_first_delay_;
  std::unique_ptr<boost::asio::steady_timer> wake_;
};

}  // namespace vexo::engine::proxy::shadowsocks
