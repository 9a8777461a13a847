// The converter of "vless" records: fingerprint, encryption, the security
// layer (REALITY when "reality-opts" is given, whatever "tls" says; else
// TLS with "tls"), the network layer, then the handler. Every refusal is an
// invalid-configuration error with the text of its step; the converter
// dispatch logs it.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/encoding/base64.hpp"
#include "core/encoding/hex.hpp"
#include "core/encoding/text.hpp"
#include "core/log/log.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/grpc/grpc_transport.hpp"
#include "engine/proxy/transport/h2/h2_transport.hpp"
#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"
#include "engine/proxy/transport/reality/reality_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/proxy/transport/ws/ws_transport.hpp"
#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/tls/ech.hpp"

namespace vexo::engine::proxy::vless {

namespace {

constexpr log::Logger kLog("vexo_wg_core::vless");

using transport::BrowserFingerprint;
using transport::StreamTransportPtr;
using Refusal = std::unexpected<EngineError>;

Refusal refuse(std::string text) { return Refusal(EngineError::InvalidConfig(std::move(text))); }

bool is_blank(std::string_view text) { return encoding::trim_white_space(text).empty(); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Why `text` is not Base64 of `alphabet` without padding, without quoting
// it: the offset of the first character outside the alphabet, else its
// length.
std::string base64_failure(std::string_view text, encoding::Base64Alphabet alphabet) {
  const bool url = alphabet == encoding::Base64Alphabet::UrlSafe;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = is_ascii_alnum(c) || c == (url ? '-' : '+') || c == (url ? '_' : '/');
    if (!ok) return fmt::format("invalid character at offset {}", i);
  }
  if (text.size() % 4 == 1) return "invalid length";
  return "invalid trailing bits";
}

std::string hex_failure(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (encoding::hex_digit_value(text[i]) < 0) return fmt::format("invalid character at offset {}", i);
  }
  return "odd number of digits";
}

}  // namespace

// An unknown name takes Chrome131 rather than the stock hello: REALITY
// needs a browser-like ClientHello and its servers refuse the stock one
// (IllegalParameter).
std::optional<BrowserFingerprint> vless_client_fingerprint(const OutboundVless& record) {
  if (!record.client_fingerprint) return std::nullopt;
  const std::string& name = record.common.name;
  if (auto known = transport::utls_fingerprint_name(*record.client_fingerprint)) {
    kLog.debug("client-fingerprint `{}` parsed as {} for proxy {}; wired into the TLS client options",
               *record.client_fingerprint, transport::fingerprint_display_name(*known), name);
    return known;
  }
  kLog.warn(fmt::format(
      "client-fingerprint `{}` for proxy {} is not implemented; using Chrome131 instead of the TLS library's default "
      "ClientHello, since REALITY needs a browser-like ClientHello and refuses the default one with IllegalParameter",
      *record.client_fingerprint, name));
  return BrowserFingerprint::Chrome131;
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

constexpr std::size_t kPqVerifyKeyBytes = 1952;

std::expected<StreamTransportPtr, EngineError> reality_layer(const OutboundVless& record,
                                                             std::optional<BrowserFingerprint> fingerprint) {
  const std::string& name = record.common.name;
  const transport::RealityOpt& reality = *record.reality_opts;
  if (record.ech_opts && record.ech_opts->enable && record.ech_opts->config) {
    auto ech = tls::resolve_ech_option(tls::EchOptions{record.ech_opts->enable, record.ech_opts->config}, name);
    if (!ech) return refuse("ech config: " + ech.error());
    if (std::holds_alternative<tls::EchConfigList>(*ech)) {
      return refuse(name +
                    ": `reality-opts` cannot be combined with a real `ech-opts.config`: REALITY authenticates by "
                    "writing an AEAD tag over the finished ClientHello into its session_id, while ECH seals the inner "
                    "hello with that same session_id as AAD — neither can be computed first. Drop `ech-opts.config` "
                    "(REALITY already hides the real SNI behind the `servername` it borrows), or drop `reality-opts` "
                    "and use plain TLS with ECH.");
    }
  }
  std::array<std::uint8_t, 32> public_key_bytes{};
  const std::string& public_key = reality.public_key;
  std::optional<std::vector<std::uint8_t>> key;
  if (public_key.find('=') == std::string::npos) {
    key = encoding::base64_decode(public_key, encoding::Base64Alphabet::UrlSafe, encoding::Base64Padding::Optional);
  }
  if (!key) {
    return refuse("reality public-key base64: " + base64_failure(public_key, encoding::Base64Alphabet::UrlSafe));
  }
  if (key->size() != public_key_bytes.size()) return refuse("reality public-key must decode to 32 bytes");
  std::copy(key->begin(), key->end(), public_key_bytes.begin());
  auto short_id = encoding::hex_decode(reality.short_id);
  if (!short_id) return refuse("reality short-id hex: " + hex_failure(reality.short_id));
  std::string server_name = record.server_name.value_or(record.common.server);
  std::optional<std::vector<std::uint8_t>> pq_verify_key;
  if (reality.pq_verify_key) {
    const std::string_view text = encoding::trim_white_space(*reality.pq_verify_key);
    if (text.empty()) return refuse("reality pq_verify_key is empty");
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    using encoding::Base64Alphabet;
    using encoding::Base64Padding;
    auto decoded = encoding::base64_decode(unpadded, Base64Alphabet::Standard, Base64Padding::Optional);
    if (!decoded) decoded = encoding::base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
    if (!decoded) decoded = encoding::base64_decode(unpadded, Base64Alphabet::UrlSafe, Base64Padding::Optional);
    if (!decoded) decoded = encoding::base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Required);
    if (!decoded) {
      return refuse("reality pq_verify_key is not valid base64: " + base64_failure(unpadded, Base64Alphabet::Standard));
    }
    if (decoded->size() != kPqVerifyKeyBytes) {
      return refuse(fmt::format("reality pq_verify_key has wrong size: expected {} bytes (FIPS-204 ML-DSA-65), got {}",
                                kPqVerifyKeyBytes, decoded->size()));
    }
    pq_verify_key = std::move(*decoded);
  }
  if (reality.spider_x) {
    kLog.warn(fmt::format("{}: the REALITY `spider-x` value (the spx field of share links) is parsed but not applied: "
                          "this build has no script engine to run it, so it is ignored",
                          name));
  }
  auto options = transport::build_reality_options(std::move(server_name), public_key_bytes, std::move(*short_id),
                                                  std::move(pq_verify_key));
  return transport::make_reality_transport(transport::set_reality_fingerprint(options, fingerprint));
}

