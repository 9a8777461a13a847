/*
 * Builds the "dns" section of a configuration for a preset or for corporate servers, and reads a
 * few settings back out of a configuration. build_preset_dns chooses the servers and hands them to
 * preset_dns_section, which lays them over dns_defaults; corporate_dns_section starts from the
 * same defaults but uses direct servers only. The reading functions at the end treat a missing or
 * wrongly typed value as not set and report no error.
 */
#include "core/preset/preset_dns.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "base/encoding/text.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/dns_entries.hpp"
#include "core/records/preset_selection.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::preset {

namespace {

using zavira_url_parser::MappingBuilder;
using zavira_url_parser::set_key;
using zavira_url_parser::yaml_text_list;

std::vector<std::string> copy_of(std::span<const std::string> list) { return {list.begin(), list.end()}; }

// The servers that resolve names while the rules are matched: through the
// proxy, and on other hosts than the name servers, so that such a lookup
// does not end at a direct resolver after all.
std::vector<std::string> rule_nameservers_for(std::span<const std::string> nameservers,
                                              std::span<const std::string> fallback,
                                              std::span<const std::string> user_remote,
                                              std::span<const std::string> builtin_remote) {
  std::vector<std::string> name_hosts;
  for (const std::string& server : nameservers) {
    if (auto host = records::dns_entry_host(server)) name_hosts.push_back(std::move(*host));
  }
  // The first list with a usable server wins, and lists are not mixed. If the name servers are on
  // host A and fallback has hosts A and B, only B's server is kept; if fallback has A alone,
  // user_remote is tried next. Entries without a readable host are passed over.
  for (auto candidates : {fallback, user_remote, builtin_remote}) {
    std::vector<std::string> kept;
    for (const std::string& server : candidates) {
      auto host = records::dns_entry_host(server);
      if (!host || std::find(name_hosts.begin(), name_hosts.end(), *host) != name_hosts.end()) continue;
      kept.push_back(records::append_proxy_param(server, kDnsProxyName));
    }
    if (!kept.empty()) return kept;
  }
  // Last resort when every candidate was dropped: the built-in servers are taken even if they
  // share a host with a name server, still through the proxy.
  std::vector<std::string> every;
  for (const std::string& server : builtin_remote) every.push_back(records::append_proxy_param(server, kDnsProxyName));
  return every;
}

// The pointer leads into config and must not outlive it. Null covers a config that is no mapping,
// a missing "dns" and a "dns" of another type.
const YamlValue* dns_of(const YamlValue& config) {
  const YamlValue* dns = config.is_mapping() ? config.find("dns") : nullptr;
  return dns != nullptr && dns->is_mapping() ? dns : nullptr;
}

bool flag_is_true(const YamlValue* value) {
  if (value == nullptr) return false;
  auto flag = engine::schema::read_flag(*value);
  return flag && *flag;
}

}  // namespace

YamlValue dns_defaults(std::span<const std::string> fake_ip_filter) {
  return MappingBuilder()
      .boolean("enable", true)
      .text("listen", std::string(kDnsListen))
      .boolean("ipv6", false)
      .text("enhanced-mode", "fake-ip")
      .text("fake-ip-range", std::string(kFakeIpRange))
      .list("fake-ip-filter", copy_of(fake_ip_filter))
      .build();
}

YamlValue preset_dns_section(std::span<const std::string> nameservers, std::span<const std::string> fallback,
                             std::string_view geoip_code, std::optional<std::string_view> proxy,
                             std::span<const std::string> fake_ip_filter,
                             std::optional<std::span<const std::string>> rule_nameservers) {
  YamlValue dns = dns_defaults(fake_ip_filter);
  set_key(dns, "nameserver", yaml_text_list(copy_of(nameservers)));
  // Without a proxy the fallback keys are left out, and rule_nameservers is ignored even when
  // given.
  if (proxy) {
    set_key(dns, "fallback", YamlValue::sequence(records::route_dns_entries_through(fallback, *proxy)));
    set_key(dns, "fallback-filter",
            MappingBuilder().boolean("geoip", true).text("geoip-code", std::string(geoip_code)).build());
    if (rule_nameservers) set_key(dns, "rule-nameserver", yaml_text_list(copy_of(*rule_nameservers)));
  }
  // The proxy servers' own names go to the direct servers, because a lookup through the proxy
  // would need the proxy to be reachable already.
  set_key(dns, "proxy-server-nameserver", yaml_text_list(copy_of(nameservers)));
  return dns;
}

