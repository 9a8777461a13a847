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


}  // namespace vexo::bridge

// HappImportResult: the stored preset's name and the importer's remarks on
// what it left out (generated from core/bridge/api_records.txt).
#include "core/bridge/types_presets.generated.hpp"
#include "core/bridge/types_presets.wire.generated.hpp"
