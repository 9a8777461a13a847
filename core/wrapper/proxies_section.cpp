/*
 * Turns the source of a tunnel into the proxies part of an engine configuration, with one branch
 * for each kind of source. A WireGuard or engine-YAML source yields exactly one proxy, while a
 * balancer yields its members and a group that refers to them by name. Building the section
 * reports errors; collecting server names from the same sources answers an empty list instead.
 * Adjusting the proxies for the engine is a separate pass, finish_config_proxies, which the
 * section builders do not call.
 */
#include "core/wrapper/proxies_section.hpp"

#include "core/config/wg_proxy.hpp"
#include "core/dns_policy/dns_policy.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/proxy_mapping.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::wrapper {

namespace schema = engine::schema;
using zavira_url_parser::MappingBuilder;

namespace {

// The document of an engine-YAML source, merge keys expanded.
schema::ReadResult<YamlValue> read_engine_yaml(std::string_view text) {
  // The merge keys are expanded inside the parsed document, so the result of the expansion is
  // looked at only for its error. Callers get one error type for both steps.
  auto doc = schema::parse_yaml(text);
  if (doc) {
    if (auto merged = schema::expand_merge_keys(*doc); !merged) return std::unexpected(merged.error());
  }
  return doc;
}

std::expected<ProxiesSection, WgError> wireguard_section(const WireGuardSource& source) {
  auto proxy = config::wg_proxy_from_config(source.peer, source.awg);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  // The keepalive goes as text: the engine reads it as a range ("lo-hi").
  if (source.peer.persistent_keepalive) {
    zavira_url_parser::set_key(*proxy, "persistent-keepalive",
                               zavira_url_parser::yaml_text(std::to_string(*source.peer.persistent_keepalive)));
  }
  ProxiesSection out;
  out.proxies.push_back(std::move(*proxy));
  return out;
}

std::expected<ProxiesSection, WgError> engine_yaml_section(const EngineYamlSource& source) {
  auto doc = read_engine_yaml(source.text);
  if (!doc) return std::unexpected(WgError::PresetParse("clash yaml: " + schema::format_read_error(doc.error())));
  const YamlValue* proxies = doc->find("proxies");
  if (proxies == nullptr || !proxies->is_sequence()) {
    return std::unexpected(WgError::PresetParse("clash yaml missing proxies"));
  }
  // Refuses zero proxies as well as several, which is what makes front() below valid.
  if (proxies->items().size() != 1) return std::unexpected(WgError::MultiProxyNotSupported(proxies->items().size()));
  // A copy, because the list belongs to the parsed document, which ends with this function, and
  // the name is changed next.
  YamlValue proxy = proxies->items().front();
  if (!proxy.is_mapping()) return std::unexpected(WgError::PresetParse("clash proxy is not a mapping"));
  // The name from the YAML is replaced by a fixed one, so that rules can point to the proxy
  // whatever the source called it.
  records::set_proxy_name(proxy, std::string(kProxyName));
  ProxiesSection out;
  out.proxies.push_back(std::move(proxy));
  return out;
}

// Members keep their own names, since the group finds them by name. One member that is not a
// mapping, or has no text name, fails the whole section, so names and proxies stay equal in length
// and order.
std::expected<ProxiesSection, WgError> balancer_section(const BalancerSource& source) {
  ProxiesSection out;
  std::vector<std::string> names;
  for (const YamlValue& member : source.members) {
    const YamlValue* name = member.is_mapping() ? member.find("name") : nullptr;
    if (name == nullptr || !name->is_text()) {
      return std::unexpected(WgError::PresetParse("balancer member missing name"));
    }
    names.push_back(name->scalar_text());
    out.proxies.push_back(member);
  }
  if (source.auto_group) {
    const auto& spec = *source.auto_group;
    out.group = auto_group::auto_group_entry(names, spec.key, spec.prefer, spec.only);
  } else {
    out.group = balancer_url_test_group(names);
  }
  return out;
}

}  // namespace

std::expected<ProxiesSection, WgError> config_proxies_section(const ZaviraSource& source) {
  if (const auto* wg = std::get_if<WireGuardSource>(&source)) return wireguard_section(*wg);
  if (const auto* yaml = std::get_if<EngineYamlSource>(&source)) return engine_yaml_section(*yaml);
  // Reached when the two checks above fail. std::get throws on any other alternative, so a new
  // kind of source needs its own branch before this line.
  return balancer_section(std::get<BalancerSource>(source));
}

// Errors are swallowed here: a source that does not parse gives no names.
std::vector<std::string> config_server_names(const ZaviraSource& source) {
  if (const auto* wg = std::get_if<WireGuardSource>(&source)) {
    auto endpoint = config::split_wg_endpoint(wg->peer.endpoint);
    if (!endpoint) return {};
    return {std::move(endpoint->first)};
  }
  if (const auto* yaml = std::get_if<EngineYamlSource>(&source)) {
    auto doc = read_engine_yaml(yaml->text);
    const YamlValue* proxies = doc ? doc->find("proxies") : nullptr;
    // Looser than the section builder, which insists on one proxy: with two in the list, the first
    // one's server is answered here, while the section fails.
    if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty()) return {};
    if (const std::string* server = records::member_server_name(proxies->items().front())) return {*server};
    return {};
  }
  return records::proxy_server_texts(std::get<BalancerSource>(source).members);
}

// Takes no input, so each configuration with a tun gets the same section. The "any:53" entry hands
// DNS queries on port 53, to whatever address, to the engine's own resolver.
YamlValue config_tun_section() {
  return MappingBuilder()
      .boolean("enable", true)
      .text("stack", "system")
      .text("device-id", std::string(records::kRoutingAdapterBase))
      .number("mtu", 1380)
      .boolean("route-all", true)
      .list("dns-hijack", {"any:53"})
      .build();
}

// Edits the list in place and returns it with the same length and order; entries that are not
// mappings pass through untouched. The DNS step runs second and so works on the healed proxy. The
// preset may be null and is handed on as it is.
std::vector<YamlValue> finish_config_proxies(std::vector<YamlValue> proxies, const preset::PresetRecord* preset,
                                             const DnsInputs& inputs) {
  for (YamlValue& proxy : proxies) {
    if (!proxy.is_mapping()) continue;
    zavira_url_parser::heal_share_link(proxy);
    dns_policy::wireguard_dns_entries(proxy, preset, inputs.default_dns);
  }
  return proxies;
}

}  // namespace vexo::core::wrapper
