#pragma once
// The "ss" entry of "proxies": its record, read with the common outbound
// fields from the same mapping (own keys first, so "password", "udp" and the
// TLS keys never reach the common part; unknown keys are ignored), and the
// protocol's registration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::shadowsocks {

// "type": "ss"
struct OutboundShadowsocks {
  schema::OutboundCommonOpts common;
  std::string cipher;
  std::string password;
  bool udp = true;
  std::optional<std::string> plugin;
  // Handed to the plugin layer as written.
  std::optional<std::map<std::string, schema::YamlValue>> plugin_opts;
};

schema::ReadResult<OutboundShadowsocks> read_outbound_shadowsocks(const schema::YamlValue& entry);

// "type": "shadowsocks" in "listeners".
struct InboundShadowsocks {
  schema::CommonInboundOpts common;
  bool udp = true;
  std::string cipher;
  std::string password;
  std::vector<schema::InboundUser> users;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Shadowsocks;
  bool same_listener(const InboundShadowsocks& other) const {
    return udp == other.udp && cipher == other.cipher && password == other.password;
  }
  void hash_into(schema::ListenerHasher& hasher) const { hasher.add(udp).add(cipher).add(password); }
  std::string own_text() const;
};

// Registers the "ss" outbound and the "shadowsocks" listener kind: their
// readers and factories.
void register_protocol();

}  // namespace vexo::engine::proxy::shadowsocks
