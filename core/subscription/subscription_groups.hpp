#pragma once
// Server groups of an engine-YAML subscription (members through nested
// groups, filters and excluded types), and the engine YAML of a balancer:
// its proxies under one url-test group "PROXY".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records/wg_error.hpp"
#include "core/subscription/raw_yaml.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

using engine::schema::YamlValue;

// The connectivity check of the url-test group: a plain HTTP address that
// answers "/generate_204" with an empty 204 (the automatic group and the
// delay tests use the same one).
extern const std::string_view kConnectivityCheckUrl;

// ---- Groups of a subscription ----

// One server of the subscription as the reader took it.
struct GroupServer {
  std::string name;  // the entry's "name" as written
  std::string link;  // the reader's entry link
  std::string type;  // the converted proxy type, lower-cased
};

// What resolving a group works on; the engine-YAML reader fills it.
struct GroupContext {
  std::vector<const RawYaml*> groups;                         // the "proxy-groups" mappings, by position
  std::unordered_map<std::string, std::size_t> group_index;   // group name -> position
  std::vector<GroupServer> servers;                           // in body order
  std::unordered_map<std::string, std::size_t> server_index;  // name -> position in servers (the last of a name)
  bool declares_providers = false;                            // "proxy-providers" is a non-empty mapping
  // Work left for resolving the groups of this body (list items, servers
  // filtered, patterns compiled and matched); a group whose resolution
  // would spend more is hidden, so hostile nesting cannot multiply the
  // work without bound.
  mutable std::uint64_t budget = 4'000'000;
};

// Positions in GroupContext::servers, in member order; duplicates kept.
using GroupMembers = std::vector<std::size_t>;

// The members of group `index`, following nested groups, "include-all" and
// the filters; none when a nested group takes servers from providers, a
// nested group gives none, or a filter pattern does not compile. `path`
// holds the groups being resolved (the caller starts it with `index`);
// cycles and chains of more than 9 groups skip the offending member.
std::optional<GroupMembers> read_subscription_groups(std::size_t index, const GroupContext& context,
                                                     std::vector<std::size_t>& path);

// Whether the group takes servers from proxy providers.
bool group_uses_providers(const RawYaml& group, const GroupContext& context);

// ---- Balancer YAML ----

// The url-test group "PROXY" over the given names.
YamlValue build_url_test_group(const std::vector<std::string>& names);

// "tun", the proxies, the one group and "MATCH,PROXY" as YAML text;
// ProtocolUrlParse "balancer yaml emit: …" when the writer fails.
std::expected<std::string, records::WgError> assemble_clash_yaml(const std::vector<YamlValue>& proxies,
                                                                 const YamlValue& group);

// The top-level proxy mappings of a text whose group "PROXY" is a url-test
// group; empty otherwise (also for a text that is no YAML).
std::vector<YamlValue> read_url_test_members(std::string_view config);

// One member of a balancer as the screens show it.
struct BalancerMember {
  std::string name;      // "name", else "PROXY"
  std::string endpoint;  // "server:port", the server without a port, the name without a server
  std::string server;
  std::string type;
  std::string config;  // YAML of {"proxies": [the mapping]}; empty when it cannot be written
  bool operator==(const BalancerMember&) const = default;
};

BalancerMember balancer_member_from_proxy(const YamlValue& proxy);
// One member per top-level proxy mapping of a text whose group "PROXY" is a
// url-test group, in order; empty otherwise (also for a text that is no
// YAML).
std::vector<BalancerMember> balancer_members(std::string_view config);

}  // namespace vexo::core::subscription
