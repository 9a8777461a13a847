#include "engine/common/ruleset/rule_set_behavior.hpp"

namespace vexo::engine::ruleset {

std::string_view behavior_display_name(RuleSetBehavior behavior) {
  switch (behavior) {
    case RuleSetBehavior::Domain: return "Domain";
    case RuleSetBehavior::Ipcidr: return "IPCIDR";
    case RuleSetBehavior::Classical: return "Classical";
  }
  return "Classical";
}

std::string_view behavior_debug_name(RuleSetBehavior behavior) {
  switch (behavior) {
    case RuleSetBehavior::Domain: return "Domain";
    case RuleSetBehavior::Ipcidr: return "Ipcidr";
    case RuleSetBehavior::Classical: return "Classical";
  }
  return "Classical";
}

}  // namespace vexo::engine::ruleset
