#pragma once
// The values of the preset functions: the list entry every storing function
// returns and the result of importing another client's routing profile.
// (Preset itself is in api_types.hpp: the route explanation takes it too.)
// Included at the end of wire_types.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/wire_types.hpp"
#include "core/records/preset_file.hpp"

namespace vexo::bridge {

// One stored preset in the list: its name (the API's `id`), counts of its
// rules by action and of its fixed DNS answers, and where it came from.
using core::records::PresetSummary;

// The stored preset's name and the importer's remarks on what it left out.
struct HappImportResult {
  std::string preset_id;
  std::vector<std::string> notes;
  bool operator==(const HappImportResult&) const = default;
};

VEXO_WIRE_FIELDS(PresetSummary, &PresetSummary::name, &PresetSummary::description, &PresetSummary::last_updated,
                 &PresetSummary::block_rules, &PresetSummary::direct_rules, &PresetSummary::proxy_rules,
                 &PresetSummary::dns_hosts, &PresetSummary::source_url, &PresetSummary::catalog_id,
                 &PresetSummary::subscription_id);
VEXO_WIRE_FIELDS(HappImportResult, &HappImportResult::preset_id, &HappImportResult::notes);

}  // namespace vexo::bridge
