#include "core/subscription/json_reader.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "core/records/preset_selection.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/subscription/json_links.hpp"

namespace vexo::core::subscription {
namespace {

const Json* member(const Json& object, std::string_view key) { return json_at(object, {key}); }

std::optional<std::string> text_of(const Json& object, std::string_view key) { return json_text_at(object, {key}); }

// "sni" and "fp" of every sing-box outbound, the fingerprint as written.
void push_server_name(const Json& outbound, LinkQuery& query) {
  push_if_present(query, "sni", json_text_at(outbound, {"tls", "server_name"}));
  push_if_present(query, "fp", json_text_at(outbound, {"tls", "utls", "fingerprint"}));
}

void push_alpn(const Json& outbound, LinkQuery& query) {
  const Json* alpn = json_at(outbound, {"tls", "alpn"});
  if (alpn == nullptr || !alpn->is_array()) return;
  std::vector<std::string> names;
  for (const Json& item : *alpn) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  if (!names.empty()) push_pair(query, "alpn", fmt::format("{}", fmt::join(names, ",")));
}

void push_unsigned(LinkQuery& query, std::string_view name, const Json* value) {
  if (const auto number = json_unsigned(value)) push_pair(query, name, std::to_string(*number));
}

// "1" or "0" for a boolean "tls"."insecure", nothing otherwise.
void push_insecure_flag(const Json& outbound, std::string_view name, LinkQuery& query) {
  const Json* flag = json_at(outbound, {"tls", "insecure"});
  if (flag != nullptr && flag->is_boolean()) push_pair(query, name, flag->get<bool>() ? "1" : "0");
}

std::string server_link(std::string_view scheme, std::string_view user, const ServerPort& at, const LinkQuery& query,
                        std::string_view name, bool query_always) {
  std::string out = fmt::format("{}://{}@{}:{}", scheme, user, at.server, at.port);
  if (query_always || !query.empty()) {
    out += '?';
    out += query_text(query);
  }
  out += '#';
  out += percent_encode_all(name);
  return out;
}

std::expected<std::string, std::string> singbox_vless(const Json& outbound, const ServerPort& at,
                                                      std::string_view name) {
  const auto uuid = text_of(outbound, "uuid");
  if (!uuid) return std::unexpected(std::string("sing-box vless: missing uuid"));
  const std::string network = singbox_network(outbound);
  const std::string security = singbox_security(outbound);
  LinkQuery query;
  push_pair(query, "type", network);
  push_pair(query, "security", security);
  push_if_present(query, "flow", text_of(outbound, "flow"));
  push_server_name(outbound, query);
  if (security == "reality") {
    push_if_present(query, "pbk", json_text_at(outbound, {"tls", "reality", "public_key"}));
    push_if_present(query, "sid", json_text_at(outbound, {"tls", "reality", "short_id"}));
  } else if (security == "tls") {
    singbox_allow_insecure_param(outbound, query);
  }
  singbox_transport_params(outbound, network, query);
  return server_link("vless", *uuid, at, query, name, true);
}

std::expected<std::string, std::string> singbox_vmess(const Json& outbound, const ServerPort& at,
                                                      std::string_view name) {
  const auto uuid = text_of(outbound, "uuid");
  if (!uuid) return std::unexpected(std::string("sing-box vmess: missing uuid"));
  const std::string network = singbox_network(outbound);
  const std::string security = singbox_security(outbound);
  if (security == "reality") return std::unexpected(std::string("sing-box vmess: REALITY is not supported for vmess"));
  LinkQuery query;
  push_pair(query, "type", network);
  if (security != "none") {
    push_pair(query, "security", "tls");
    push_server_name(outbound, query);
    push_if_present(query, "ech", singbox_ech_param(outbound));
    singbox_allow_insecure_param(outbound, query);
  }
  singbox_transport_params(outbound, network, query);
  return server_link("vmess", *uuid, at, query, name, true);
}

std::expected<std::string, std::string> singbox_trojan(const Json& outbound, const ServerPort& at,
                                                       std::string_view name) {
  const auto password = text_of(outbound, "password");
  if (!password) return std::unexpected(std::string("sing-box trojan: missing password"));
  if (!is_url_unreserved(*password)) {
    return std::unexpected(std::string("sing-box trojan: password has URL-unsafe characters; cannot reconstruct URI"));
  }
  const std::string network = singbox_network(outbound);
  LinkQuery query;
  push_pair(query, "type", network);
  push_server_name(outbound, query);
  push_if_present(query, "ech", singbox_ech_param(outbound));
  singbox_allow_insecure_param(outbound, query);
  singbox_transport_params(outbound, network, query);
  return server_link("trojan", *password, at, query, name, true);
}

std::expected<std::string, std::string> singbox_shadowsocks(const Json& outbound, const ServerPort& at,
                                                            std::string_view name) {
  const auto method = text_of(outbound, "method");
  if (!method) return std::unexpected(std::string("sing-box ss: missing method"));
  const auto password = text_of(outbound, "password");
  if (!password) return std::unexpected(std::string("sing-box ss: missing password"));
  const std::string plain = *method + ":" + *password;
  const std::string user = encoding::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), encoding::Base64Alphabet::UrlSafe,
      /*pad=*/false);
  return fmt::format("ss://{}@{}:{}#{}", user, at.server, at.port, percent_encode_all(name));
}

