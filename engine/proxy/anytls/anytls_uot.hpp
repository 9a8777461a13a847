#pragma once
// UDP over TCP (version 2, connect mode) on an AnyTLS stream: the client
// opens a stream to the marker destination "sp.v2.udp-over-tcp.arpa":0,
// writes 01 and the real destination in SOCKS form, and from then on each
// datagram in both directions is a 2-byte big-endian length and the
// payload. A stream carries one UDP session with one remote address; the
// packets carry none.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::anytls {

inline constexpr std::string_view kUotMarkerName = "sp.v2.udp-over-tcp.arpa";
inline constexpr std::size_t kMaxUotPayload = 65535;

// The marker destination, port 0.
SocksAddr uot_marker();
bool is_uot_marker(const SocksAddr& destination);

// 01 and the destination.
std::vector<std::uint8_t> encode_uot_request(const SocksAddr& destination);

struct UotRequest {
  SocksAddr destination;
  std::size_t consumed = 0;
};
struct UotNeedMore {};
struct UotRefusal {
  // Set when the first byte was not 1 (connect mode); the message then
  // names it, else it names the address error.
  std::optional<std::uint8_t> mode;
  std::string message;
};
using UotRequestParse = std::variant<UotNeedMore, UotRequest, UotRefusal>;
// The request at the front of `bytes`. Refused: a mode other than 1, an
// unknown address type ("invalid address type"), a name that is not UTF-8
// or one check_destination refuses.
UotRequestParse parse_uot_request(std::span<const std::uint8_t> bytes);

// Appends the length and the payload; over 65535 bytes fails with "udp
// payload too large for anytls uot: N > 65535" (InvalidInput), `out`
// unchanged.
IoResult<void> encode_uot_packet(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

struct UotPacket {
  std::span<const std::uint8_t> payload;  // a view into the parsed bytes
  std::size_t consumed = 0;
};
// The whole packet at the front of `bytes`; none while it is not complete.
std::optional<UotPacket> parse_uot_packet(std::span<const std::uint8_t> bytes);

// Reads the request from the start of an inbound stream into `buffer`
// (what follows it stays there). Errors: "unexpected eof", the refusals of
// parse_uot_request, the stream's own.
boost::asio::awaitable<IoResult<UotRequest>> read_uot_request(stream::ProxyStream& stream, ReadBuffer& buffer);

// The datagram channel over such a stream, for either side. Every packet
// received comes from and goes to `destination`; the destination of a
// packet sent is not looked at. The client skips empty packets, the
// inbound hands them on.
class UotDatagram final : public stream::ProxyDatagram {
 public:
  enum class Side : std::uint8_t { Client, Inbound };
  UotDatagram(stream::ProxyStreamPtr stream, SocksAddr destination, Side side, ReadBuffer buffer = {});

  // Ends at the stream's end or a read error (logged at debug level).
  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  // Writes the packet and flushes. An oversized payload is refused without
  // touching the stream.
  boost::asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override;
  // Ends the sending side of the stream.
  boost::asio::awaitable<IoResult<void>> close() override;

  const SocksAddr& destination() const { return destination_; }

 private:
  stream::ProxyStreamPtr stream_;
  SocksAddr destination_;
  Side side_;
  ReadBuffer buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool read_ended_ = false;
  bool closed_ = false;
};

}  // namespace vexo::engine::proxy::anytls
