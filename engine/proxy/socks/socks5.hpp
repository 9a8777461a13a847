#pragma once
// SOCKS5 (RFC 1928) with the username/password sub-negotiation (RFC 1929):
// the protocol's constants and reply texts, the address form read from a
// stream, the UDP datagram header and the client side of the handshake.
// The address form on byte buffers (read_socks_addr, write_socks_addr)
// lives with SocksAddr in engine/session; Trojan and AnyTLS reuse it too.
//
// Failures are IoErrors of kind Other with fixed texts, except the errors
// of the stream itself, which pass through unchanged, and those of the
// address form read from a stream (below).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/exact_read.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::socks {

using stream::ProxyStream;
using session::IoError;
using session::IoResult;
using session::SocksAddr;

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr std::uint8_t kSubnegotiationVersion = 0x01;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdBind = 0x02;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::uint8_t kAtypIpv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIpv6 = 0x04;

// Reply codes that this engine sends itself.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNetworkUnreachable = 0x03;
inline constexpr std::uint8_t kRepTtlExpired = 0x06;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;
inline constexpr std::uint8_t kRepAddressTypeNotSupported = 0x08;

// The text that names a reply code: "succeeded", "general SOCKS server
// failure", ..., "address type not supported"; "unknown error" from 0x09 on.
std::string_view reply_text(std::uint8_t rep);

// Exact reads fail at an early end with "unexpected eof".
using stream::read_exact;

// The length of an address form of type `atyp` whose second byte is `next`
// (the name length of the domain form; unused by the IP forms). An unknown
// type fails with "invalid address type" (kind Unsupported).
IoResult<std::size_t> socks_addr_form_size(std::uint8_t atyp, std::uint8_t next);

// One whole address form (socks_addr_form_size bytes) read from a buffer;
// the errors of read_socks_addr with kind InvalidData.
IoResult<SocksAddr> parse_socks_addr_form(std::span<const std::uint8_t> form);

// Reads one address in SOCKS form with exact reads. Errors: the stream's
// own (end of stream included), "invalid address type" (kind Unsupported),
// "invalid domain" (kind InvalidData). A name length of 0 gives an empty
// name: a server's reply may hold one; an inbound checks its destination.
boost::asio::awaitable<IoResult<SocksAddr>> read_socks_addr_stream(ProxyStream& stream);

// Appends a server reply: version, `rep`, reserved 0x00, `bound` in SOCKS form.
void write_socks5_reply(std::uint8_t rep, const SocksAddr& bound, std::vector<std::uint8_t>& out);

// The header of a SOCKS5 UDP datagram: two reserved bytes, FRAG (always 0;
// fragments are refused), an address in SOCKS form, then the payload. From
// client to relay the address is the destination; from relay to client the
// peer that sent the payload.
struct Socks5UdpCodec {
  struct Datagram {
    SocksAddr addr;
    std::span<const std::uint8_t> payload;  // a view into the decoded datagram
  };
  // Appends the header and the payload.
  static void encode(std::span<const std::uint8_t> payload, const SocksAddr& addr, std::vector<std::uint8_t>& out);
  // None for a datagram of 2 bytes or fewer; "unsupported FRAG" for a FRAG
  // other than 0; the address errors of read_socks_addr; "invalid domain"
  // for an empty name or one with a NUL byte.
  static IoResult<std::optional<Datagram>> decode(std::span<const std::uint8_t> datagram);
};

// The username/password sub-negotiation message (RFC 1929) in a buffer that
// wipes itself when it goes, so that the password does not stay behind in
// freed memory once sent. The caller keeps each credential within 255
// bytes; the buffer is allocated once, at its final size, so no grown copy
// is left unwiped.
class SignInMessage {
 public:
  SignInMessage(std::string_view username, std::string_view password);
  ~SignInMessage();
  SignInMessage(const SignInMessage&) = delete;
  SignInMessage& operator=(const SignInMessage&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Overwrites every byte with zero now; the size stays.
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

// Runs the client side of the handshake on a connected stream and returns
// the bound address of the server's reply. Offers username/password only
// when both are given, else no authentication. For UDP ASSOCIATE the
// request names 0.0.0.0:0 for an IPv4 target and [::]:0 otherwise. A
// credential longer than 255 bytes fails (kind InvalidInput) instead of
// being sent, since its length does not fit the length byte.
boost::asio::awaitable<IoResult<SocksAddr>> socks5_client_handshake(ProxyStream& stream, const SocksAddr& target,
                                                                    std::uint8_t command,
                                                                    const std::optional<std::string>& username,
                                                                    const std::optional<std::string>& password);

}  // namespace vexo::engine::proxy::socks
