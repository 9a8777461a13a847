#pragma once
// The smaller engine configurations: passthrough (the source's server
// carries everything), corporate connections only, and the throw-away
// engine of the delay tests; the fake-IP filter list; the groups "PROXY"
// of a balancer; and the automatic group of a configuration with its
// member proxies.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/adapter_support.hpp"
#include "core/wrapper/proxies_section.hpp"

namespace vexo::core::wrapper {

// "mixed-port", "ipv6", "dns" (dns_policy::generated_dns_section), "tun" when on, the
// proxies, the group of a balancer, and the one rule "MATCH,PROXY".
std::expected<std::string, WgError> build_clash_config_for_yaml(const ZaviraSource& source, bool tun_enabled,
                                                                std::uint16_t mixed_port, const DnsInputs& dns);

// "mixed-port", "ipv6", "dns" from the corporate servers, "tun" always, and
// the one rule "MATCH,DIRECT"; no proxies.
std::expected<std::string, WgError> build_corporate_only_config(std::uint16_t mixed_port,
                                                                std::span<const std::string> dns_servers);

// "ipv6", one proxy per entry (records::probe_proxy_mapping), the select
// group "url-test" over them and "MATCH,url-test". Clash with the first
// entry's refusal, or "ephemeral yaml emit: ...".
std::expected<std::string, WgError> ephemeral_engine_config(std::span<const records::ProbeTarget> entries);

// The url-test group "PROXY" over the names (interval 300, tolerance 50).
YamlValue balancer_url_test_group(const std::vector<std::string>& names);

// Whether the text's group "PROXY" is an automatic group ("vexo-auto").
bool config_has_auto_group(std::string_view config);

// A member of an automatic group: its name and a copy of its proxy.
using AutoGroupMember = std::pair<std::string, YamlValue>;
struct AutoGroupMembers {
  YamlValue group;
  std::vector<AutoGroupMember> members;
};

// The first group "PROXY" of type "vexo-auto" and its members in group
// order; none without such a group, without "proxies", or when a member is
// not a text or names no proxy.
std::optional<AutoGroupMembers> auto_group_members(const YamlValue& config);
// The same on a text; none when it does not read as one mapping.
std::optional<std::vector<AutoGroupMember>> auto_group_members_of_config(std::string_view config);

}  // namespace vexo::core::wrapper
