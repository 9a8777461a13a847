#pragma once
// The WireGuard outbound (also AmneziaWG): the engine's TCP connections
// and UDP flows run inside a user-space IP stack whose packets travel
// through one WireGuard tunnel to the server. The tunnel is built at the
// first connection and shared by every later one until it is closed as
// idle, or found dead (its polling task or its stack ended); the next
// connection then builds a new one and resolves the server again.
//
// A stream connection waits for the real outcome of its TCP handshake
// inside the tunnel. A tunnel that carries nothing back is kicked (a forced
// handshake) after 1.5 s and given up after 4 s with a diagnosis; one that
// does answer keeps the connection waiting up to the connect limit.
//
// Keys never appear in logs, debug texts or the control API's fields.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/l3stack/l3_stack.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"
#include "engine/proxy/wg/wireguard_protocol.hpp"
#include "engine/proxy/wg/wireguard_tunnel.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::wg {

using session::IoResult;
using session::Session;
using stream::ConnectorPtr;
using stream::ResolverPtr;

// How long a connection whose tunnel answers may wait for its destination.
inline constexpr std::chrono::milliseconds kTunnelConnectTimeout{10'000};
// WireGuard's own retry pace for an unanswered initiation (REKEY_TIMEOUT).
inline constexpr std::chrono::milliseconds kHandshakeRetry{5'000};

// One built tunnel and the stack over it. Dropping it stops both.
class WireguardSession {
 public:
  WireguardSession(std::unique_ptr<WireguardTunnel> tunnel, l3stack::L3StackPtr stack)
      : tunnel_(std::move(tunnel)), stack_(std::move(stack)) {}
  WireguardSession(const WireguardSession&) = delete;
  WireguardSession& operator=(const WireguardSession&) = delete;
  ~WireguardSession();

  // Both the polling task and the stack's device loop still run.
  bool usable() const;
  void stop();
  WireguardTunnel& tunnel() const { return *tunnel_; }
  l3stack::L3Stack& stack() const { return *stack_; }
  ZaviraHealth& health() const { return tunnel_->health(); }

 private:
  std::unique_ptr<WireguardTunnel> tunnel_;
  l3stack::L3StackPtr stack_;
};

using WireguardSessionPtr = std::shared_ptr<WireguardSession>;

class WireguardOutbound final : public stream::OutboundHandler, public stream::PlainProxy {
 public:
  // `record` was checked by the converter (its tunnel addresses read).
  explicit WireguardOutbound(OutboundWireguard record);

  std::optional<std::string> dialer_proxy_name() const override { return record_.common.connect_via; }
  boost::asio::awaitable<void> register_connector(ConnectorPtr connector) const override;
  // WireGuard { name: "NAME" }
  std::string debug_text() const override;
  std::string_view handler_name() const override { return record_.common.name; }
  std::optional<std::string> server_host() const override { return record_.common.server; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::WireGuard; }
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const Session& session,
                                                                          const ResolverPtr& resolver) const override;
  boost::asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const Session& session, const ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;
  // Stops the tunnel and its stack; connections still on it carry no more
  // data, and the next connect builds a new one.
  boost::asio::awaitable<void> notify_idle() const override;

  const stream::PlainProxy* as_plain_proxy() const override { return this; }
  // {"server", "port", "public-key"}
  boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const override;

  // The tunnel in use, building it when there is none or the one there is
  // dead. At most one set-up runs at a time; the others wait for it. Errors
  // of the set-up come back as they are ("invalid remote server: HOST", a
  // key error, "AmneziaWG config: ...", the resolver's or the socket's).
  boost::asio::awaitable<IoResult<WireguardSessionPtr>> tunnel(const Session& session,
                                                               const ResolverPtr& resolver) const;
  // How many tunnels this outbound has built (tests).
  std::size_t tunnels_built() const;

  // Builds the tunnel when there is none and waits until a handshake with
  // the server has made a session, asking for a new initiation every
  // kHandshakeRetry; a server that never answers is a TimedOut error after
  // `limit`. The set-up's own errors come back as they are.
  boost::asio::awaitable<IoResult<void>> await_handshake(const Session& session, const ResolverPtr& resolver,
                                                         std::chrono::milliseconds limit) const;

 private:
  boost::asio::awaitable<IoResult<WireguardSessionPtr>> set_up(const Session& session,
                                                               const ResolverPtr& resolver) const;
  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> open_stream(const WireguardSession& tunnel,
                                                                       const Session& session,
                                                                       const ResolverPtr& resolver) const;

  OutboundWireguard record_;
  mutable utils::ConnectorSlot connector_;
  // Shared for a look, exclusive for a set-up or an idle close.
  mutable stream::AsyncRwLock slot_lock_;
  mutable WireguardSessionPtr slot_;
  mutable std::atomic<std::size_t> built_{0};
};

// The handler for a "wireguard" record. Invalid config: the tunnel address
// errors of wireguard_tunnel_addresses.
std::expected<std::shared_ptr<WireguardOutbound>, EngineError> convert_wireguard_outbound(OutboundWireguard record);

}  // namespace vexo::engine::proxy::wg
