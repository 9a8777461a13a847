#pragma once
// The "anytls" entry of "proxies": its record, read with the common outbound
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

namespace vexo::engine::proxy::anytls {

// "type": "anytls"
struct OutboundAnytls {
  schema::OutboundCommonOpts common;
  std::string password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> fingerprint;
  std::optional<std::string> client_fingerprint;
  std::optional<bool> udp;
  std::optional<std::uint64_t> idle_session_check_interval;
  std::optional<std::uint64_t> idle_session_timeout;
  std::optional<std::uint64_t> min_idle_session;
  bool operator==(const OutboundAnytls&) const = default;
};

schema::ReadResult<OutboundAnytls> read_outbound_anytls(const schema::YamlValue& entry);

// Registers the "anytls" outbound: its reader and a factory that refuses it until the protocol is built.
void register_protocol();

}  // namespace vexo::engine::proxy::anytls
