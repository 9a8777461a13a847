#pragma once
// Turning one listener definition into its protocol handler and the
// listening sockets that serve it (one NetworkListener per transport).
//
// Handlers come from a table of factories by kind: every inbound protocol
// registers its factory next to its record (engine/proxy/registry).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/inbound/anytls_identity.hpp"
#include "engine/proxy/inbound/inbound_build.hpp"
#include "engine/config/listeners.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::inbound {

using config::InboundKind;
using config::InboundOpts;
using proxy::inbound::AuthenticatorPtr;
using proxy::inbound::InboundDispatcherPtr;
using proxy::inbound::InboundHandlerPtr;
using proxy::inbound::UsersReceiver;
using proxy::inbound::UsersSender;
using session::IoResult;

using proxy::inbound::InboundBuildContext;
using proxy::inbound::InboundFactory;
using proxy::inbound::TlsServerConfig;

class InboundFactories {
 public:
  void set(InboundKind kind, InboundFactory factory) { factories_[kind] = std::move(factory); }
  const InboundFactory* find(InboundKind kind) const {
    auto it = factories_.find(kind);
    return it == factories_.end() ? nullptr : &it->second;
  }
  // Every registered inbound protocol's factory.
  static InboundFactories standard();

 private:
  std::map<InboundKind, InboundFactory> factories_;
};

using InboundFactoriesPtr = std::shared_ptr<const InboundFactories>;

// The table of the registered protocols, taken when asked: managers created
// before a registration keep the table they took.
InboundFactoriesPtr registered_inbound_factories();

enum class ListenerProtocol : std::uint8_t { Tcp, Udp };

// One listening socket of a definition.
struct NetworkListener {
  std::string name;
  InboundHandlerPtr handler;
  session::IpAddr listen;
  std::uint16_t port = 0;
  ListenerProtocol protocol = ListenerProtocol::Tcp;
};

// Announces the socket ("{name} TCP listening at: {ip}:{port}"), runs the
// handler's TCP loop to its end and logs a failure ("handler {} tcp listen
// failed: {}"). Cancellation passes through.
boost::asio::awaitable<IoResult<void>> tcp_listener_task(NetworkListener listener);
// The same for UDP.
boost::asio::awaitable<IoResult<void>> udp_listener_task(NetworkListener listener);
// The task of the listener's protocol.
boost::asio::awaitable<IoResult<void>> run_network_listener(NetworkListener listener);

// The handler and its sockets (TCP first), or none when the handler could
// not be built or serves no transport (the reason has been logged).
// `users` is the receiving side the manager made for Shadowsocks and
// AnyTLS; without it one is made from the definition's users.
std::optional<std::vector<NetworkListener>> build_inbound_handlers(const InboundOpts& opts,
                                                                   const InboundDispatcherPtr& dispatcher,
                                                                   const AuthenticatorPtr& authenticator,
                                                                   std::optional<UsersReceiver> users,
                                                                   const InboundFactories& factories);


}  // namespace vexo::engine::inbound
