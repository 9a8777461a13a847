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
#include "engine/schema/inbound_definition.hpp"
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

// "type": "anytls" in "listeners".
struct InboundAnytls {
  schema::CommonInboundOpts common;
  std::string password;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::vector<schema::InboundUser> users;
  std::optional<std::string> fallback;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Anytls;
  bool same_listener(const InboundAnytls& other) const {
    return password == other.password && certificate == other.certificate && private_key == other.private_key &&
           fallback == other.fallback;
  }
  void hash_into(schema::ListenerHasher& hasher) const {
    hasher.add(password).add(certificate).add(private_key).add(fallback);
  }
  std::string own_text() const;
  // Users are told apart by their passwords.
  std::optional<EngineError> validate() const;
};

// Registers the "anytls" outbound and the "anytls" listener kind: their
// readers and factories.
void register_protocol();

}  // namespace vexo::engine::proxy::anytls
