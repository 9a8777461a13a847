/*
 * Writes the DNS parts of a configuration: the DNS section, a WireGuard proxy's resolvers, the
 * name policy for AI services and the server pins. The steps that take a YamlValue by reference
 * edit it in place and leave it alone when it is not the expected kind of mapping. The pin step
 * takes text instead, parses it and writes it out again.
 */
#include "core/wrapper/dns_steps.hpp"

#include "core/log/log.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/dns_policy_selection.hpp"
#include "core/preset/preset_dns.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/preset_config.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::wrapper {

namespace schema = engine::schema;
using zavira_url_parser::remove_key;
using zavira_url_parser::set_key;
using zavira_url_parser::yaml_text_list;

namespace {

const log::Logger kLog("vexo_wg_core::dns_policy");

// Null covers a root that is not a mapping, a missing "dns" key and a "dns" value of another kind.
// The pointer leads into config, so it must not outlive it.
YamlValue* dns_mapping_of(YamlValue& config) {
  YamlValue* dns = config.is_mapping() ? zavira_url_parser::find_key(config, "dns") : nullptr;
  return dns != nullptr && dns->is_mapping() ? dns : nullptr;
}

}  // namespace

YamlValue config_dns_section(const preset::PresetRecord& preset, std::span<const std::string> server_names,
                             const DnsInputs& inputs) {
  return preset::build_preset_dns(preset, fake_ip_filter_list(server_names), inputs.default_dns);
}

// The default preset record means that just the server names and the default DNS settings shape
// the section.
YamlValue policy_dns_section(std::span<const std::string> server_names, const DnsInputs& inputs) {
  return config_dns_section(preset::PresetRecord{}, server_names, inputs);
}

void wireguard_dns_entries(YamlValue& proxy, const preset::PresetRecord* /*preset*/, const DnsInputs& /*inputs*/) {
  if (!proxy.is_mapping()) return;
  const YamlValue* type = proxy.find("type");
  if (type == nullptr || !type->is_text() || type->scalar_text() != "wireguard") return;
  std::vector<std::string> listed;
  if (const YamlValue* dns = proxy.find("dns"); dns != nullptr && dns->is_sequence()) {
    for (const YamlValue& item : dns->items()) {
      // Nulls and nested values are dropped before the resolver filter sees the list.
      if (item.is_scalar() && !item.is_null()) listed.push_back(item.scalar_text());
    }
  }
  std::vector<std::string> kept = records::wireguard_resolver_entries(listed);
  // The two keys are removed or set together, so remote-dns-resolve is not left on without
  // resolvers to go with it.
  if (kept.empty()) {
    remove_key(proxy, "remote-dns-resolve");
    remove_key(proxy, "dns");
    kLog.debug("WireGuard proxy has no plain resolver; names resolve through the engine's resolver");
    return;
  }
  set_key(proxy, "remote-dns-resolve", zavira_url_parser::yaml_bool(true));
  set_key(proxy, "dns", yaml_text_list(std::move(kept)));
}

void add_ai_service_dns(YamlValue& dns) {
  if (!dns.is_mapping()) return;
  set_key(dns, "nameserver-policy", ai_service_nameserver_policy());
  std::vector<std::string> plain;
  if (const YamlValue* servers = dns.find("nameserver"); servers != nullptr && servers->is_sequence()) {
    for (const YamlValue& item : servers->items()) {
      if (auto entry = records::plain_resolver_entry(item)) plain.push_back(std::move(*entry));
    }
  }
  // With no plain entry among the nameservers the built-in direct list is used, so
  // default-nameserver is written either way.
  if (plain.empty()) plain = records::builtin_direct_dns();
  set_key(dns, "default-nameserver", yaml_text_list(std::move(plain)));
}

// Without pins, with unreadable YAML, without a "dns" mapping or when writing fails, the caller
// gets the input text back unchanged. The check for empty pins comes first, so that case skips
// parsing altogether.
std::string write_server_pins_to_config(std::string_view text, const ServerPins& pins) {
  if (pins.empty()) return std::string(text);
  auto doc = schema::parse_yaml(text);
  if (!doc) return std::string(text);
  YamlValue* dns = dns_mapping_of(*doc);
  if (dns == nullptr) return std::string(text);
  zavira_url_parser::MappingBuilder table;
  for (const auto& [host, addresses] : pins) table.list(host, addresses);
  set_key(*dns, "proxy-server-pins", std::move(table).build());
  auto written = schema::write_yaml(*doc);
  return written ? std::move(*written) : std::string(text);
}

}  // namespace vexo::core::wrapper
