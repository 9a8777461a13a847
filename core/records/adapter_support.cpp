#include "core/records/adapter_support.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/text.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/proxy_mapping.hpp"
#include "core/records/url_host.hpp"

namespace vexo::core::records {

namespace schema = engine::schema;
using Json = nlohmann::ordered_json;
using schema::YamlValue;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- YAML to JSON ----

std::string at(const YamlValue& value, std::string message) {
  return schema::format_read_error({std::move(message), value.mark()});
}

std::expected<Json, std::string> scalar_json(const YamlValue& value) {
  const std::string& text = value.scalar_text();
  switch (value.scalar_type()) {
    case schema::ScalarType::Null:
      return Json(nullptr);
    case schema::ScalarType::Bool:
      return Json(schema::parse_core_bool(text).value_or(false));
    case schema::ScalarType::Int: {
      bool overflow = false;
      if (auto n = schema::parse_core_signed(text, &overflow)) return Json(*n);
      if (auto n = schema::parse_core_unsigned(text)) return Json(*n);
      return std::unexpected(at(value, "an integer too wide for JSON"));
    }
    case schema::ScalarType::Float: {
      std::optional<double> n = schema::parse_core_float(text);
      if (!n) {
        if (auto whole = schema::parse_core_signed(text)) n = static_cast<double>(*whole);
      }
      if (!n || !std::isfinite(*n)) return std::unexpected(at(value, "a number that JSON cannot hold"));
      return Json(*n);
    }
    case schema::ScalarType::Text:
      break;
  }
  return Json(text);
}

// The tree's depth is bounded by the YAML reader's nesting limit.
std::expected<Json, std::string> yaml_json(const YamlValue& value) {
  switch (value.kind()) {
    case schema::YamlKind::Null:
      return Json(nullptr);
    case schema::YamlKind::Scalar:
      return scalar_json(value);
    case schema::YamlKind::Sequence: {
      Json out = Json::array();
      for (const YamlValue& item : value.items()) {
        auto converted = yaml_json(item);
        if (!converted) return converted;
        out.push_back(*std::move(converted));
      }
      return out;
    }
    case schema::YamlKind::Mapping:
      break;
  }
  Json out = Json::object();
  for (const auto& entry : value.entries()) {
    if (!entry.key.is_scalar() || entry.key.scalar_type() == schema::ScalarType::Null) {
      return std::unexpected(
          at(entry.key, fmt::format("a mapping key that is {} has no JSON form", entry.key.describe())));
    }
    const std::string& key = entry.key.scalar_text();
    // 1 and "1" are two YAML keys but one JSON key.
    if (out.contains(key)) return std::unexpected(at(entry.key, fmt::format("two keys read as \"{}\"", key)));
    auto converted = yaml_json(entry.value);
    if (!converted) return converted;
    out[key] = *std::move(converted);
  }
  return out;
}

}  // namespace

// ---- Routing adapters ----

bool is_routing_adapter_alias(std::string_view name) {
  // The system compares adapter aliases without regard to ASCII case.
  if (!encoding::ascii_iequals(name.substr(0, kRoutingAdapterBase.size()), kRoutingAdapterBase)) return false;
  std::string_view rest = name.substr(kRoutingAdapterBase.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != ' ') return false;
  return std::all_of(rest.begin() + 1, rest.end(), is_ascii_digit);
}

std::optional<std::string> first_numbered_routing_alias(platform::InterfaceAliases& aliases) {
  for (unsigned n = 1; n <= kNumberedRoutingAliases; ++n) {
    std::string alias = fmt::format("{} {}", kRoutingAdapterBase, n);
    if (aliases.luid_from_alias(alias)) return alias;
  }
  return std::nullopt;
}

std::optional<std::string> first_numbered_routing_alias() {
  return first_numbered_routing_alias(*platform::interface_aliases());
}

