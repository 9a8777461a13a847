#pragma once
// The Trojan wire format: the request that opens every Trojan stream and
// the framing of UDP packets carried on a UDP ASSOCIATE stream, plus the
// datagram channel built on such a stream.
//
// Request: hex(SHA-224(password)) (56 lower-case characters), CRLF,
// command, destination in SOCKS form, CRLF. The server sends no reply
// header. UDP frame (both directions): address in SOCKS form, big-endian
// payload length, CRLF, payload.
//
// The password and its digest never appear in logs, errors or debug text.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::trojan {

using stream::ProxyStreamPtr;
using stream::UdpPacket;
using session::IoError;
using session::IoResult;
using session::SocksAddr;

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::size_t kPasswordDigestLength = 56;

// The 56 lower-case hex characters of SHA-224 over the password's bytes.
std::string trojan_password_digest(std::string_view password);

// Digest, CRLF, command, destination, CRLF. `digest` is what
// trojan_password_digest answers.
std::vector<std::uint8_t> build_trojan_request(std::string_view digest, std::uint8_t command,
                                               const SocksAddr& destination);

// Appends one UDP frame. A payload over 65535 bytes does not fit the length
// field: "udp payload too large for a trojan frame" (InvalidInput), `out`
// unchanged.
IoResult<void> encode_trojan_udp_frame(const SocksAddr& addr, std::span<const std::uint8_t> payload,
                                       std::vector<std::uint8_t>& out);

// The stream of a CONNECT request. Trojan has no end-of-stream of its own
// and the server drops the whole session, answer and all, at the client's
// end of the connection below: so shutdown only flushes, the answer keeps
// coming until the server ends the stream, and the connection below closes
// when the stream is dropped. Everything else passes through.
class TrojanStream final : public stream::ProxyStream {
 public:
  explicit TrojanStream(ProxyStreamPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  bool is_write_vectored() const override { return inner_->is_write_vectored(); }
  std::size_t buffered_bytes() const override { return inner_->buffered_bytes(); }
  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

 private:
  ProxyStreamPtr inner_;
};

// Result of parsing the front of a receive buffer.
struct TrojanUdpFrame {
  SocksAddr addr;
  std::span<const std::uint8_t> payload;  // a view into the parsed buffer
  std::size_t consumed = 0;               // bytes of the whole frame
};
struct TrojanNeedMore {};
// Why the packet stream ends: "invalid socks addr type: N",
// "invalid trojan data", or "failed to read socks addr from Trojan stream: ...".
struct TrojanFrameError {
  std::string message;
};
using TrojanParse = std::variant<TrojanNeedMore, TrojanUdpFrame, TrojanFrameError>;

// Parses one frame from the front of `buf`: a complete frame, "need more
// bytes" (nothing consumed), or an error that ends the packet stream.
TrojanParse parse_trojan_udp_frame(std::span<const std::uint8_t> buf);

// UDP packets over a Trojan stream opened with UDP ASSOCIATE. Every packet
// sent is framed with its own destination; every frame received becomes a
// packet from the address it names to the session's destination.
class TrojanDatagram final : public stream::ProxyDatagram {
 public:
  TrojanDatagram(ProxyStreamPtr stream, SocksAddr destination);

  // The next frame, whole, however the stream splits it. Bytes read past
  // one frame stay for the next call. The stream's end, a read error or a
  // malformed frame end the packet stream (logged at debug level).
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // Writes the packet's frame and flushes the stream.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Ends the sending side of the stream.
  boost::asio::awaitable<IoResult<void>> close() override;

  const SocksAddr& destination() const { return destination_; }

 private:
  ProxyStreamPtr stream_;
  SocksAddr destination_;
  // Received bytes not yet handed out as packets.
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_start_ = 0;
  std::vector<std::uint8_t> write_buffer_;
  bool read_ended_ = false;
  bool closed_ = false;
};

}  // namespace vexo::engine::proxy::trojan
