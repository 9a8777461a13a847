#pragma once
// The "vless" entry of "proxies": its record, read with the common outbound
// fields from the same mapping (own keys first, so "password", "udp" and the
// TLS keys never reach the common part; unknown keys are ignored), and the
// protocol's registration.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/transport/grpc/grpc_opts.hpp"
#include "engine/proxy/transport/h2/h2_opts.hpp"
#include "engine/proxy/transport/transport_opts.hpp"
#include "engine/proxy/transport/httpupgrade/httpupgrade_opts.hpp"
#include "engine/proxy/transport/ws/ws_opts.hpp"
#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::vless {

// "type": "vless"
struct OutboundVless {
  schema::OutboundCommonOpts common;
  std::string uuid;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> server_name;
  std::optional<std::string> network;
  std::optional<transport::ws::WsOpt> ws_opts;
  std::optional<transport::h2::H2Opt> h2_opts;
  std::optional<transport::grpc::GrpcOpt> grpc_opts;
  std::optional<transport::RealityOpt> reality_opts;
  std::optional<transport::httpupgrade::HttpUpgradeOpt> httpupgrade_opts;
  std::optional<transport::xhttp::XhttpOpt> xhttp_opts;
  std::optional<transport::EchOpts> ech_opts;
  std::optional<std::string> flow;
  std::optional<std::string> client_fingerprint;
  std::optional<std::string> encryption;
  bool operator==(const OutboundVless&) const = default;
};

schema::ReadResult<OutboundVless> read_outbound_vless(const schema::YamlValue& entry);

// Registers the "vless" outbound: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::vless