std::expected<std::string, std::string> singbox_hysteria2(const Json& outbound, const ServerPort& at,
                                                          std::string_view name) {
  const auto password = text_of(outbound, "password");
  if (!password) return std::unexpected(std::string("sing-box hysteria2: missing password"));
  if (!is_url_unreserved(*password)) {
    return std::unexpected(std::string("sing-box hysteria2: auth has URL-unsafe characters; cannot reconstruct URI"));
  }
  LinkQuery query;
  push_if_present(query, "sni", json_text_at(outbound, {"tls", "server_name"}));
  push_alpn(outbound, query);
  if (auto type = json_text_at(outbound, {"obfs", "type"}); type && !type->empty()) {
    push_pair(query, "obfs", std::move(*type));
    push_if_present(query, "obfs-password", json_text_at(outbound, {"obfs", "password"}));
    const Json* min = json_at(outbound, {"obfs", "min_packet_size"});
    push_unsigned(query, "obfs-min-packet-size",
                  min != nullptr ? min : json_at(outbound, {"obfs", "gecko_min_packet_size"}));
    const Json* max = json_at(outbound, {"obfs", "max_packet_size"});
    push_unsigned(query, "obfs-max-packet-size",
                  max != nullptr ? max : json_at(outbound, {"obfs", "gecko_max_packet_size"}));
  }
  push_insecure_flag(outbound, "insecure", query);
  push_if_present(query, "fp", json_text_at(outbound, {"tls", "utls", "fingerprint"}));
  push_if_present(query, "ech", singbox_ech_param(outbound));
  push_unsigned(query, "up", member(outbound, "up_mbps"));
  push_unsigned(query, "down", member(outbound, "down_mbps"));
  if (const Json* ports = member(outbound, "server_ports"); ports != nullptr && ports->is_array()) {
    std::vector<std::string> ranges;
    for (const Json& item : *ports) {
      if (!item.is_string()) continue;
      std::string range = item.get<std::string>();
      std::replace(range.begin(), range.end(), ':', '-');
      ranges.push_back(std::move(range));
    }
    push_if_present(query, "mport", fmt::format("{}", fmt::join(ranges, ",")));
  }
  push_if_present(query, "hop-interval", text_of(outbound, "hop_interval"));
  push_if_present(query, "hop-interval-max", text_of(outbound, "hop_interval_max"));
  return server_link("hysteria2", *password, at, query, name, false);
}

std::expected<std::string, std::string> singbox_tuic(const Json& outbound, const ServerPort& at,
                                                     std::string_view name) {
  const auto uuid = text_of(outbound, "uuid");
  if (!uuid) return std::unexpected(std::string("sing-box tuic: missing uuid"));
  const auto password = text_of(outbound, "password");
  if (!password) return std::unexpected(std::string("sing-box tuic: missing password (only TUIC v5 is supported)"));
  LinkQuery query;
  push_if_present(query, "sni", json_text_at(outbound, {"tls", "server_name"}));
  push_alpn(outbound, query);
  push_if_present(query, "congestion_control", text_of(outbound, "congestion_control"));
  push_if_present(query, "udp_relay_mode", text_of(outbound, "udp_relay_mode"));
  push_insecure_flag(outbound, "allow_insecure", query);
  const std::string user = percent_encode_all(*uuid) + ":" + percent_encode_all(*password);
  return server_link("tuic", user, at, query, name, false);
}

