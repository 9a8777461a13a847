#pragma once
// Small rules over preset rules, rule-list texts, links and proxy mappings
// that the preset store, the core API, the rule-list normaliser, the
// subscription reader and the automatic group share. All are pure; only
// rules_from_api fails.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/auto_member_names.hpp"
#include "core/records/preset_file.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::records {

// A preset rule as the UI passes it: the action is still a text.
struct ApiRule {
  std::string entry;
  std::string action;
  bool operator==(const ApiRule&) const = default;
};

// ---- The order of the legacy copy ----

// counts[a][b]: pairs of counted rules in which the earlier one has action
// a and the later one action b (indices by RuleAction).
using PairCounts = std::array<std::array<std::uint64_t, 3>, 3>;

// The pair counts of a preset's rules in order; entries that the check
// refuses are not counted.
PairCounts rule_pair_counts(std::span<const PresetRule> rules, const RuleEntryCheck& classify);
// The same over the actions of the counted rules, in order.
PairCounts rule_pair_counts(std::span<const RuleAction> actions);
// The pairs that the order (a, b, c) of the actions would route the other
// way round: counts[c][a] + counts[b][a] + counts[c][b].
std::uint64_t route_order_cost(const std::array<RuleAction, 3>& order, const PairCounts& counts);
// Of the six orders of the actions, the one that the fewest pairs would see
// reversed; between equal scores the earlier of block-direct-proxy,
// block-proxy-direct, direct-block-proxy, direct-proxy-block,
// proxy-block-direct, proxy-direct-block.
std::array<std::string_view, 3> legacy_group_order(const PairCounts& counts);

// ---- Conversions and lists ----

// The rules with their actions; an action other than exactly "block",
// "direct" or "proxy" fails the whole list (PresetParse).
std::expected<std::vector<PresetRule>, WgError> rules_from_api(std::span<const ApiRule> rules);

// The meaningful lines of a plain rule list, trimmed: not empty, not
// beginning with "#" or "//". Views into `text`.
std::vector<std::string_view> rule_list_lines(std::string_view text);

// The tags of the geoip entries, in order.
std::vector<std::string> geoip_tags_of_rules(std::span<const std::string> entries, const RuleEntryCheck& classify);

// The part of a link that identifies its server (host and port as written,
// user information and fragment left out), or none when nothing is left.
std::optional<std::string_view> link_authority(std::string_view link);

// ---- Automatic-group members ----

// One member of a load-balancing automatic group as the screens list it.
struct BalancerMember {
  std::string member_id;
  std::string endpoint;
  std::string type;
  std::string display;  // "server:port|type"
  std::string config;   // the one-proxy YAML text
  bool operator==(const BalancerMember&) const = default;
};

// The member that a "proxies" mapping named "PROXY-" and a member id is;
// none for any other mapping.
std::optional<BalancerMember> balancer_member_of_mapping(const YamlValue& proxy, const SummarizeProxy& summarize);

// A member as the automatic group builder receives it.
struct AutoGroupMember {
  std::string name;
  std::string link;
};
using MemberFilter = std::set<std::string, std::less<>>;
// Whether the member's name is in the filter (exact, with case).
bool member_in_filter(const AutoGroupMember& member, const MemberFilter& filter);

}  // namespace vexo::core::records
