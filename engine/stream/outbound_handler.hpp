#pragma once
// The interface of every outbound: plain proxies, packet tunnels, groups,
// the corporate tunnel, DIRECT and REJECT. Handlers are shared: the
// outbound manager, groups, connectors and connections in flight hold the
// same one, and it lives until the last of them lets go. All operations
// are const: state a handler changes after construction sits behind its
// own lock.
//
// Coroutine operations take their arguments by reference; await them
// directly so that the arguments outlive the call.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/connector.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::stream {

using session::Session;

// The kind of a handler; the text is what the control API shows as "type".
enum class OutboundType : std::uint8_t {
  Shadowsocks = 0,
  Vmess = 1,
  Vless = 2,
  Trojan = 3,
  AnyTLS = 4,
  WireGuard = 5,  // also AmneziaWG
  Tor = 6,
  Tuic = 7,
  Socks5 = 8,
  Hysteria2 = 9,
  Ssh = 10,
  Tailscale = 11,
  ShadowQuic = 12,
  OpenConnect = 13,  // the corporate tunnel
  URLTest = 14,
  Selector = 15,  // select groups and "GLOBAL"
  Relay = 16,
  LoadBalance = 17,
  Smart = 18,
  Fallback = 19,
  VexoAuto = 20,
  Direct = 21,
  Reject = 22,
};
// "Shadowsocks", "Vmess", ..., "ssh" (lower case), ..., "Direct", "Reject".
std::string_view outbound_type_text(OutboundType type);

// Whether a handler can open its connections over another handler's.
enum class ConnectorSupport : std::uint8_t { All = 0, TcpOnly = 1, None = 2 };
std::string_view connector_support_text(ConnectorSupport support);

class OutboundHandler;
class ProxyGroup;
class PlainProxy;

using OutboundHandlerPtr = std::shared_ptr<OutboundHandler>;

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;

  // The handler through which this one opens its outer connections
  // ("dialer-proxy"). Default: none.
  virtual std::optional<std::string> dialer_proxy_name() const;
  // Keeps the connector for later connects (replacing one kept before).
  // Default: ignores it.
  virtual boost::asio::awaitable<void> register_connector(ConnectorPtr connector) const;
  // Debug form. Default: "TYPE(NAME)".
  virtual std::string debug_text() const;
  // The name rules and groups refer to it by.
  virtual std::string_view handler_name() const = 0;
  // The host the server is given by. Default: none.
  virtual std::optional<std::string> server_host() const;
  // The kind, as the control API shows it.
  virtual OutboundType outbound_type() const = 0;
  // Whether the handler carries UDP.
  virtual boost::asio::awaitable<bool> support_udp() const = 0;
  // Opens a stream to session.destination.
  virtual boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const Session& session,
                                                                          const ResolverPtr& resolver) const = 0;
  // Opens a datagram channel for the session's flow.
  virtual boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const Session& session,
                                                                              const ResolverPtr& resolver) const = 0;
  // Whether the handler can reach its server through another one.
  virtual boost::asio::awaitable<ConnectorSupport> support_connector() const = 0;
  // As connect_stream, reaching the server through `connector`. Default: logs
  // "tcp relay not supported for TYPE" at error level and fails with that
  // text.
  virtual boost::asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const;
  // As connect_datagram through `connector`. Default: fails with "udp relay not
  // supported for TYPE", no log.
  virtual boost::asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram_with_connector(
      const Session& session, const ResolverPtr& resolver, const ConnectorPtr& connector) const;
  // A group tells its member that it does not use it now: a handler with
  // a long-lived session (a tunnel, a QUIC connection) may end it, and the
  // next connect opens a new one. Default: nothing.
  virtual boost::asio::awaitable<void> notify_idle() const;
  // The same handler seen as a group or a plain proxy; nullptr when it is
  // not one. Valid while the handler lives.
  virtual const ProxyGroup* as_group() const { return nullptr; }
  virtual const PlainProxy* as_plain_proxy() const { return nullptr; }
  // The automatic group's key, by which the control API and the product
  // find it in the registry; none for every other handler.
  virtual std::optional<std::string> auto_group_key() const { return std::nullopt; }
};

// The plain-proxy view: the handler's own keys for the control API
// (server, port, protocol fields); the manager adds the common keys.
class PlainProxy {
 public:
  virtual ~PlainProxy() = default;
  virtual boost::asio::awaitable<nlohmann::ordered_json> proxy_json() const = 0;
};

// The group view: members, the current choice and the description the
// control API lists groups by.
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  // The members in member order, read afresh from the providers.
  virtual boost::asio::awaitable<std::vector<OutboundHandlerPtr>> group_members() const = 0;
  // The member the group would use now; nullptr when it has none.
  virtual boost::asio::awaitable<OutboundHandlerPtr> current_member() const = 0;
  virtual std::optional<std::string> group_test_url() const = 0;
  // The group's object for the control API ("now", "icon", "hidden",
  // "testUrl", "all", and the kind's own keys); the manager adds the
  // common keys of every outbound.
  virtual boost::asio::awaitable<nlohmann::ordered_json> group_as_map() const = 0;
  virtual std::optional<std::string> group_icon() const = 0;
};

}  // namespace vexo::engine::stream
