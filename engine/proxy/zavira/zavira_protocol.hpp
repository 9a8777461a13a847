#pragma once
// The "tunnel" entry of "listeners" and the protocol's registration.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/inbound_definition.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::zavira {

// "type": "tunnel" (also "zavira") in "listeners": forwards what arrives on
// the port to one fixed target.
struct InboundTunnel {
  schema::CommonInboundOpts common;
  std::vector<std::string> network;
  std::string target;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Tunnel;
  bool same_listener(const InboundTunnel& other) const { return network == other.network && target == other.target; }
  void hash_into(schema::ListenerHasher& hasher) const { hasher.add(network).add(target); }
  std::string own_text() const;
};

// The destination of a port forward: a text without ":" gets port 80; an
// IP socket address ("1.2.3.4:53", "[::1]:53") is taken as it is; anything
// else must be exactly "host:port" with a decimal port.
std::expected<session::SocksAddr, std::string> parse_tunnel_target(std::string_view target);

// Registers the "tunnel" listener kind: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::zavira
