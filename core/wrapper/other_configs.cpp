/*
 * Builds the configurations that need no preset and picks the automatic group out of a finished
 * one. The builders fill a mapping in the order its keys are to appear and turn it into text last,
 * so any refusal comes back as an error and never as a partial text. The group readers work the
 * other way, from a text or parsed value to copies of the group and its member proxies.
 */
#include "core/wrapper/other_configs.hpp"

#include <algorithm>

#include "base/encoding/text.hpp"
#include "core/dns_policy/dns_policy.hpp"
#include "core/preset/preset_dns.hpp"
#include "core/subscription/subscription_groups.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::wrapper {

namespace schema = engine::schema;
using zavira_url_parser::MappingBuilder;

namespace {

// This is the group's name; its type in the delay configuration is "select".
constexpr std::string_view kDelayGroup = "url-test";


// Every write failure becomes a PresetParse error, with the prefix in front of the writer's
// message.
std::expected<std::string, WgError> emit(YamlValue doc, std::string_view prefix) {
  auto text = schema::write_yaml(doc);
  if (!text) return std::unexpected(WgError::PresetParse(std::string(prefix) + text.error()));
  return std::move(*text);
}

// Accepts null, so the result of find() can be passed in directly; a missing key and a value that
// is not text both count as no match.
bool text_is(const YamlValue* value, std::string_view want) {
  return value != nullptr && value->is_text() && value->scalar_text() == want;
}

}  // namespace

std::expected<std::string, WgError> build_clash_config_for_yaml(const ZaviraSource& source, bool tun_enabled,
                                                                std::uint16_t mixed_port, const DnsInputs& dns) {
  // A source that gives no usable proxies is refused here with its own error, before anything is
  // written.
  auto section = config_proxies_section(source);
  if (!section) return std::unexpected(std::move(section.error()));
  MappingBuilder doc;
  doc.number("mixed-port", mixed_port)
      .boolean("ipv6", false)
      .value("dns", dns_policy::generated_dns_section(config_server_names(source), dns.default_dns));
  if (tun_enabled) doc.value("tun", config_tun_section());
  // No preset applies to this configuration, hence the null. The group is a separate member of the
  // section, so it is still whole after the proxies are moved out.
  doc.value("proxies", YamlValue::sequence(finish_config_proxies(std::move(section->proxies), nullptr, dns)));
  if (section->group) doc.value("proxy-groups", YamlValue::sequence({std::move(*section->group)}));
  // The target must exist as a proxy or group: a single proxy from engine YAML is renamed to
  // "PROXY", and a balancer brings a group of that name.
  doc.list("rules", {"MATCH,PROXY"});
  return emit(std::move(doc).build(), "yaml emit: ");
}

std::expected<std::string, WgError> build_corporate_only_config(std::uint16_t mixed_port,
                                                                std::span<const std::string> dns_servers) {
  MappingBuilder doc;
  doc.number("mixed-port", mixed_port)
      .boolean("ipv6", false)
      .value("dns", preset::corporate_dns_section(dns_servers))
      .value("tun", config_tun_section())
      .list("rules", {"MATCH,DIRECT"});
  return emit(std::move(doc).build(), "yaml emit: ");
}

std::expected<std::string, WgError> ephemeral_engine_config(std::span<const records::ProbeTarget> entries) {
  std::vector<YamlValue> proxies;
  std::vector<std::string> names;
  for (const records::ProbeTarget& entry : entries) {
    auto proxy = records::probe_proxy_mapping(entry);
    // The first refused entry ends the build, so one bad target yields no configuration for the
    // others either.
    if (!proxy) return std::unexpected(WgError::Clash(std::move(proxy.error())));
    proxies.push_back(std::move(*proxy));
    names.push_back(entry.name);
  }
  MappingBuilder doc;
  doc.boolean("ipv6", false)
      .value("proxies", YamlValue::sequence(std::move(proxies)))
      .value("proxy-groups", YamlValue::sequence({MappingBuilder()
                                                      .text("name", std::string(kDelayGroup))
                                                      .text("type", "select")
                                                      .list("proxies", std::move(names))
                                                      .build()}))
      .list("rules", {"MATCH," + std::string(kDelayGroup)});
  // Does not go through emit, because failures here are reported as Clash errors and not as
  // PresetParse.
  auto text = schema::write_yaml(std::move(doc).build());
  if (!text) return std::unexpected(WgError::Clash("ephemeral yaml emit: " + text.error()));
  return std::move(*text);
}

YamlValue balancer_url_test_group(const std::vector<std::string>& names) {
  return subscription::build_url_test_group(names);
}

bool config_has_auto_group(std::string_view config) { return auto_group::has_auto_group(config); }

std::optional<AutoGroupMembers> auto_group_members(const YamlValue& config) {
  if (!config.is_mapping()) return std::nullopt;
  const YamlValue* groups = config.find("proxy-groups");
  if (groups == nullptr || !groups->is_sequence()) return std::nullopt;
  const YamlValue* group = nullptr;
  for (const YamlValue& item : groups->items()) {
    // Items that are not mappings are passed over, and so is a "PROXY" group of another type; the
    // search goes on to later items.
    if (!item.is_mapping()) continue;
    if (text_is(item.find("name"), auto_group::kMainGroup) && text_is(item.find("type"), auto_group::kAutoGroupType)) {
      group = &item;
      break;
    }
  }
  if (group == nullptr) return std::nullopt;
  const YamlValue* proxies = config.find("proxies");
  const YamlValue* listed = group->find("proxies");
  if (proxies == nullptr || !proxies->is_sequence() || listed == nullptr || !listed->is_sequence()) {
    return std::nullopt;
  }
  // The group and the proxies are copied, so the result stays valid after the configuration is
  // gone.
  AutoGroupMembers out{*group, {}};
  for (const YamlValue& member : listed->items()) {
    // One bad member refuses the whole group; a shortened list is never returned.
    if (!member.is_text()) return std::nullopt;
    const std::string& name = member.scalar_text();
    // The first proxy with the name wins if several share it.
    auto proxy = std::find_if(proxies->items().begin(), proxies->items().end(),
                              [&](const YamlValue& p) { return p.is_mapping() && text_is(p.find("name"), name); });
    if (proxy == proxies->items().end()) return std::nullopt;
    out.members.emplace_back(name, *proxy);
  }
  return out;
}

std::optional<std::vector<AutoGroupMember>> auto_group_members_of_config(std::string_view config) {
  auto doc = schema::parse_yaml(config);
  if (!doc || !doc->is_mapping()) return std::nullopt;
  auto found = auto_group_members(*doc);
  if (!found) return std::nullopt;
  // The document is local to this function; the members own their copies and can be moved out.
  return std::move(found->members);
}

}  // namespace vexo::core::wrapper
