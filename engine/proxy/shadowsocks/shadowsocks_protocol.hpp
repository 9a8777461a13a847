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

// Registers the "ss" outbound: its reader and a factory that refuses it until the protocol is built.
void register_protocol();

}  // namespace vexo::engine::proxy::shadowsocks
