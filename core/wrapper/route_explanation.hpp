#pragma once
// What a preset would do with one typed target, worked out without the
// engine: the rules are walked in order against the geo data and rule
// lists in the geo cache; the first rule that matches decides, and every
// rule that cannot be decided offline leaves a step saying why.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/preset_records.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::geoip_dat {
class GeoLookups;
}

namespace vexo::core::wrapper {

struct RouteWalk {
  std::optional<std::uint64_t> rule_index;  // the rule that decided
  records::RuleAction outcome = records::RuleAction::Proxy;
  std::vector<records::RouteStep> steps;
  bool ai_exit = false;  // left through the AI-service exit, not by a rule
  bool operator==(const RouteWalk&) const;
};

// The text of an outcome: "block", "direct" or "proxy".
std::string_view route_outcome_name(records::RuleAction outcome);

// The walk for `target` (trimmed; an IP address, else a domain name in its
// normalised form). Fails only with PresetEntryInvalid "not a domain or an
// IP address". Blocking: reads the geo cache through `geo`.
std::expected<RouteWalk, records::WgError> explain_preset_route(const preset::PresetRecord& preset,
                                                                std::string_view target,
                                                                std::optional<std::uint16_t> port, bool ai_experiment,
                                                                const geoip_dat::GeoLookups& geo);

}  // namespace vexo::core::wrapper
