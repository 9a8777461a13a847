/*
 * Maps a rule set's behaviour to its two spellings through one table indexed by the enum's value.
 */
#include "engine/common/ruleset/rule_set_behavior.hpp"

#include <array>

namespace vexo::engine::ruleset {

namespace {

struct Names {
  std::string_view display;
  std::string_view debug;
};

constexpr std::array<Names, 3> kNames{{{"Domain", "Domain"}, {"IPCIDR", "Ipcidr"}, {"Classical", "Classical"}}};

const Names& names(RuleSetBehavior behavior) {
  auto i = static_cast<std::size_t>(behavior);
  // A value past the table takes the last row: 7 reads as Classical instead of indexing out of
  // bounds.
  return kNames[i < kNames.size() ? i : kNames.size() - 1];
}

}  // namespace

std::string_view behavior_display_name(RuleSetBehavior behavior) { return names(behavior).display; }

std::string_view behavior_debug_name(RuleSetBehavior behavior) { return names(behavior).debug; }

}  // namespace vexo::engine::ruleset
