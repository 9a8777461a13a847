#pragma once
// The "dns" mapping of every engine configuration the system writes: the
// engine's own resolver in fake-IP mode, the servers of directly resolved
// names, the servers reached through the proxy, and for a preset the
// servers its names are chosen from (the preset's own, else the user's,
// else the built-in ones). Also the few readers of a written configuration
// that the DNS policy asks.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/preset/preset_record.hpp"
#include "core/records/app_state.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::preset {

using engine::schema::YamlValue;

// The engine's resolver listens on loopback, on a port of its choice.
inline constexpr std::string_view kDnsListen = "127.0.0.1:0";
inline constexpr std::string_view kFakeIpRange = "198.18.0.1/16";
// The outbound the proxied servers of a preset go through.
inline constexpr std::string_view kDnsProxyName = "PROXY";
// The fallback filter's country when the preset names no home country.
inline constexpr std::string_view kDefaultGeoipCode = "RU";

// "enable", "listen", "ipv6", "enhanced-mode", "fake-ip-range" and
// "fake-ip-filter" (written even when the list is empty), in that order.
YamlValue dns_defaults(std::span<const std::string> fake_ip_filter);

// dns_defaults, then "nameserver"; with a proxy, "fallback" (each server
// routed through it), "fallback-filter" (geoip with `geoip_code`) and
// "rule-nameserver" when given (written as given); last
// "proxy-server-nameserver" (the name servers again).
YamlValue preset_dns_section(std::span<const std::string> nameservers, std::span<const std::string> fallback,
                             std::string_view geoip_code, std::optional<std::string_view> proxy,
                             std::span<const std::string> fake_ip_filter,
                             std::optional<std::span<const std::string>> rule_nameservers = std::nullopt);

// The section of a preset: name servers and fallback from the preset's own
// lists, else the user's, else the built-in ones; with resolve_unmatched,
// "rule-nameserver" holds the proxied servers that are not name servers.
YamlValue build_preset_dns(const PresetRecord& preset, std::span<const std::string> fake_ip_filter,
                           const records::DefaultDns& user);

// The section of a configuration of corporate connections only: the given
// servers that go out directly (the built-in direct ones when none do), no
// fallback.
YamlValue corporate_dns_section(std::span<const std::string> servers);

// The upper-case code of the first direct "geoip:" rule with a two-letter
// code, else "RU".
std::string fallback_geoip_code(std::span<const PresetRule> rules);

// The first text "name" of the items of the list under `key` ("proxy-groups"
// gives the first group); none without one.
std::optional<std::string> first_item_name(const YamlValue& config, std::string_view key);
// The "dns" mapping has "enable" true.
bool dns_enabled(const YamlValue& config);
// Both the top-level "ipv6" and the "dns" mapping's "ipv6" are true.
bool ipv6_enabled(const YamlValue& config);

}  // namespace vexo::core::preset
