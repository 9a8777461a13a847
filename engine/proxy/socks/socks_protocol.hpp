#pragma once
// The "socks5" entry of "proxies": its record, read with the common outbound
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

namespace vexo::engine::proxy::socks {

// "type": "socks5"
struct OutboundSocks5 {
  schema::OutboundCommonOpts common;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool tls = false;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  bool udp = true;
  bool operator==(const OutboundSocks5&) const = default;
};

schema::ReadResult<OutboundSocks5> read_outbound_socks5(const schema::YamlValue& entry);

// "type": "socks" in "listeners".
struct InboundSocks {
  schema::CommonInboundOpts common;
  bool udp = true;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Socks;
  bool same_listener(const InboundSocks& other) const { return udp == other.udp; }
  void hash_into(schema::ListenerHasher& hasher) const { hasher.add(udp); }
  std::string own_text() const;
};

// Registers the "socks5" outbound and the "socks" listener kind: their
// readers and factories.
void register_protocol();

}  // namespace vexo::engine::proxy::socks
