#include "core/zavira_url_parser/vmess_link.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/imported_docs.hpp"
#include "base/json/json_strict.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

constexpr log::Logger kLog{"vexo_wg_core::zavira_url_parser::vmess"};
constexpr std::string_view kScheme = "vmess://";

// Compared exactly and with case, so "WS" is refused. Only ws and grpc get an options block in the
// builder.
constexpr std::array<std::string_view, 6> kNetworks = {"tcp", "ws", "grpc", "h2", "http2", "http"};

bool supported_network(std::string_view network) {
  for (auto known : kNetworks) {
    if (network == known) return true;
  }
  return false;
}

// Optional payload texts that are blank count as absent.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
  // Trimming serves the test alone: a text that is not blank comes back with its outer spaces, so
  // " chrome " stays " chrome ".
  if (text && encoding::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The payload form's inputs; none when the text after the scheme is no
// base64 JSON (the URI form is read then). A JSON object that does not read
// as a payload is refused with the reader's message: a URI-form link never
// decodes to one, so falling back would only blame the missing user id for
// what is, say, a fractional port.
std::expected<std::optional<VmessProxyInputs>, records::WgError> payload_inputs(std::string_view link) {
  // The caller must have checked the scheme: substr throws when the link is shorter than the
  // prefix.
  std::string_view payload = link.substr(kScheme.size());
  // The display name after "#" is no part of the base64. Without a "#", find gives npos and the
  // whole text is kept.
  payload = payload.substr(0, payload.find('#'));
  auto json = encoding::lenient_base64_decode(payload);
  if (!json || !encoding::is_valid_utf8(*json)) return std::nullopt;
  auto doc = records::decode_legacy_vmess(*json);
  if (!doc) {
    // This second parse runs only after a failed read. An array or a bare number is valid JSON but
    // no object, so it still goes to the URI reader.
    auto parsed = records::json::parse(*json);
    if (parsed && parsed->is_object()) return std::unexpected(link_refusal("vmess: " + doc.error()));
    return std::nullopt;
  }
  VmessProxyInputs in;
  in.server = std::move(doc->add);
  in.port = doc->port;
  in.user_id = std::move(doc->id);
  in.alter_id = doc->aid;
  in.network = unless_blank(std::move(doc->net)).value_or("tcp");
  in.host = unless_blank(std::move(doc->host));
  in.path = unless_blank(std::move(doc->path));
  // An absent text never equals "tls", and neither does "TLS"; both leave the flag false.
  in.tls = unless_blank(std::move(doc->tls)) == "tls";
  in.server_name = unless_blank(std::move(doc->sni));
  in.fingerprint = unless_blank(std::move(doc->fp));
  return in;
}

std::expected<VmessProxyInputs, records::WgError> uri_inputs(std::string_view link) {
  auto url = read_server_link(link, "vmess", "uuid/id");
  if (!url) return std::unexpected(std::move(url).error());

  QueryPairs params = query_pairs(*url);
  VmessProxyInputs in;
  in.network = take_param(params, "type").value_or("tcp");
  in.tls = take_param(params, "security") == "tls";
  in.server_name = take_param(params, "sni");
  auto path = take_param(params, "path");
  in.host = take_param(params, "host");
  auto service_name = take_param(params, "serviceName");
  in.allow_insecure = parse_bool_flag(params);
  in.fingerprint = take_param(params, "fp");
  auto ech = take_param(params, "ech");
  // For grpc the service name wins: `path=other&serviceName=svc` gives "svc". Other transports
  // take the path and drop serviceName.
  in.path = in.network == "grpc" && service_name ? std::move(service_name) : std::move(path);

  // A bad ECH value is refused here, before the builder looks at the transport, so a link with
  // both faults reports the ECH one.
  auto opts = ech_param_to_opts(ech);
  if (!opts) return std::unexpected(std::move(opts).error());
  in.ech_opts = std::move(*opts);

  // These dereferences rely on read_server_link having refused a link without a host or port.
  // alter_id is not read from a URI and stays 0.
  in.server = *std::move(url->host);
  in.port = *url->port;
  in.user_id = std::move(url->username);
  return in;
}

}  // namespace

std::expected<YamlValue, records::WgError> build_vmess_mapping(VmessProxyInputs in) {
  if (!supported_network(in.network)) {
    return std::unexpected(link_refusal(fmt::format(
        "vmess: transport `{}` is not supported by brennor v0.10.0 (supported: tcp / ws / grpc / h2). For xhttp / "
        "httpupgrade / splithttp use a different VPN client until brennor gains support.",
        in.network)));
  }
  MappingBuilder proxy;
  proxy.text("name", "PROXY")
      .text("type", "vmess")
      .text("server", std::move(in.server))
      .number("port", in.port)
      .text("uuid", std::move(in.user_id))
      .number("alterId", in.alter_id)
      .text("cipher", "auto")
      .boolean("udp", true);
  if (in.ech_opts && !in.tls) {
    return std::unexpected(link_refusal(
        "vmess: `ech=` needs `security=tls` — ECH encrypts the TLS ClientHello, and this link asks for no TLS at "
        "all"));
  }
  // A blank fingerprint becomes empty here and then counts as absent in both branches, so it
  // causes no warning either.
  std::string fingerprint(in.fingerprint ? encoding::trim_white_space(*in.fingerprint) : std::string_view());
  if (in.tls) {
    proxy.boolean("tls", true);
    // Written only when true and only under TLS; otherwise the key is left out rather than set to
    // false.
    if (in.allow_insecure) proxy.boolean("skip-cert-verify", true);
    if (!fingerprint.empty()) proxy.text("client-fingerprint", std::move(fingerprint));
    proxy.value_if("ech-opts", std::move(in.ech_opts));
  } else if (!fingerprint.empty()) {
    kLog.warn("vmess: ignoring `fp=` — the link asks for no TLS, so there is no ClientHello to shape");
  }
  // The network is copied, not moved, because the comparisons below still read it. The server name
  // is written without TLS too.
  proxy.text("network", in.network).text_if("servername", std::move(in.server_name));
  if (in.network == "ws") {
    proxy.value("ws-opts", ws_opts(std::move(in.path), std::move(in.host)));
  } else if (in.network == "grpc") {
    proxy.value("grpc-opts", grpc_opts(std::move(in.path)));
  }
  return std::move(proxy).build();
}

std::expected<std::string, records::WgError> build_vmess_proxy(VmessProxyInputs inputs) {
  auto proxy = build_vmess_mapping(std::move(inputs));
  if (!proxy) return std::unexpected(std::move(proxy).error());
  return single_proxy_config(*std::move(proxy));
}

std::expected<VmessProxyInputs, records::WgError> vmess_link_inputs(std::string_view link) {
  if (!link.starts_with(kScheme)) return std::unexpected(link_refusal("vmess: bad scheme"));
  auto payload = payload_inputs(link);
  if (!payload) return std::unexpected(std::move(payload).error());
  // The outer star opens the optional, the inner one the expected.
  if (*payload) return **std::move(payload);
  return uri_inputs(link);
}

std::expected<YamlValue, records::WgError> vmess_proxy_mapping(std::string_view link) {
  auto inputs = vmess_link_inputs(link);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  return build_vmess_mapping(*std::move(inputs));
}

std::expected<std::string, records::WgError> parse_vmess_link(std::string_view link) {
  auto inputs = vmess_link_inputs(link);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  return build_vmess_proxy(*std::move(inputs));
}

}  // namespace vexo::core::zavira_url_parser
