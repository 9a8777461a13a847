#include "base/log/log.hpp"
#include "engine/proxy/transport/chain/layer_chain.hpp"
#include "engine/proxy/transport/tls.hpp"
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

  // Trojan always runs over TLS, over ws or grpc at the most.
  transport::chain::ChainKeys keys = transport::chain::chain_keys_of(record);
  keys.tls = trojan_tls_options(record);
  auto layers = transport::chain::build_layers(
      keys, kLog, {.options_word = "_opts", .unsupported = "unsupported trojan network: "});
  if (!layers) return std::unexpected(EngineError::InvalidConfig(std::move(layers.error())));

  TrojanOptions options;
  options.set_common(std::move(record.common), record.udp.value_or(false));
  options.password = std::move(record.password);
  options.tls = std::move(layers->security);
  options.network = std::move(layers->network);
  return std::make_shared<Trojan>(std::move(options));
}

}  // namespace vexo::engine::proxy::trojan
