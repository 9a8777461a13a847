#include "core/zavira_url_parser/vless_link.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "base/json/json_strict.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

constexpr log::Logger kLog{"vexo_wg_core::zavira_url_parser::vless"};

constexpr std::array<std::string_view, 8> kNetworks = {"tcp",  "ws",    "grpc",  "h2",
                                                       "http", "http2", "xhttp", "httpupgrade"};

bool supported_network(std::string_view network) {
  for (auto known : kNetworks) {
    if (network == known) return true;
  }
  return false;
}

// The padding keys of an xhttp "extra" object that the server side reads
// as texts: a number there is rewritten as the same number in a string.
constexpr std::array<std::string_view, 3> kExtraTextKeys = {"xPaddingBytes", "scMaxEachPostBytes",
                                                            "scStreamUpServerSecs"};

// One reading of an "extra" text as JSON: none when it is not JSON.
std::optional<std::string> read_extra(std::string_view text) {
  records::json::ParseOptions options;
  options.is_map = [](records::json::Path) { return true; };  // a repeated member keeps its last value
  auto doc = records::json::parse(text, options);
  if (!doc) return std::nullopt;
  if (!doc->is_object()) return std::string(text);
  bool changed = false;
  for (auto key : kExtraTextKeys) {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_number()) {
      *it = it->dump();
      changed = true;
    }
  }
  return changed ? doc->dump() : std::string(text);
}

// The "extra" parameter of an xhttp link. Links often carry the JSON
// form-encoded ("+" for a space), which the plain query decoding keeps, so
// a failed reading is tried again on the raw piece decoded that way.
std::string xhttp_extra(const std::string& param, const std::optional<std::string>& raw_query) {
  if (auto read = read_extra(param)) return *std::move(read);
  if (raw_query) {
    std::string_view rest = *raw_query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (!piece.starts_with("extra=")) continue;
      std::string spaced(piece.substr(6));
      for (char& c : spaced) {
        if (c == '+') c = ' ';
      }
      if (auto read = read_extra(percent_decode_bytes(spaced))) return *std::move(read);
      break;
    }
  }
  return param;
}

}  // namespace

std::expected<YamlValue, records::WgError> vless_proxy_mapping(std::string_view link) {
  auto url = read_server_link(link, "vless", "uuid");
  if (!url) return std::unexpected(std::move(url).error());

  static constexpr std::array<std::string_view, 1> kKeepBlank = {"fp"};
  QueryPairs params = query_pairs(*url, kKeepBlank);

  std::string network = take_param(params, "type").value_or("tcp");
  if (network == "splithttp") network = "xhttp";
  if (!supported_network(network)) {
    return std::unexpected(link_refusal(
        fmt::format("vless: transport `{}` is not supported by tarnwick (supported: tcp / ws / grpc / h2 / xhttp / "
                    "httpupgrade). For mekya use a different VPN client.",
                    network)));
  }

  const std::string security = take_param(params, "security").value_or("none");
  const bool reality = security == "reality";
  const bool allow_insecure = parse_bool_flag(params);
  auto sni = take_param(params, "sni");
  auto flow = take_param(params, "flow");
  auto fp = take_param(params, "fp");
  auto path = take_param(params, "path");
  if (path) path = percent_decode(*path);
  auto host = take_param(params, "host");
  auto service_name = take_param(params, "serviceName");
  auto pbk = take_param(params, "pbk");
  auto sid = take_param(params, "sid");
  auto spx = take_param(params, "spx");
  if (spx) spx = percent_decode(*spx);
  auto pqv = take_param(params, "pqv");
  auto ech = take_param(params, "ech");
  auto encryption = take_param(params, "encryption");
  auto mode = take_param(params, "mode");
  std::optional<std::string> padding;
  for (auto name : {"x_padding_bytes", "x-padding-bytes", "xPaddingBytes"}) {
    if ((padding = take_param(params, name))) break;
  }
  auto extra = take_param(params, "extra");

  std::optional<std::string> fingerprint;
  if (!fp) {
    if (reality) fingerprint = "chrome";
  } else if (encoding::trim_white_space(*fp).empty()) {
    fingerprint = "chrome";
  } else {
    fingerprint = std::move(fp);
  }

  std::optional<YamlValue> ech_opts;
  auto opts = ech_param_to_opts(ech);
  if (reality) {
    if (!opts || *opts) {
      kLog.warn(
          "vless: dropping `ech=` — REALITY already conceals the SNI, and the core cannot seal an ECH offer over "
          "REALITY's session_id");
    }
  } else {
    if (!opts) return std::unexpected(std::move(opts).error());
    ech_opts = std::move(*opts);
  }

  MappingBuilder proxy;
  proxy.text("name", "PROXY")
      .text("type", "vless")
      .text("server", *url->host)
      .number("port", *url->port)
      .text("uuid", url->username)
      .boolean("udp", true);
  if (security == "tls" || reality) proxy.boolean("tls", true);
  if (security == "tls" && allow_insecure) proxy.boolean("skip-cert-verify", true);
  proxy.text_if("flow", std::move(flow))
      .text("network", network)
      .text_if("servername", std::move(sni))
      .text_if("client-fingerprint", std::move(fingerprint))
      .text_if("encryption", std::move(encryption));

  if (reality) {
    if (!pbk) return std::unexpected(link_refusal("vless: REALITY link has no `pbk` (the server's public key)"));
    MappingBuilder opts_map;
    opts_map.text("public-key", *std::move(pbk))
        .text("short-id", std::move(sid).value_or(""))
        .text_if("spider-x", std::move(spx))
        .text_if("pq-verify-key", std::move(pqv));
    proxy.value("reality-opts", std::move(opts_map).build());
  } else {
    proxy.value_if("ech-opts", std::move(ech_opts));
  }

  if (network == "ws") {
    proxy.value("ws-opts", ws_opts(std::move(path), std::move(host)));
  } else if (network == "grpc") {
    proxy.value("grpc-opts", grpc_opts(std::move(service_name)));
  } else if (network == "xhttp") {
    MappingBuilder xhttp;
    xhttp.text_if("mode", std::move(mode))
        .text_if("path", std::move(path))
        .text_if("host", std::move(host))
        .text_if("x-padding-bytes", std::move(padding));
    if (extra) xhttp.text("extra", xhttp_extra(*extra, url->query));
    proxy.value("xhttp-opts", std::move(xhttp).build());
  } else if (network == "httpupgrade") {
    proxy.value("httpupgrade-opts",
                MappingBuilder().text_if("path", std::move(path)).text_if("host", std::move(host)).build());
  }
  return std::move(proxy).build();
}

std::expected<std::string, records::WgError> parse_vless_link(std::string_view link) {
  return single_proxy_config(vless_proxy_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
