#pragma once
// The "trojan" entry of "proxies": its record, read with the common outbound
// fields from the same mapping (own keys first, so "password", "udp" and the
// TLS keys never reach the common part; unknown keys are ignored), and the
// protocol's registration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/grpc/grpc_opts.hpp"
#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/proxy/transport/ws/ws_opts.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::trojan {

// "type": "trojan"
struct OutboundTrojan {
  schema::OutboundCommonOpts common;
  std::string password;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> sni;
  std::optional<bool> skip_cert_verify;
  std::optional<bool> udp;
  std::optional<std::string> network;
  std::optional<transport::grpc::GrpcOpt> grpc_opts;
  std::optional<transport::ws::WsOpt> ws_opts;
  std::optional<transport::EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;
  bool operator==(const OutboundTrojan&) const = default;
};

schema::ReadResult<OutboundTrojan> read_outbound_trojan(const schema::YamlValue& entry);

// Registers the "trojan" outbound: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::trojan
