#pragma once
// The list entry of a stored preset, and the one-time removal of the
// "direct" name servers that built-in presets of earlier releases shipped
// with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/preset/preset_record.hpp"

namespace vexo::core::preset {

using records::PresetSummary;

PresetSummary preset_summary(const PresetRecord& record);

// Empties the DNS "direct" list of every stored catalogue preset that still
// holds exactly the list its catalogue id shipped with, then records in
// AppState that this has run; once recorded, later calls return 0 without
// reading a preset. Gives the number of presets cleared; fails with the
// folder's failure or "<n> preset(s) could not be saved" (the flag then
// stays unset, so the next start tries again).
std::expected<std::uint32_t, std::string> clear_shipped_dns_sections();

}  // namespace vexo::core::preset
