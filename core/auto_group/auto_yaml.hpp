#pragma once
// The automatic group "vexo-auto" as the product writes it into an engine
// configuration and reads it back: the group entry, the three builders, the
// member list for the screens and the readers that tell what a
// configuration holds. Plain functions over texts; nothing is kept.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/auto_member_names.hpp"
#include "core/records/preset_routines.hpp"
#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::auto_group {

using records::WgError;
using engine::schema::YamlEntry;
using engine::schema::YamlValue;

// The name of the main group of every configuration built here.
inline constexpr std::string_view kMainGroup = "PROXY";
inline constexpr std::string_view kAutoGroupType = "vexo-auto";
inline constexpr std::string_view kUrlTestType = "url-test";
// Every member's proxy is named this prefix and the member's identity.
inline constexpr std::string_view kMemberPrefix = records::kAutoMemberPrefix;
// The connectivity check the group and the re-test after a network move use
// (the engine's delay tests use the same address).
inline constexpr std::string_view kAutoGroupTestUrl = "http://www.gstatic.com/generate_204";

// One member as the screens show it.
using AutoBalancerMember = records::BalancerMember;

// Summarises one proxy mapping for the member naming and the screens.
using DescribeMember = records::SummarizeProxy;
// The summary built here: the name ("PROXY" when it is no text), server,
// port, type, endpoint "server:port" (the name without a server) and the
// one-proxy text.
records::ProxySummary describe_member_basic(const YamlValue& proxy);

// An automatic group's settings as read back from a configuration.
struct AutoGroupSpec {
  std::string key;
  std::optional<std::string> prefer;
  std::optional<std::vector<std::string>> only;
  bool operator==(const AutoGroupSpec&) const = default;
};
struct UrlTestGroup {
  bool operator==(const UrlTestGroup&) const = default;
};
// None, a url-test group, or an automatic group.
using AutoGroupLookup = std::variant<std::monostate, UrlTestGroup, AutoGroupSpec>;

// A tunnel name and the engine configuration text of that tunnel.
using NamedMember = std::pair<std::string, std::string>;

// The group entry: "name", "type", "proxies", "key", then "prefer" and
// "only" when given, then "url".
YamlValue auto_group_entry(const std::vector<std::string>& members, std::string_view key,
                           const std::optional<std::string>& prefer,
                           const std::optional<std::vector<std::string>>& only);

// The only proxy mapping of a member's configuration.
std::expected<YamlValue, WgError> member_proxy_from_yaml(std::string_view member, std::string_view text);

std::expected<std::string, WgError> build_auto_group_yaml(std::string_view key, const std::vector<NamedMember>& members,
                                                          const std::optional<std::vector<std::string>>& only);
std::expected<std::string, WgError> build_one_server_group_yaml(std::string_view key, const NamedMember& member);
std::expected<std::string, WgError> build_balancer_auto_yaml(std::string_view key, std::string_view config,
                                                             const std::optional<std::vector<std::string>>& only);

std::vector<AutoBalancerMember> auto_balancer_members(std::string_view config,
                                                      const DescribeMember& describe = describe_member_basic);

AutoGroupLookup find_auto_group_spec(std::string_view config);
bool has_auto_group(std::string_view config);
std::uint64_t count_proxies_in_yaml(std::string_view config);

// ---- The engine configuration around proxies and one group ----

// "tun", "proxies", "proxy-groups" (the one group) and the rule
// "MATCH,PROXY". Fails (ProtocolUrlParse) only when the writer does.
std::expected<std::string, WgError> assemble_clash_yaml(const std::vector<YamlValue>& proxies, const YamlValue& group);

// The top-level proxy mappings when the "PROXY" group is a url-test group;
// empty otherwise (also for a text that is not YAML).
std::vector<YamlValue> balancer_proxies(std::string_view config);

struct BalancerMemberRecord {
  YamlValue proxy;  // named "PROXY-" and the member id
  std::string member_id;
  AutoBalancerMember description;
};
// The members named by records::name_auto_members (the same server keeps
// its id across builds whatever it is called).
std::vector<BalancerMemberRecord> balancer_member_records(std::vector<YamlValue> proxies,
                                                          const DescribeMember& describe = describe_member_basic);

}  // namespace vexo::core::auto_group