using SingboxReader = std::expected<std::string, std::string> (*)(const Json&, const ServerPort&, std::string_view);

struct SingboxType {
  std::string_view type;
  std::string_view word;  // as the refusals name it
  SingboxReader read;
};

constexpr SingboxType kSingboxTypes[] = {
    {"vless", "vless", singbox_vless},
    {"vmess", "vmess", singbox_vmess},
    {"trojan", "trojan", singbox_trojan},
    {"shadowsocks", "ss", singbox_shadowsocks},
    {"hysteria2", "hysteria2", singbox_hysteria2},
    {"tuic", "tuic", singbox_tuic},
};

std::expected<std::string, std::string> singbox_outbound_to_link(const Json& outbound, std::string_view name) {
  const std::string type = text_of(outbound, "type").value_or("");
  for (const SingboxType& known : kSingboxTypes) {
    if (type != known.type) continue;
    auto at = singbox_server_port(outbound, known.type);
    if (!at) return std::unexpected(std::move(at.error()));
    return known.read(outbound, *at, name);
  }
  return std::unexpected(fmt::format("sing-box: unsupported type `{}`", type));
}

std::string outbound_kind(const Json& outbound) {
  if (auto protocol = text_of(outbound, "protocol")) return *protocol;
  if (auto type = text_of(outbound, "type")) return *type;
  return "?";
}

// The links and refusals of one configuration, appended to `read`.
void read_configuration(const Json& configuration, JsonRead& read) {
  const std::string remarks(encoding::trim_white_space(text_of(configuration, "remarks").value_or("")));
  std::vector<const Json*> outbounds;
  for (const Json& outbound : configuration.at("outbounds")) {
    if (records::is_proxy_outbound(outbound)) outbounds.push_back(&outbound);
  }
  std::vector<std::string> links;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = *outbounds[i];
    const std::string tag = text_of(outbound, "tag").value_or("");
    std::string name;
    if (!remarks.empty()) {
      name = outbounds.size() > 1 && i > 0 ? fmt::format("{} #{}", remarks, i + 1) : remarks;
    } else {
      name = tag.empty() ? "server" : tag;
    }
    auto link = outbound.contains("protocol") ? json_outbound_to_proxy(outbound, name)
                                              : singbox_outbound_to_link(outbound, name);
    if (link) {
      links.push_back(std::move(*link));
      continue;
    }
    read.skipped.push_back(skipped_entry(cut_characters(name, 60),
                                         cut_characters(outbound_kind(outbound) + "/" + tag, 60) + ": " + link.error(),
                                         "parse", ""));
  }
  if (links.size() == 1) {
    read.items.emplace_back(std::move(links.front()));
  } else if (links.size() > 1) {
    read.items.emplace_back(JsonBalancer{remarks.empty() ? std::string("Balancer") : remarks, std::move(links)});
  }
}

bool is_configuration(const Json& value) {
  const Json* outbounds = value.is_object() ? member(value, "outbounds") : nullptr;
  return outbounds != nullptr && outbounds->is_array();
}

}  // namespace

std::optional<JsonRead> read_json_subscription(std::string_view body) {
  const auto doc = parse_subscription_json(body);
  if (!doc) return std::nullopt;
  std::vector<const Json*> configurations;
  if (doc->is_object()) {
    if (is_configuration(*doc)) configurations.push_back(&*doc);
  } else if (doc->is_array()) {
    for (const Json& element : *doc) {
      if (is_configuration(element)) configurations.push_back(&element);
    }
  }
  if (configurations.empty()) return std::nullopt;
  JsonRead read;
  for (const Json* configuration : configurations) read_configuration(*configuration, read);
  return read;
}

}  // namespace vexo::core::subscription