std::optional<std::string> first_listed_routing_adapter(std::vector<platform::Adapter> adapters) {
  for (auto& adapter : adapters) {
    if (is_routing_adapter_alias(adapter.name)) return std::move(adapter.name);
  }
  return std::nullopt;
}

// ---- Default gateway ----

std::optional<platform::RouteEntry> non_tun_default_gateway(std::vector<platform::RouteEntry> routes,
                                                            std::uint32_t tun_index) {
  std::optional<platform::RouteEntry> best;
  std::uint32_t best_metric = 0;
  for (auto& route : routes) {
    if (route.destination.v6 || route.prefix != 0 || !route.gateway) continue;
    if (route.ifindex && *route.ifindex == tun_index) continue;
    const std::uint32_t metric = route.metric.value_or(4294967295u);
    if (best && metric >= best_metric) continue;
    best_metric = metric;
    best = std::move(route);
  }
  return best;
}

// ---- Delay probe ----

std::expected<YamlValue, std::string> probe_proxy_mapping(const ProbeTarget& target) {
  auto document = schema::parse_yaml(target.yaml);
  if (document) {
    if (auto merged = schema::expand_merge_keys(*document); !merged) document = std::unexpected(merged.error());
  }
  if (!document) {
    return std::unexpected(fmt::format("target {}: yaml {}", target.name, schema::format_read_error(document.error())));
  }
  const YamlValue* proxies = document->find("proxies");
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty() ||
      !proxies->items().front().is_mapping()) {
    return std::unexpected(fmt::format("target {}: no proxy in yaml", target.name));
  }
  YamlValue mapping = proxies->items().front();
  set_proxy_name(mapping, target.name);
  return mapping;
}

std::expected<std::vector<Json>, WgError> delay_probe_proxies(std::span<const ProbeTarget> targets) {
  std::vector<Json> out;
  out.reserve(targets.size());
  for (const ProbeTarget& target : targets) {
    auto mapping = probe_proxy_mapping(target);
    if (!mapping) return std::unexpected(WgError::Clash(std::move(mapping.error())));
    auto converted = yaml_json(*mapping);
    if (!converted) {
      return std::unexpected(WgError::Clash(fmt::format("target {}: json {}", target.name, converted.error())));
    }
    out.push_back(*std::move(converted));
  }
  return out;
}

// ---- Server names ----

std::vector<std::string> proxy_server_texts(std::span<const YamlValue> proxies) {
  std::vector<std::string> out;
  for (const YamlValue& proxy : proxies) {
    if (const std::string* server = member_server_name(proxy)) out.push_back(*server);
  }
  return out;
}

std::vector<std::string> drop_ip_literals(std::vector<std::string> texts) {
  std::erase_if(texts, [](const std::string& text) { return parse_ip_address(text).has_value(); });
  return texts;
}

std::optional<std::string> pin_host_name(std::string_view server) { return lookup_host_name(server); }

// ---- DNS entries ----

std::optional<std::string> dns_entry_host(std::string_view entry) {
  std::string_view host = encoding::trim_white_space(entry.substr(0, entry.find('#')));
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?"));
  if (auto user = host.rfind('@'); user != std::string_view::npos) host = host.substr(user + 1);
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    host = host.substr(0, host.find(']'));
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  if (auto ip = canonical_ip_text(host)) return ip;
  while (host.ends_with('.')) host.remove_suffix(1);
  return encoding::unicode_lower(host);
}

std::optional<std::string> dns_entry_via_proxy(std::string_view entry, std::string_view group,
                                               std::span<const std::string> excluded, bool keep_all) {
  std::string_view trimmed = encoding::trim_white_space(entry.substr(0, entry.find('#')));
  auto host = dns_entry_host(trimmed);
  if (!host) return std::nullopt;
  if (!keep_all && std::find(excluded.begin(), excluded.end(), *host) != excluded.end()) return std::nullopt;
  return fmt::format("{}#proxy={}", trimmed, group);
}

}  // namespace vexo::core::records