YamlValue build_preset_dns(const PresetRecord& preset, std::span<const std::string> fake_ip_filter,
                           const records::DefaultDns& user) {
  const std::vector<std::string> builtin_direct = records::builtin_direct_dns();
  const std::vector<std::string> builtin_remote = records::default_remote_dns();
  // Whole lists compete: the preset's own servers come first, then the user's, then the built-in
  // ones. They are not merged.
  const auto nameservers = records::first_non_empty_list({preset.dns.direct, user.direct, builtin_direct});
  const auto fallback = records::first_non_empty_list({preset.dns.remote, user.remote, builtin_remote});
  std::optional<std::vector<std::string>> rule_nameservers;
  // Left unset otherwise, which keeps "rule-nameserver" out of the section.
  if (preset.resolve_unmatched) {
    rule_nameservers = rule_nameservers_for(nameservers, fallback, user.remote, builtin_remote);
  }
  return preset_dns_section(nameservers, fallback, fallback_geoip_code(preset.rules), kDnsProxyName, fake_ip_filter,
                            rule_nameservers ? std::optional(std::span<const std::string>(*rule_nameservers))
                                             : std::nullopt);
}

YamlValue corporate_dns_section(std::span<const std::string> servers) {
  std::vector<std::string> direct;
  std::copy_if(servers.begin(), servers.end(), std::back_inserter(direct), records::is_direct_dns_entry);
  // When the filter leaves nothing, the built-in direct servers step in, so servers that are all
  // non-direct do not produce an empty list.
  if (direct.empty()) direct = records::builtin_direct_dns();
  YamlValue dns = dns_defaults({});
  set_key(dns, "nameserver", yaml_text_list(direct));
  // This has to be the second use of direct, since the move gives the list away.
  set_key(dns, "proxy-server-nameserver", yaml_text_list(std::move(direct)));
  return dns;
}

// The code is put in upper case, so "ru" becomes "RU"; without a home country rule the default
// code is used.
std::string fallback_geoip_code(std::span<const PresetRule> rules) {
  auto code = records::home_country_rule_code(rules);
  return code ? encoding::ascii_upper(*code) : std::string(kDefaultGeoipCode);
}

// Not strictly the first item: items that are no mapping, or whose "name" is missing or not text,
// are skipped until one fits.
std::optional<std::string> first_item_name(const YamlValue& config, std::string_view key) {
  const YamlValue* list = config.is_mapping() ? config.find(key) : nullptr;
  if (list == nullptr || !list->is_sequence()) return std::nullopt;
  for (const YamlValue& item : list->items()) {
    const YamlValue* name = item.is_mapping() ? item.find("name") : nullptr;
    if (name != nullptr && name->is_text()) return name->scalar_text();
  }
  return std::nullopt;
}

bool dns_enabled(const YamlValue& config) {
  const YamlValue* dns = dns_of(config);
  return dns != nullptr && flag_is_true(dns->find("enable"));
}

bool ipv6_enabled(const YamlValue& config) {
  const YamlValue* dns = dns_of(config);
  // Needs the flag both at the top level and under "dns". The null test comes first because a
  // non-null dns also shows that config is a mapping before find is called on it.
  return dns != nullptr && flag_is_true(config.find("ipv6")) && flag_is_true(dns->find("ipv6"));
}

}  // namespace vexo::core::preset
