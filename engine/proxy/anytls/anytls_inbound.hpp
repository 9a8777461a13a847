#pragma once
// The AnyTLS inbound: AnyTLS clients use the engine as their server. Each
// connection: TLS, the password digest looked up among the listener's
// users, the padding skipped, frames up to the first PSH, whose address is
// the destination; then the stream goes to the dispatcher through the
// relay (anytls_relay), or, for the UDP-over-TCP marker, a datagram
// channel over it. Bytes behind the address in that first PSH are the
// stream's first bytes.
//
// An unknown digest is refused, or, with a fallback configured, relayed
// untouched (the digest first) to that address, the decoy site a prober
// sees. The handshake limit runs from the accept to the destination or to
// that decision; the fallback relay then ends only when both directions
// have, or after `fallback_idle` without a byte either way.
//
// Without allow-LAN only clients of this host are served (apply_tcp_options'
// rule, whatever the listen address). The users come on a latest-value
// channel; a new list serves the connections accepted from then on.
// Passwords and digests never appear in logs or debug texts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/proxy/inbound/inbound_build.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/local_listener.hpp"
#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::anytls {

using session::SocketAddr;

// Where refused clients go: a host (name or address) and a port.
struct FallbackTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const FallbackTarget&) const = default;
};
// "host:port" or "[v6]:port"; the error says what is wrong.
std::expected<FallbackTarget, std::string> parse_fallback(std::string_view text);

struct AnytlsInboundOptions {
  std::string name;
  SocketAddr addr;
  bool allow_lan = false;
  std::optional<std::uint32_t> fw_mark;
  // The one password when the user list is empty.
  std::string password;
  std::optional<FallbackTarget> fallback;
  // From the accept to the destination (or the fallback decision), and
  // then to a UDP-over-TCP stream's request.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  // A fallback relay ends after this long without a byte either way.
  std::chrono::milliseconds fallback_idle = std::chrono::seconds(60);
  inbound::AcceptBackoff backoff;
};

struct DigestHash {
  std::size_t operator()(const PasswordDigest& digest) const;
};
// Digest to user name (none for the single password).
using UserMap = std::unordered_map<PasswordDigest, std::optional<std::string>, DigestHash>;
using UserMapPtr = std::shared_ptr<const UserMap>;

// With no users, the single password's digest without a name; else each
// user's, the first of two with the same password kept with "anytls
// inbound: duplicate password hash for users 'A' and 'B'; keeping first".
UserMapPtr build_anytls_users(const std::vector<session::Credential>& users, std::string_view password);

struct HandshakeAccepted {
  std::optional<std::string> user;
  std::uint32_t stream_id = 0;
  SocksAddr destination;
  // What the first PSH carried behind the address.
  std::vector<std::uint8_t> first_bytes;
};
// The digest of an unknown password, for the fallback; what followed it
// stays in the buffer.
struct HandshakeFallback {
  PasswordDigest digest{};
};
struct HandshakeRefused {};
using HandshakeOutcome = std::variant<HandshakeRefused, HandshakeFallback, HandshakeAccepted>;

// What follows the TLS handshake, read from `tls` through `buffer`: the
// digest, the padding, the frames up to the first PSH. Every refusal is
// logged (naming `client`) before it is answered.
boost::asio::awaitable<HandshakeOutcome> anytls_server_handshake(stream::ProxyStream& tls, ReadBuffer& buffer,
                                                                 const UserMap& users, bool has_fallback,
                                                                 std::string_view client);

class AnytlsInbound final : public inbound::InboundHandler {
 public:
  AnytlsInbound(AnytlsInboundOptions options, inbound::TlsServerConfig tls, inbound::InboundDispatcherPtr dispatcher,
                inbound::UsersReceiver users);
  // Logs "AnyTLS inbound listener on ADDR stopped".
  ~AnytlsInbound() override;

  bool handles_tcp() const override { return true; }
  bool handles_udp() const override { return false; }
  // Binds and accepts until cancelled; only the bind fails it.
  boost::asio::awaitable<session::IoResult<void>> listen_tcp() const override;
  // No UDP socket: UDP comes over TCP.
  boost::asio::awaitable<session::IoResult<void>> listen_udp() const override;

  struct State;

 private:
  std::shared_ptr<const State> state_;
  inbound::UsersReceiver users_;
};

// The factory of "anytls" listeners: nullptr, after a warning, for a
// fallback that does not parse.
inbound::InboundHandlerPtr make_anytls_inbound(const schema::InboundOpts& opts,
                                               const inbound::InboundBuildContext& ctx);

}  // namespace vexo::engine::proxy::anytls
