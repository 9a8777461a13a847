#include <fmt/format.h>

#include "core/log/log.hpp"
#include "engine/proxy/transport/grpc/grpc_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/proxy/transport/ws/ws_transport.hpp"
#include "engine/proxy/trojan/trojan_outbound.hpp"

namespace vexo::engine::proxy::trojan {

namespace {

constexpr log::Logger kLog("vexo_wg_core::trojan");

}  // namespace

transport::TlsClientOptions trojan_tls_options(const OutboundTrojan& record) {
  transport::TlsClientOptions tls;
  tls.server_name = record.sni.value_or(record.common.server);
  if (record.alpn) {
    tls.alpn = *record.alpn;
  } else if (record.network == "ws") {
    tls.alpn = std::vector<std::string>{"http/1.1"};
  } else {
    tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
  }
  tls.skip_cert_verify = record.skip_cert_verify.value_or(false);
  return tls;
}

std::expected<std::shared_ptr<Trojan>, EngineError> convert_trojan_outbound(OutboundTrojan record) {
  const std::string& name = record.common.name;
  if (record.skip_cert_verify.value_or(false)) kLog.warn("skipping TLS cert verification for " + name);

  auto tls = transport::apply_ech_options(trojan_tls_options(record), record.ech_opts, name);
  if (!tls) return std::unexpected(EngineError::InvalidConfig("ech config: " + tls.error()));

  const std::string network = record.network.value_or("tcp");
  transport::StreamTransportPtr network_layer;
  if (network == "ws") {
    if (!record.ws_opts) return std::unexpected(EngineError::InvalidConfig("ws_opts is required for ws"));
    transport::ws::WebSocketOptions ws =
        transport::ws::build_ws_options(*record.ws_opts, record.common.server, record.common.port);
    // Headers from links and subscriptions are checked here, not at the first connect.
    if (auto request = transport::ws::build_upgrade_request(ws); !request) {
      return std::unexpected(EngineError::InvalidConfig("invalid ws_opts: " + request.error().message()));
    }
    network_layer = transport::ws::make_ws_transport(std::move(ws));
  } else if (network == "grpc") {
    if (!record.grpc_opts) return std::unexpected(EngineError::InvalidConfig("grpc_opts is required for grpc"));
    auto grpc = transport::grpc::build_grpc_options(*record.grpc_opts, record.sni, record.common.server);
    if (!grpc) return std::unexpected(EngineError::InvalidConfig("invalid grpc_opts: " + grpc.error()));
    network_layer = transport::grpc::make_grpc_transport(std::move(*grpc));
  } else if (network != "tcp") {
    return std::unexpected(EngineError::InvalidConfig("unsupported trojan network: " + network));
  }

  *tls = utils::client_fingerprint_tls(std::move(*tls), record.client_fingerprint, record.network, name, kLog);

  TrojanOptions options;
  options.set_common(std::move(record.common), record.udp.value_or(false));
  options.password = std::move(record.password);
  options.tls = transport::make_tls_transport(std::move(*tls));
  options.network = std::move(network_layer);
  return std::make_shared<Trojan>(std::move(options));
}

}  // namespace vexo::engine::proxy::trojan
