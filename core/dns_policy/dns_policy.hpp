#pragma once
// The DNS policy written into engine configurations: the servers that
// answer direct and remote names, the exit that remote queries travel
// through, the resolvers of WireGuard outbounds, the AI-service name
// servers and the bootstrap server of the proxies' own names. The DNS
// decision (which servers serve direct traffic) is made beforehand; these
// routines receive it as the effective DefaultDns and write it.
//
// Every routine that takes a configuration text returns one: a text that
// does not parse, whose root is not a mapping or that cannot be written
// back comes back unchanged; none of them fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/app_state.hpp"
#include "core/records/dns_entries.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::dns_policy {

using engine::schema::YamlValue;
using records::first_non_empty_list;

// The selector group added when the exit's own name cannot stand after
// "#proxy=" in a name-server entry.
inline constexpr std::string_view kDnsExitGroup = "VEXO-DNS";
// The region of a configuration without a direct GEOIP rule.
inline constexpr std::string_view kDefaultRegion = "RU";

// True when the root mapping has a "dns" mapping whose "enable" is the
// flag true; false otherwise, also for a text that is no YAML mapping.
bool has_enabled_dns_section(std::string_view text);

// The DNS policy on a complete configuration the user brought: every
// WireGuard outbound gets its resolvers (wireguard_dns_entries, no
// preset); a configuration whose DNS is enabled keeps its "dns" section
// untouched; any other gets the policy's section: the direct list as name
// servers, the remote list through the exit as fallback, the region from
// its rules, its host-name servers kept out of the fake-IP range.
std::string build_dns_section(std::string_view text, const records::DefaultDns& dns);

// For a mapping whose "type" is "wireguard": the first of the preset's
// remote list, the outbound's own "dns" entries and the effective remote
// list (own entries first when the preset prefers the connection's DNS)
// that keeps a plain resolver; with one, "remote-dns-resolve" true and
// "dns" those resolvers; with none, "dns" removed and "remote-dns-resolve"
// false, so names resolve through the engine's resolver. Other values are
// left alone.
void wireguard_dns_entries(YamlValue& outbound, const preset::PresetRecord* preset, const records::DefaultDns& dns);

// The "dns" mapping of a configuration generated around a given YAML: the
// engine defaults with the extra fake-IP names, "nameserver" the remote
// list through "PROXY", "proxy-server-nameserver" the direct list.
YamlValue generated_dns_section(std::span<const std::string> extra_fake_ip_names, const records::DefaultDns& dns);

// Sets "nameserver-policy" to ai_dns_policy() and "default-nameserver" to
// the "nameserver" entries that name their resolver by an IP address (the
// built-in direct list when none does). No-op on a value that is no
// mapping.
void add_nameserver_policy(YamlValue& dns);

// Adds every host name (not an IP address, not yet a key) to
// "dns"."nameserver-policy" with the bootstrap server, the first entry of
// "dns"."proxy-server-nameserver", as its value; keys already there keep
// their values. Unchanged without names or without a bootstrap server.
std::string pin_server_names_to_bootstrap(std::string_view text, std::span<const std::string> host_names);

// The two public resolvers of a region code (trimmed, compared exactly).
std::vector<std::string> region_resolvers(std::string_view region);

// The upper-case code of the first rule "GEOIP,<two letters>,DIRECT[,...]"
// (fields trimmed) of a "rules" sequence; none without one.
std::optional<std::string> region_from_rules(const YamlValue& rules);

// One WireGuard DNS entry: trimmed, without a leading "udp://", accepted
// when it is an IP address or an IP address with a port (IPv6 then in
// brackets); otherwise warned about and none.
std::optional<std::string> plain_resolver_entry(std::string_view entry);

// The "fake-ip-filter" list: the fixed names that must see real addresses,
// then each extra name trimmed, blank ones skipped.
std::vector<std::string> fake_ip_filter_names(std::span<const std::string> extra);

// The AI-service names the product can send through their own resolver.
std::span<const std::string_view> ai_service_hosts();
// Each AI-service name mapped to that one DNS-over-HTTPS resolver.
YamlValue ai_dns_policy();

}  // namespace vexo::core::dns_policy
