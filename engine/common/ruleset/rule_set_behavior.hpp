#pragma once
// What a rule set holds, fixed per provider by its "behavior" key.

#include <cstdint>
#include <string_view>

namespace vexo::engine::ruleset {

enum class RuleSetBehavior : std::uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };

// "Domain", "IPCIDR", "Classical": the control API's names.
std::string_view behavior_display_name(RuleSetBehavior behavior);
// "Domain", "Ipcidr", "Classical": the names in messages.
std::string_view behavior_debug_name(RuleSetBehavior behavior);

}  // namespace vexo::engine::ruleset
