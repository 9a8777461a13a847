#pragma once
// The "vmess" entry of "proxies": its record, read with the common outbound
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
#include "engine/proxy/transport/ws/ws_opts.hpp"
#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::proxy::vmess {

// "type": "vmess"
struct OutboundVmess {
  schema::OutboundCommonOpts common;
  std::string uuid;
  std::uint16_t alter_id = 0;
  std::optional<std::string> cipher;
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> server_name;
  std::optional<std::string> network;
  std::optional<transport::ws::WsOpt> ws_opts;
  std::optional<transport::h2::H2Opt> h2_opts;
  std::optional<transport::grpc::GrpcOpt> grpc_opts;
  std::optional<transport::EchOpts> ech_opts;
  std::optional<std::string> client_fingerprint;
  bool operator==(const OutboundVmess&) const = default;
};

schema::ReadResult<OutboundVmess> read_outbound_vmess(const schema::YamlValue& entry);

// Registers the "vmess" outbound: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::vmess
