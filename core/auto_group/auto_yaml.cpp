#include "core/auto_group/auto_yaml.hpp"

#include <set>

#include <fmt/format.h>

#include "engine/schema/yaml_write.hpp"

namespace vexo::core::auto_group {

namespace schema = engine::schema;

namespace {

std::optional<YamlValue> parse(std::string_view text) {
  auto doc = schema::parse_yaml(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The text under `key` of a mapping, when it is one.
const std::string* text_at(const YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return nullptr;
  const YamlValue* v = mapping.find(key);
  if (v == nullptr || !v->is_text()) return nullptr;
  return &v->scalar_text();
}

const YamlValue* sequence_at(const YamlValue& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return nullptr;
  const YamlValue* v = mapping.find(key);
  return v != nullptr && v->is_sequence() ? v : nullptr;
}

void set_entry(YamlValue& mapping, std::string_view key, YamlValue value) {
  for (auto& entry : mapping.entries()) {
    if (entry.key.is_scalar() && entry.key.scalar_text() == key) {
      entry.value = std::move(value);
      return;
    }
  }
  mapping.entries().push_back({YamlValue::scalar(std::string(key)), std::move(value)});
}

YamlValue text_list(const std::vector<std::string>& names) {
  std::vector<YamlValue> items;
  items.reserve(names.size());
  for (const auto& n : names) items.push_back(YamlValue::text(n));
  return YamlValue::sequence(std::move(items));
}

YamlValue one_proxy_document(const YamlValue& proxy) {
  std::vector<YamlEntry> entries;
  entries.push_back({YamlValue::scalar("proxies"), YamlValue::sequence({proxy})});
  return YamlValue::mapping(std::move(entries));
}

std::string member_name(std::string_view identity) { return fmt::format("{}{}", kMemberPrefix, identity); }

WgError member_error(std::string_view member, std::string_view reason) {
  return WgError::Clash(fmt::format("auto group: member {}: {}", member, reason));
}

}  // namespace

records::ProxySummary describe_member_basic(const YamlValue& proxy) {
  records::ProxySummary out;
  const std::string* name = text_at(proxy, "name");
  const std::string* server = text_at(proxy, "server");
  const std::string* type = text_at(proxy, "type");
  out.name = name != nullptr ? *name : std::string(kMainGroup);
  out.server = server != nullptr ? *server : std::string();
  out.port = records::proxy_port_number(proxy);
  out.type = type != nullptr ? *type : std::string();
  if (out.server.empty()) {
    out.endpoint = out.name;
  } else {
    out.endpoint = out.port ? fmt::format("{}:{}", out.server, *out.port) : out.server;
  }
  auto text = schema::write_yaml(one_proxy_document(proxy));
  if (text) out.config = std::move(*text);
  return out;
}

YamlValue auto_group_entry(const std::vector<std::string>& members, std::string_view key,
                           const std::optional<std::string>& prefer,
                           const std::optional<std::vector<std::string>>& only) {
  std::vector<YamlEntry> entries;
  entries.push_back({YamlValue::scalar("name"), YamlValue::text(std::string(kMainGroup))});
  entries.push_back({YamlValue::scalar("type"), YamlValue::text(std::string(kAutoGroupType))});
  entries.push_back({YamlValue::scalar("proxies"), text_list(members)});
  entries.push_back({YamlValue::scalar("key"), YamlValue::text(std::string(key))});
  if (prefer) entries.push_back({YamlValue::scalar("prefer"), YamlValue::text(*prefer)});
  if (only) entries.push_back({YamlValue::scalar("only"), text_list(*only)});
  entries.push_back({YamlValue::scalar("url"), YamlValue::text(std::string(kAutoGroupTestUrl))});
  return YamlValue::mapping(std::move(entries));
}

std::expected<YamlValue, WgError> member_proxy_from_yaml(std::string_view member, std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(member_error(member, "not a clash yaml"));
  const YamlValue* proxies = sequence_at(*doc, "proxies");
  if (proxies == nullptr) return std::unexpected(member_error(member, "no proxies"));
  if (proxies->items().size() != 1) {
    return std::unexpected(member_error(member, fmt::format("expected 1 proxy, got {}", proxies->items().size())));
  }
  const YamlValue& proxy = proxies->items().front();
  if (!proxy.is_mapping()) return std::unexpected(member_error(member, "the proxy is not a mapping"));
  return proxy;
}

std::expected<std::string, WgError> build_auto_group_yaml(std::string_view key, const std::vector<NamedMember>& members,
                                                          const std::optional<std::vector<std::string>>& only) {
  if (members.size() < 2) {
    return std::unexpected(WgError::Clash(fmt::format("auto group: needs at least 2 members, got {}", members.size())));
  }
  std::set<std::string_view> seen;
  std::vector<YamlValue> proxies;
  std::vector<std::string> names;
  for (const auto& [tunnel, text] : members) {
    if (!seen.insert(tunnel).second) {
      return std::unexpected(WgError::Clash(fmt::format("auto group: tunnel {} is a member twice", tunnel)));
    }
    auto proxy = member_proxy_from_yaml(tunnel, text);
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    names.push_back(member_name(tunnel));
    set_entry(*proxy, "name", YamlValue::text(names.back()));
    proxies.push_back(std::move(*proxy));
  }
  std::optional<std::vector<std::string>> kept;
  if (only) {
    std::set<std::string_view> wanted(only->begin(), only->end());
    kept.emplace();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (wanted.contains(members[i].first)) kept->push_back(names[i]);
    }
  }
  return assemble_clash_yaml(proxies, auto_group_entry(names, key, std::nullopt, kept));
}

std::expected<std::string, WgError> build_one_server_group_yaml(std::string_view key, const NamedMember& member) {
  auto proxy = member_proxy_from_yaml(member.first, member.second);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  std::string name = member_name(member.first);
  set_entry(*proxy, "name", YamlValue::text(name));
  return assemble_clash_yaml({*proxy}, auto_group_entry({name}, key, std::nullopt, std::nullopt));
}

std::expected<std::string, WgError> build_balancer_auto_yaml(std::string_view key, std::string_view config,
                                                             const std::optional<std::vector<std::string>>& only) {
  auto proxies = balancer_proxies(config);
  if (proxies.empty()) {
    return std::unexpected(WgError::Clash(fmt::format("auto group {}: the YAML is no balancer", key)));
  }
  if (proxies.size() == 1) {
    return std::unexpected(WgError::Clash(fmt::format("auto group {}: needs at least 2 members, got 1", key)));
  }
  auto records = balancer_member_records(std::move(proxies));
  std::optional<std::set<std::string_view>> wanted;
  if (only) wanted.emplace(only->begin(), only->end());
  std::vector<YamlValue> named;
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> kept;
  if (only) kept.emplace();
  for (auto& record : records) {
    names.push_back(member_name(record.member_id));
    if (wanted && wanted->contains(record.member_id)) kept->push_back(names.back());
    named.push_back(std::move(record.proxy));
  }
  return assemble_clash_yaml(named, auto_group_entry(names, key, std::nullopt, kept));
}

std::vector<AutoBalancerMember> auto_balancer_members(std::string_view config, const DescribeMember& describe) {
  std::vector<AutoBalancerMember> out;
  auto proxies = balancer_proxies(config);
  if (!proxies.empty()) {
    for (auto& record : balancer_member_records(std::move(proxies), describe)) {
      out.push_back(std::move(record.description));
    }
    return out;
  }
  if (!std::holds_alternative<AutoGroupSpec>(find_auto_group_spec(config))) return out;
  auto doc = parse(config);
  const YamlValue* list = doc ? sequence_at(*doc, "proxies") : nullptr;
  if (list == nullptr) return out;
  for (const YamlValue& proxy : list->items()) {
    if (auto member = records::balancer_member_of_mapping(proxy, describe)) out.push_back(std::move(*member));
  }
  return out;
}

AutoGroupLookup find_auto_group_spec(std::string_view config) {
  auto doc = parse(config);
  const YamlValue* groups = doc ? sequence_at(*doc, "proxy-groups") : nullptr;
  if (groups == nullptr) return std::monostate{};
  for (const YamlValue& group : groups->items()) {
    const std::string* name = text_at(group, "name");
    if (name == nullptr || *name != kMainGroup) continue;
    const std::string* type = text_at(group, "type");
    if (type == nullptr) continue;
    if (*type == kUrlTestType) return UrlTestGroup{};
    if (*type != kAutoGroupType) continue;
    AutoGroupSpec spec;
    const std::string* key = text_at(group, "key");
    spec.key = key != nullptr ? *key : std::string(kMainGroup);
    if (const std::string* prefer = text_at(group, "prefer")) spec.prefer = *prefer;
    if (const YamlValue* only = sequence_at(group, "only")) {
      spec.only.emplace();
      for (const YamlValue& item : only->items()) {
        if (item.is_text()) spec.only->push_back(item.scalar_text());
      }
    }
    return spec;
  }
  return std::monostate{};
}

bool has_auto_group(std::string_view config) {
  return std::holds_alternative<AutoGroupSpec>(find_auto_group_spec(config));
}

std::uint64_t count_proxies_in_yaml(std::string_view config) {
  auto doc = parse(config);
  const YamlValue* proxies = doc ? sequence_at(*doc, "proxies") : nullptr;
  return proxies != nullptr ? proxies->items().size() : 0;
}

std::expected<std::string, WgError> assemble_clash_yaml(const std::vector<YamlValue>& proxies, const YamlValue& group) {
  auto s = [](std::string_view t) { return YamlValue::scalar(std::string(t)); };
  std::vector<YamlEntry> tun;
  tun.push_back({s("enable"), s("true")});
  tun.push_back({s("stack"), YamlValue::text("system")});
  tun.push_back({s("device-id"), YamlValue::text("VexoWGRouting")});
  tun.push_back({s("mtu"), s("1380")});
  tun.push_back({s("route-all"), s("true")});
  tun.push_back({s("dns-hijack"), YamlValue::sequence({YamlValue::text("any:53")})});
  std::vector<YamlEntry> doc;
  doc.push_back({s("tun"), YamlValue::mapping(std::move(tun))});
  doc.push_back({s("proxies"), YamlValue::sequence(proxies)});
  doc.push_back({s("proxy-groups"), YamlValue::sequence({group})});
  doc.push_back({s("rules"), YamlValue::sequence({YamlValue::text("MATCH,PROXY")})});
  auto text = schema::write_yaml(YamlValue::mapping(std::move(doc)));
  if (!text) return std::unexpected(WgError::ProtocolUrlParse("balancer yaml emit: " + text.error()));
  return std::move(*text);
}

std::vector<YamlValue> balancer_proxies(std::string_view config) {
  std::vector<YamlValue> out;
  auto doc = parse(config);
  if (!doc) return out;
  const YamlValue* groups = sequence_at(*doc, "proxy-groups");
  if (groups == nullptr) return out;
  bool found = false;
  for (const YamlValue& group : groups->items()) {
    const std::string* name = text_at(group, "name");
    const std::string* type = text_at(group, "type");
    if (name != nullptr && *name == kMainGroup && type != nullptr && *type == kUrlTestType) {
      found = true;
      break;
    }
  }
  const YamlValue* proxies = sequence_at(*doc, "proxies");
  if (!found || proxies == nullptr) return out;
  for (const YamlValue& proxy : proxies->items()) {
    if (proxy.is_mapping()) out.push_back(proxy);
  }
  return out;
}

std::vector<BalancerMemberRecord> balancer_member_records(std::vector<YamlValue> proxies,
                                                          const DescribeMember& describe) {
  std::vector<BalancerMemberRecord> out;
  for (auto& named : records::name_auto_members(std::move(proxies), describe)) {
    AutoBalancerMember description{named.member_id, std::move(named.summary.endpoint), std::move(named.summary.type),
                                   std::move(named.display), std::move(named.summary.config)};
    out.push_back({std::move(named.proxy), std::move(named.member_id), std::move(description)});
  }
  return out;
}

}  // namespace vexo::core::auto_group
