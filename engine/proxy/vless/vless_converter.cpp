// The converter of "vless" records: encryption, the layers of the shared
// chain (REALITY when "reality-opts" is given, whatever "tls" says; else
// TLS with "tls"; then the network layer), then the handler. Every refusal is an
// invalid-configuration error with the text of its step; the converter
// dispatch logs it.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/chain/layer_chain.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"

namespace vexo::engine::proxy::vless {

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");

using transport::BrowserFingerprint;
using Refusal = std::unexpected<EngineError>;

Refusal refuse(std::string text) { return Refusal(EngineError::InvalidConfig(std::move(text))); }

bool is_blank(std::string_view text) { return encoding::trim_white_space(text).empty(); }

}  // namespace

// An unknown name takes Chrome131 rather than the stock hello: VLESS may run
// over REALITY, which needs a browser-like ClientHello (the chain's rule).
std::optional<BrowserFingerprint> vless_client_fingerprint(const OutboundVless& record) {
  return transport::resolve_client_fingerprint(record.client_fingerprint, transport::UnknownFingerprint::kBrowserHello,
                                               record.common.name, kLog);
}

namespace {

// The parser's refusal, wrapped; the descriptor is quoted without its
// keys.
std::expected<std::optional<encryption::VlessEncryption>, EngineError> read_encryption(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = encryption::parse_vless_encryption(*text);
  if (!parsed) {
    return refuse(
        fmt::format("vless encryption descriptor `{}`: {}", encryption::descriptor_display(*text), parsed.error()));
  }
  return std::move(*parsed);
}

// The configured Host header of a WebSocket layer, when it names one.
std::optional<std::string> ws_host_header(const std::optional<transport::ws::WsOpt>& opts) {
  if (!opts || !opts->headers) return std::nullopt;
  for (const auto& [name, value] : *opts->headers) {
    if (encoding::ascii_iequals(name, "host") && !is_blank(value)) return value;
  }
  return std::nullopt;
}

// The TLS options before ECH and the profile: the server name and the ALPN
// list by network.
std::expected<transport::TlsClientOptions, EngineError> vless_base_tls(const OutboundVless& record) {
  const std::optional<std::string>& network = record.network;
  transport::TlsClientOptions tls;
  if (record.server_name && !is_blank(*record.server_name)) {
    tls.server_name = *record.server_name;
  } else if (auto host = network == "ws" ? ws_host_header(record.ws_opts) : std::nullopt) {
    tls.server_name = *host;
  } else {
    tls.server_name = record.common.server;
  }
  if (!network) {
    // No ALPN extension at all.
  } else if (*network == "tcp" || *network == "http") {
    tls.alpn = std::vector<std::string>{};
  } else if (*network == "ws" || *network == "httpupgrade") {
    tls.alpn = std::vector<std::string>{"http/1.1"};
  } else if (*network == "h2" || *network == "grpc" || *network == "xhttp") {
    tls.alpn = std::vector<std::string>{"h2"};
  } else {
    return refuse("unsupported network: " + *network);
  }
  tls.skip_cert_verify = record.skip_cert_verify.value_or(false);
  return tls;
}

}  // namespace

std::expected<transport::TlsClientOptions, EngineError> vless_tls_options(
    const OutboundVless& record, std::optional<BrowserFingerprint> fingerprint) {
  auto base = vless_base_tls(record);
  if (!base) return base;
  auto tls = transport::chain::finish_tls(std::move(*base), &record.ech_opts, fingerprint, record.network,
                                          record.common.name);
  if (!tls) return refuse(std::move(tls.error()));
  return std::move(*tls);
}

std::expected<std::shared_ptr<Vless>, EngineError> convert_vless_outbound(const OutboundVless& record) {
  const std::string& name = record.common.name;
  if (record.skip_cert_verify.value_or(false)) kLog.warn(fmt::format("skipping TLS cert verification for {}", name));
  auto encryption = read_encryption(record.encryption);
  if (!encryption) return std::unexpected(std::move(encryption.error()));

  transport::chain::ChainKeys keys = transport::chain::chain_keys_of(record);
  if (!record.reality_opts && record.tls.value_or(false)) {
    auto tls = vless_base_tls(record);
    if (!tls) return std::unexpected(std::move(tls.error()));
    keys.tls = std::move(*tls);
  }
  auto layers = transport::chain::build_layers(keys, kLog);
  if (!layers) return refuse(std::move(layers.error()));

  VlessOptions options;
  options.set_common(record.common, record.udp.value_or(true));
  options.uuid = record.uuid;
  options.flow = record.flow;
  options.encryption = std::move(*encryption);
  options.tls_transport = std::move(layers->security);
  options.network_transport = std::move(layers->network);
  return std::make_shared<Vless>(std::move(options));
}

}  // namespace vexo::engine::proxy::vless
