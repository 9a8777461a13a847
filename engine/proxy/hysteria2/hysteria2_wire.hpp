#pragma once
// The Hysteria2 wire forms, without I/O: the TCP request and response at
// the head of each QUIC stream, the UDP messages carried as QUIC
// datagrams with their fragmentation and reassembly, and the headers of
// the HTTP/3 authentication. Lengths are QUIC variable-length integers;
// addresses are "host:port" texts with IPv6 addresses in brackets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::hysteria2 {

using Bytes = std::vector<std::uint8_t>;
using session::IoError;
using session::IoResult;
using session::SocksAddr;

inline constexpr std::uint64_t kTcpRequestId = 0x401;
inline constexpr std::size_t kMaxResponseMessage = 2048;
inline constexpr std::size_t kMaxResponsePadding = 4096;

// Letters A-Z, a-z and digits, its length uniform in [min_len, max_len].
std::string random_padding(std::size_t min_len, std::size_t max_len);

// "host:port" of a destination, IPv6 in brackets; the bytes as they go on
// the wire (no escaping).
std::string address_text(const SocksAddr& addr);

// ---------------------------------------------------------------- TCP

// 0x401, the address, 64-511 bytes of padding.
Bytes encode_tcp_request(const SocksAddr& destination);
Bytes encode_tcp_request(std::string_view address, std::string_view padding);

struct TcpResponse {
  std::uint8_t status = 0;
  std::string message;
  bool operator==(const TcpResponse&) const = default;
};

// Reads the server's response from the front of `buffer`. None while it
// is incomplete; once complete, its bytes are removed from `buffer` and
// what follows stays there. Errors are InvalidData.
IoResult<std::optional<TcpResponse>> decode_tcp_response(Bytes& buffer);

// ---------------------------------------------------------------- UDP

inline constexpr std::size_t kUdpFixedHeader = 8;  // session, packet, fragment id, count

struct UdpMessage {
  std::uint32_t session_id = 0;
  std::uint16_t packet_id = 0;
  std::uint8_t fragment_id = 0;
  std::uint8_t fragment_count = 0;
  SocksAddr address;
  std::span<const std::uint8_t> data;  // into the decoded datagram
};

// One datagram into its fields; the error is the reason in words.
std::expected<UdpMessage, std::string> decode_udp_message(std::span<const std::uint8_t> datagram);

// The ids of a session's packets: its packet counter modulo 65535, so they
// run 0..65534 and start again.
constexpr std::uint16_t udp_packet_id(std::uint32_t counter) { return static_cast<std::uint16_t>(counter % 65535u); }

// How one packet is cut: `count` fragments of at most `payload` bytes.
struct FragmentPlan {
  std::size_t header = 0;
  std::size_t payload = 0;
  std::uint8_t count = 0;
};

// The cut of a packet of `data_len` bytes to `address` into datagrams of
// at most `max_datagram` bytes. An empty packet is one fragment without
// data. A header that leaves no room for data, or a packet that would
// need more than 255 fragments, is refused (InvalidInput).
IoResult<FragmentPlan> plan_fragments(std::size_t address_len, std::size_t data_len, std::size_t max_datagram);

// Writes fragment `index` of `data` under `plan` into `out` (replacing
// what was there).
void encode_udp_fragment(Bytes& out, std::uint32_t session_id, std::uint16_t packet_id, std::string_view address,
                         const FragmentPlan& plan, std::uint8_t index, std::span<const std::uint8_t> data);

// Cuts a packet and hands each datagram to `send` in order; the first
// failure ends it. Counts and sizes as plan_fragments.
IoResult<std::uint8_t> fragment_udp_packet(std::uint32_t session_id, std::uint16_t packet_id,
                                           const SocksAddr& destination, std::span<const std::uint8_t> data,
                                           std::size_t max_datagram,
                                           const std::function<IoResult<void>(std::span<const std::uint8_t>)>& send);

struct UdpPacket {
  Bytes data;
  SocksAddr address;
};

// One session's reassembly: one packet in progress at a time; a message of
// another packet id or count drops what was gathered.
class UdpReassembly {
 public:
  enum class Outcome : std::uint8_t { Complete, Buffered, Duplicate, Invalid };
  // A complete packet is moved into `out`.
  Outcome feed(const UdpMessage& message, UdpPacket& out);

 private:
  std::uint16_t packet_id_ = 0;
  std::vector<std::optional<Bytes>> slots_;
  SocksAddr address_;
  std::size_t received_ = 0;
};

// ---------------------------------------------------------------- auth

using Header = std::pair<std::string, std::string>;

// "Hysteria-CC-RX": down x 125000 bytes per second (saturating), or "0"
// without a bandwidth pair or when that is 0.
std::string cc_rx_request_value(std::optional<std::pair<std::uint64_t, std::uint64_t>> bandwidth);

// Hysteria-Auth, Hysteria-CC-RX and Hysteria-Padding (256-2047 bytes).
std::vector<Header> auth_request_headers(std::string_view password,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> bandwidth);

struct AuthAnswer {
  bool udp = false;
  std::optional<std::uint64_t> rx_rate;  // none: the server chooses ("auto")
};

// The server's answer: status 233, "Hysteria-CC-RX" "auto" (any case) or a
// decimal, "Hysteria-UDP" exactly "true" or "false". Header names are
// matched without regard to case. The error is the reason in words.
std::expected<AuthAnswer, std::string> check_auth_answer(unsigned status, std::span<const Header> headers);

// Headers in a form safe for a log line: Hysteria-Auth shown as "***".
std::string headers_debug_text(std::span<const Header> headers);

}  // namespace vexo::engine::proxy::hysteria2
