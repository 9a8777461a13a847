#pragma once
// The route explanation as the UI reads it.
// Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// One rule the explanation passed over, or the lookup after the last rule:
// the rule's position and why ("ip_rule_for_domain", "not_downloaded", ...).
struct RouteStep {
  std::uint32_t index = 0;
  std::string code;
  bool operator==(const RouteStep&) const = default;
};
VEXO_UI_RECORD(RouteStep, index, code);

// What a preset does with a typed target: the deciding rule (absent when
// none matched), "block", "direct" or "proxy", the steps, and whether the
// target left through the AI-service exit.
struct RouteExplanation {
  std::optional<std::uint32_t> rule_index;
  std::string outcome;
  std::vector<RouteStep> steps;
  bool ai_exit = false;
  bool operator==(const RouteExplanation&) const = default;
};
VEXO_UI_RECORD(RouteExplanation, rule_index, outcome, steps, ai_exit);

}  // namespace vexo::app::bridge
