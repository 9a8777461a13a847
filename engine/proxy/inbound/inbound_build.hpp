#pragma once
// What an inbound protocol's factory gets to build its handler from a
// listener definition.

#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/inbound/inbound_handler.hpp"
#include "engine/proxy/inbound/users_channel.hpp"
#include "engine/schema/inbound_definition.hpp"

namespace vexo::engine::proxy::inbound {

using TlsServerConfig = std::shared_ptr<boost::asio::ssl::context>;

// What a factory gets besides the definition.
struct InboundBuildContext {
  InboundDispatcherPtr dispatcher;
  AuthenticatorPtr authenticator;
  // Shadowsocks and AnyTLS: the listener's user list, kept current.
  std::optional<UsersReceiver> users;
  // AnyTLS: the TLS server configuration.
  TlsServerConfig tls;
};

// Builds the handler of one definition; nullptr when it cannot, after
// logging why.
using InboundFactory = std::function<InboundHandlerPtr(const schema::InboundOpts&, const InboundBuildContext&)>;

}  // namespace vexo::engine::proxy::inbound
