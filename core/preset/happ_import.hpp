#pragma once
// A routing preset from Happ's routing profile: a JSON object, plain or in a
// deep link "happ://routing/add/<base64>" (or ".../onadd/..."). Entries the
// rule check refuses and settings a preset has no place for are named in
// notes; they never fail the import.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::preset {

// The largest profile JSON taken, in bytes.
inline constexpr std::size_t kHappProfileLimit = 262144;

struct HappImport {
  PresetRecord record;
  // In order: the other client's own settings that were present, then
  // "<key>: <entry>" for each refused entry, then "RouteOrder: <text>" when
  // the order is not the three actions.
  std::vector<std::string> notes;
};

// The profile's JSON text: the decoded base64 of a deep link, or the input
// itself when it begins (after white space) with "{". PresetParse with
// "happ deeplink base64: ...", "happ utf8: ...", "input is not a happ
// deeplink or JSON" or "happ profile is N bytes, over the 262144 limit".
std::expected<std::string, records::WgError> parse_happ_link(std::string_view input);

// The preset of a profile given as a link or as JSON; parse_happ_link's
// failure, or PresetParse "happ JSON: " and the reader's error.
std::expected<HappImport, records::WgError> import_happ_json(std::string_view input);

// SHA-256 of the JSON text, 64 lower-case hex digits: what a subscription
// remembers of the profile it installed.
std::string happ_profile_fingerprint(std::string_view json);

}  // namespace vexo::core::preset
