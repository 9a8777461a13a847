#include "engine/proxy/transport/chain/layer_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "engine/proxy/transport/grpc/grpc_transport.hpp"
#include "engine/proxy/transport/h2/h2_transport.hpp"
#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"
#include "engine/proxy/transport/reality/reality_transport.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/proxy/transport/ws/ws_transport.hpp"
#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"
#include "engine/tls/ech.hpp"

namespace vexo::engine::proxy::transport::chain {

namespace {

using Refusal = std::unexpected<std::string>;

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

constexpr std::size_t kPqVerifyKeyBytes = 1952;

std::expected<StreamTransportPtr, std::string> reality_layer(const ChainKeys& keys,
                                                             std::optional<BrowserFingerprint> fingerprint,
                                                             const log::Logger& log) {
  const std::string name(keys.proxy_name);
  const RealityOpt& reality = **keys.reality;
  if (keys.ech && *keys.ech && (*keys.ech)->enable && (*keys.ech)->config) {
    const EchOpts& opts = **keys.ech;
    auto ech = tls::resolve_ech_option(tls::EchOptions{opts.enable, opts.config}, name);
    if (!ech) return Refusal("ech config: " + ech.error());
    if (std::holds_alternative<tls::EchConfigList>(*ech)) {
      return Refusal(name +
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
    return Refusal("reality public-key base64: " + base64_failure(public_key, encoding::Base64Alphabet::UrlSafe));
  }
  if (key->size() != public_key_bytes.size()) return Refusal("reality public-key must decode to 32 bytes");
  std::copy(key->begin(), key->end(), public_key_bytes.begin());
  auto short_id = encoding::hex_decode(reality.short_id);
  if (!short_id) return Refusal("reality short-id hex: " + hex_failure(reality.short_id));
  std::string server_name = keys.server_name.value_or(std::string(keys.server));
  std::optional<std::vector<std::uint8_t>> pq_verify_key;
  if (reality.pq_verify_key) {
    const std::string_view text = encoding::trim_white_space(*reality.pq_verify_key);
    if (text.empty()) return Refusal("reality pq_verify_key is empty");
    std::string_view unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    using encoding::Base64Alphabet;
    using encoding::Base64Padding;
    auto decoded = encoding::base64_decode(unpadded, Base64Alphabet::Standard, Base64Padding::Optional);
    if (!decoded) decoded = encoding::base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
    if (!decoded) decoded = encoding::base64_decode(unpadded, Base64Alphabet::UrlSafe, Base64Padding::Optional);
    if (!decoded) decoded = encoding::base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Required);
    if (!decoded) {
      return Refusal("reality pq_verify_key is not valid base64: " +
                     base64_failure(unpadded, Base64Alphabet::Standard));
    }
    if (decoded->size() != kPqVerifyKeyBytes) {
      return Refusal(fmt::format("reality pq_verify_key has wrong size: expected {} bytes (FIPS-204 ML-DSA-65), got {}",
                                 kPqVerifyKeyBytes, decoded->size()));
    }
    pq_verify_key = std::move(*decoded);
  }
  if (reality.spider_x) {
    log.warn(
        fmt::format("{}: the REALITY `spider-x` value (the spx field of share links) is parsed but not applied: "
                    "this build has no script engine to run it, so it is ignored",
                    name));
  }
  auto options = build_reality_options(std::move(server_name), public_key_bytes, std::move(*short_id),
                                       std::move(pq_verify_key));
  return make_reality_transport(set_reality_fingerprint(options, fingerprint));
}

std::expected<StreamTransportPtr, std::string> network_layer(const ChainKeys& keys, const Wording& wording) {
  const std::string server(keys.server);
  const std::string network = keys.network.value_or("tcp");
  const auto invalid = [&](std::string_view layer, std::string_view why) {
    return Refusal(fmt::format("invalid {}{}: {}", layer, wording.options_word, why));
  };
  if (network == "tcp") return nullptr;
  if (network == "ws" && keys.ws) {
    if (!*keys.ws) return Refusal("ws_opts is required for ws");
    ws::WebSocketOptions options = ws::build_ws_options(**keys.ws, server, keys.port);
    // Headers from links and subscriptions are checked here, not at the first connect.
    if (auto request = ws::build_upgrade_request(options); !request) return invalid("ws", request.error().message());
    return ws::make_ws_transport(std::move(options));
  }
  if (network == "h2" && keys.h2) {
    if (!*keys.h2) return Refusal("h2_opts is required for h2");
    auto options = h2::build_h2_options(**keys.h2, keys.server_name.value_or(server));
    if (!options) return invalid("h2", options.error());
    return h2::make_h2_transport(std::move(*options));
  }
  if (network == "grpc" && keys.grpc) {
    if (!*keys.grpc) return Refusal("grpc_opts is required for grpc");
    auto options = grpc::build_grpc_options(**keys.grpc, keys.server_name, server);
    if (!options) return invalid("grpc", options.error());
    return grpc::make_grpc_transport(std::move(*options));
  }
  if (network == "httpupgrade" && keys.httpupgrade) {
    auto options = httpupgrade::build_http_upgrade_options(keys.httpupgrade->value_or(httpupgrade::HttpUpgradeOpt{}),
                                                           server, keys.port);
    // As for ws: a text that cannot go into the request is refused now.
    if (auto request = httpupgrade::build_http_upgrade_request(options); !request) {
      return invalid("httpupgrade", request.error().message());
    }
    return httpupgrade::make_http_upgrade_transport(std::move(options));
  }
  if (network == "xhttp" && keys.xhttp) {
    auto options = xhttp::build_xhttp_options(keys.xhttp->value_or(xhttp::XhttpOpt{}));
    if (!options) return Refusal(std::move(options.error()));
    return xhttp::make_xhttp_transport(std::move(*options));
  }
  return Refusal(fmt::format("{}{}", wording.unsupported, network));
}

}  // namespace

UnknownFingerprint unknown_fingerprint_rule(const ChainKeys& keys) {
  return keys.reality ? UnknownFingerprint::kBrowserHello : UnknownFingerprint::kStockHello;
}

std::expected<TlsClientOptions, std::string> finish_tls(TlsClientOptions tls, const std::optional<EchOpts>* ech,
                                                        std::optional<BrowserFingerprint> fingerprint,
                                                        const std::optional<std::string>& network,
                                                        std::string_view proxy_name) {
  auto with_ech = apply_ech_options(std::move(tls), ech ? *ech : std::optional<EchOpts>{}, proxy_name);
  if (!with_ech) return Refusal("ech config: " + with_ech.error());
  if (!fingerprint) return std::move(*with_ech);
  const std::optional<std::string_view> net = network ? std::optional<std::string_view>(*network) : std::nullopt;
  return set_client_fingerprint(std::move(*with_ech), fingerprint, fingerprint_alpn(net));
}

std::expected<Layers, std::string> build_layers(const ChainKeys& keys, const log::Logger& log, const Wording& wording) {
  const bool reality = keys.reality && *keys.reality;
  Layers layers;
  if (reality || keys.tls) {
    const auto fingerprint = resolve_client_fingerprint(keys.client_fingerprint, unknown_fingerprint_rule(keys),
                                                        keys.proxy_name, log);
    if (reality) {
      auto layer = reality_layer(keys, fingerprint, log);
      if (!layer) return Refusal(std::move(layer.error()));
      layers.security = std::move(*layer);
    } else {
      auto tls = finish_tls(*keys.tls, keys.ech, fingerprint, keys.network, keys.proxy_name);
      if (!tls) return Refusal(std::move(tls.error()));
      layers.security = make_tls_transport(std::move(*tls));
    }
  }
  auto network = network_layer(keys, wording);
  if (!network) return Refusal(std::move(network.error()));
  layers.network = std::move(*network);
  return layers;
}

}  // namespace vexo::engine::proxy::transport::chain
