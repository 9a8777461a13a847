#pragma once
// A routing preset from a classic engine configuration (Clash-format YAML
// with a "rules:" list): the rules a preset can express become entries with
// an action, the final "MATCH" rule gives the default action, and every
// other rule is left out without a word. Proxies, groups and DNS of the
// configuration are not read, and nothing is stored.

#include <expected>
#include <optional>
#include <string_view>

#include "core/preset/preset_record.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::preset {

// The record, or PresetParse with "clash YAML: " and the parser's error,
// "missing or empty `rules:` block — not a Clash config" or "no convertible
// rules in this YAML". A name that is absent or blank gives "Imported from
// Clash".
std::expected<PresetRecord, records::WgError> convert_clash_to_preset(std::string_view yaml,
                                                                      std::optional<std::string_view> name);

}  // namespace vexo::core::preset
