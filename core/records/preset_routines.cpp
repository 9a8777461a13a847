#include "core/records/preset_routines.hpp"

#include <fmt/format.h>

#include "core/records/text_filters.hpp"

namespace vexo::core::records {

namespace {

constexpr std::size_t index_of(RuleAction a) { return static_cast<std::size_t>(a); }

}  // namespace

PairCounts rule_pair_counts(std::span<const PresetRule> rules, const RuleEntryCheck& classify) {
  std::vector<RuleAction> actions;
  actions.reserve(rules.size());
  for (const PresetRule& rule : rules) {
    if (classify(rule.entry).valid()) actions.push_back(rule.action);
  }
  return rule_pair_counts(actions);
}

PairCounts rule_pair_counts(std::span<const RuleAction> actions) {
  PairCounts counts{};
  std::array<std::uint64_t, 3> seen{};
  for (const RuleAction action : actions) {
    const std::size_t b = index_of(action);
    for (std::size_t a = 0; a < 3; ++a) counts[a][b] += seen[a];
    ++seen[b];
  }
  return counts;
}

std::uint64_t route_order_cost(const std::array<RuleAction, 3>& o, const PairCounts& c) {
  const std::size_t x = index_of(o[0]), y = index_of(o[1]), z = index_of(o[2]);
  return c[z][x] + c[y][x] + c[z][y];
}

std::array<std::string_view, 3> legacy_group_order(const PairCounts& c) {
  using enum RuleAction;
  static constexpr std::array<std::array<RuleAction, 3>, 6> kOrders = {{
      {Block, Direct, Proxy},
      {Block, Proxy, Direct},
      {Direct, Block, Proxy},
      {Direct, Proxy, Block},
      {Proxy, Block, Direct},
      {Proxy, Direct, Block},
  }};
  auto score = [&](const std::array<RuleAction, 3>& o) { return route_order_cost(o, c); };
  const auto* best = &kOrders[0];
  auto best_score = score(*best);
  for (const auto& order : kOrders) {
    auto s = score(order);
    if (s < best_score) {
      best = &order;
      best_score = s;
    }
  }
  return {action_name((*best)[0]), action_name((*best)[1]), action_name((*best)[2])};
}

std::expected<std::vector<PresetRule>, WgError> rules_from_api(std::span<const ApiRule> rules) {
  std::vector<PresetRule> out;
  out.reserve(rules.size());
  for (const ApiRule& rule : rules) {
    std::optional<RuleAction> action = action_of_name(rule.action);
    if (!action) {
      return std::unexpected(
          WgError::PresetParse(fmt::format("rule action must be block, direct or proxy, got \"{}\"", rule.action)));
    }
    out.push_back(PresetRule{rule.entry, *action});
  }
  return out;
}

std::vector<std::string_view> rule_list_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : trimmed_lines(text)) {
    if (!line.starts_with('#') && !line.starts_with("//")) out.push_back(line);
  }
  return out;
}

std::vector<std::string> geoip_tags_of_rules(std::span<const std::string> entries, const RuleEntryCheck& classify) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    RuleEntry kind = classify(entry);
    if (kind.kind == RuleEntryKind::GeoIp) out.push_back(std::move(kind.value));
  }
  return out;
}

std::optional<std::string_view> link_authority(std::string_view link) {
  std::string_view rest = link;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The fragment is a display name and may hold "@" ("DE @channel"); it must
  // not be taken for the end of user information, or distinct servers would
  // share one authority.
  rest = rest.substr(0, rest.find('#'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<BalancerMember> balancer_member_of_mapping(const YamlValue& proxy, const SummarizeProxy& summarize) {
  ProxySummary summary = summarize(proxy);
  if (!summary.name.starts_with(kAutoMemberPrefix)) return std::nullopt;
  BalancerMember out;
  out.member_id = summary.name.substr(kAutoMemberPrefix.size());
  out.display = auto_member_display(summary.server, auto_member_port_text(proxy), summary.type);
  out.endpoint = std::move(summary.endpoint);
  out.type = std::move(summary.type);
  out.config = std::move(summary.config);
  return out;
}

bool member_in_filter(const AutoGroupMember& member, const MemberFilter& filter) {
  return filter.contains(member.name);
}

}  // namespace vexo::core::records
