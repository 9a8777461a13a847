#pragma once
// The server side of the SOCKS5 handshake up to the request: greeting,
// method choice, username/password check and request. Refusals are answered
// on the wire before the error comes back (0x05 0xFF, 0x01 0x01, or REP
// 0x07 for a command other than CONNECT and UDP ASSOCIATE). What follows an
// accepted request (the CONNECT reply and relay, the UDP association)
// belongs to the SOCKS5 inbound.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/proxy/inbound/auth_failure_log.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/socks/socks5.hpp"

namespace vexo::engine::proxy::socks {

// The method the server picks from the client's offer: no authentication
// when auth is off (or the source is exempt and offered it), else
// username/password when offered; kMethodNoAcceptable otherwise.
std::uint8_t choose_socks5_method(bool auth_enabled, bool source_exempt, std::span<const std::uint8_t> offered);

struct Socks5Request {
  std::uint8_t command = kCmdConnect;  // kCmdConnect or kCmdUdpAssociate
  SocksAddr destination;
  // The name the client authenticated with, as sent; none without auth.
  std::optional<std::string> user;
  // What the client sent after the request without waiting for the reply
  // (read along with it); the connection's first bytes.
  std::vector<std::uint8_t> early_data;
};

// Runs the handshake for a client at `source`. Errors: "unsupported SOCKS
// version", "malformed SOCKS data" (no methods offered), "auth failure",
// "auth required", "unsupported SOCKS command", the address errors of
// read_socks_addr_stream and the stream's own. Refused credentials and a
// client that offers none where they are required go to `failures` when
// given, naming the user but never the password.
boost::asio::awaitable<IoResult<Socks5Request>> socks5_server_handshake(ProxyStream& stream,
                                                                        const boost::asio::ip::address& source,
                                                                        const inbound::Authenticator& authenticator,
                                                                        inbound::AuthFailureLog* failures = nullptr);

}  // namespace vexo::engine::proxy::socks
