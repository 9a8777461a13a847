/*
 * Turns a trojan share link into an engine proxy mapping and, on request, into a full
 * configuration text. The link is read and checked first, then the query parameters are taken out
 * one by one, and last the mapping is built in a fixed key order. A failure in reading the link or
 * converting its ECH value ends the work early with that error.
 */
#include "core/zavira_url_parser/trojan_link.hpp"

#include <utility>

#include "base/encoding/text.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"

namespace vexo::core::zavira_url_parser {

namespace {

// The user name of a link is percent-encoded wherever the password holds a
// character a URL cannot carry ("@", ":", "/", a space); the server wants
// the password itself. A name that does not decode to UTF-8 is kept as
// written.
std::string link_password(const std::string& username) {
  auto decoded = percent_decode_utf8(username);
  return decoded ? *std::move(decoded) : username;
}

}  // namespace

std::expected<YamlValue, records::WgError> trojan_proxy_mapping(std::string_view link) {
  // Host and port are dereferenced below without a further check, so this call has to refuse links
  // that lack them.
  auto url = read_server_link(link, "trojan", "password");
  if (!url) return std::unexpected(std::move(url).error());

  QueryPairs params = query_pairs(*url);
  const std::string network = take_param(params, "type").value_or("tcp");
  auto sni = take_param(params, "sni");
  auto path = take_param(params, "path");
  // The path is decoded once more after the query was read: "%252Fws" in the link becomes "%2Fws"
  // and here "/ws".
  if (path) path = percent_decode(*path);
  auto host = take_param(params, "host");
  const bool allow_insecure = parse_bool_flag(params);
  auto service_name = take_param(params, "serviceName");
  auto fp = take_param(params, "fp");
  auto ech = take_param(params, "ech");

  auto ech_opts = ech_param_to_opts(ech);
  if (!ech_opts) return std::unexpected(std::move(ech_opts).error());

  // An absent and a blank fingerprint both end as an empty string, which leaves the key out below.
  std::string fingerprint(fp ? encoding::trim_white_space(*fp) : std::string_view());
  MappingBuilder proxy;
  proxy.text("name", "PROXY")
      .text("type", "trojan")
      .text("server", *std::move(url->host))
      .number("port", *url->port)
      .text("password", link_password(url->username))
      .boolean("udp", true)
      .text_if("sni", std::move(sni));
  if (allow_insecure) proxy.boolean("skip-cert-verify", true);
  if (!fingerprint.empty()) proxy.text("client-fingerprint", std::move(fingerprint));
  proxy.value_if("ech-opts", *std::move(ech_opts)).text("network", network);
  // Other networks, such as "tcp" or "kcp", get no options, and a path or host given with them is
  // dropped.
  if (network == "ws") {
    proxy.value("ws-opts", ws_opts(std::move(path), std::move(host)));
  } else if (network == "grpc") {
    proxy.value("grpc-opts", grpc_opts(std::move(service_name)));
  }
  return std::move(proxy).build();
}

std::expected<std::string, records::WgError> parse_trojan_link(std::string_view link) {
  return single_proxy_config(trojan_proxy_mapping(link));
}

}  // namespace vexo::core::zavira_url_parser