// The configured Host header of a WebSocket layer, when it names one.
std::optional<std::string> ws_host_header(const std::optional<transport::ws::WsOpt>& opts) {
  if (!opts || !opts->headers) return std::nullopt;
  for (const auto& [name, value] : *opts->headers) {
    if (encoding::ascii_iequals(name, "host") && !is_blank(value)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<transport::TlsClientOptions, EngineError> vless_tls_options(
    const OutboundVless& record, std::optional<BrowserFingerprint> fingerprint) {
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
  auto ech = transport::apply_ech_options(std::move(tls), record.ech_opts, record.common.name);
  if (!ech) return refuse("ech config: " + ech.error());
  tls = std::move(*ech);
  if (fingerprint) {
    const std::optional<std::string_view> net = network ? std::optional<std::string_view>(*network) : std::nullopt;
    tls = transport::set_client_fingerprint(std::move(tls), fingerprint, transport::fingerprint_alpn(net));
  }
  return tls;
}

namespace {

std::expected<StreamTransportPtr, EngineError> network_layer(const OutboundVless& record) {
  const std::string& server = record.common.server;
  const std::string network = record.network.value_or("tcp");
  if (network == "tcp") return nullptr;
  if (network == "ws") {
    if (!record.ws_opts) return refuse("ws_opts is required for ws");
    transport::ws::WebSocketOptions ws = transport::ws::build_ws_options(*record.ws_opts, server, record.common.port);
    // Headers from links and subscriptions are checked here, not at the first connect.
    if (auto request = transport::ws::build_upgrade_request(ws); !request) {
      return refuse("invalid ws options: " + request.error().message());
    }
    return transport::ws::make_ws_transport(std::move(ws));
  }
  if (network == "h2") {
    if (!record.h2_opts) return refuse("h2_opts is required for h2");
    auto h2 = transport::h2::build_h2_options(*record.h2_opts, record.server_name.value_or(server));
    if (!h2) return refuse("invalid h2 options: " + h2.error());
    return transport::h2::make_h2_transport(std::move(*h2));
  }
  if (network == "grpc") {
    if (!record.grpc_opts) return refuse("grpc_opts is required for grpc");
    auto grpc = transport::grpc::build_grpc_options(*record.grpc_opts, record.server_name, server);
    if (!grpc) return refuse("invalid grpc options: " + grpc.error());
    return transport::grpc::make_grpc_transport(std::move(*grpc));
  }
  if (network == "httpupgrade") {
    auto options = transport::httpupgrade::build_http_upgrade_options(
        record.httpupgrade_opts.value_or(transport::httpupgrade::HttpUpgradeOpt{}), server, record.common.port);
    // As for ws: a text that cannot go into the request is refused now.
    if (auto request = transport::httpupgrade::build_http_upgrade_request(options); !request) {
      return refuse("invalid httpupgrade options: " + request.error().message());
    }
    return transport::httpupgrade::make_http_upgrade_transport(std::move(options));
  }
  if (network == "xhttp") {
    auto xhttp = transport::xhttp::build_xhttp_options(record.xhttp_opts.value_or(transport::xhttp::XhttpOpt{}));
    if (!xhttp) return refuse(std::move(xhttp.error()));
    return transport::xhttp::make_xhttp_transport(std::move(*xhttp));
  }
  return refuse("unsupported network: " + network);
}

}  // namespace

std::expected<std::shared_ptr<Vless>, EngineError> convert_vless_outbound(const OutboundVless& record) {
  const std::string& name = record.common.name;
  if (record.skip_cert_verify.value_or(false)) kLog.warn(fmt::format("skipping TLS cert verification for {}", name));
  const std::optional<BrowserFingerprint> fingerprint = vless_client_fingerprint(record);
  auto encryption = read_encryption(record.encryption);
  if (!encryption) return std::unexpected(std::move(encryption.error()));

  StreamTransportPtr security;
  if (record.reality_opts) {
    auto layer = reality_layer(record, fingerprint);
    if (!layer) return std::unexpected(std::move(layer.error()));
    security = std::move(*layer);
  } else if (record.tls.value_or(false)) {
    auto tls = vless_tls_options(record, fingerprint);
    if (!tls) return std::unexpected(std::move(tls.error()));
    security = transport::make_tls_transport(std::move(*tls));
  }
  auto network = network_layer(record);
  if (!network) return std::unexpected(std::move(network.error()));

  VlessOptions options;
  options.set_common(record.common, record.udp.value_or(true));
  options.uuid = record.uuid;
  options.flow = record.flow;
  options.encryption = std::move(*encryption);
  options.tls_transport = std::move(security);
  options.network_transport = std::move(*network);
  return std::make_shared<Vless>(std::move(options));
}

}  // namespace vexo::engine::proxy::vless
