#pragma once
// The three ways a preset from outside reaches the presets folder besides
// the user's own edits, each with its own rules for the name, the origin
// and name clashes: a catalogue asset shipped with the program, the preset
// a subscription provides, and a preset downloaded from a URL (or pasted as
// another client's routing profile).

#include <expected>
#include <optional>
#include <string_view>

#include "core/preset/preset_record.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::preset {

// A preset YAML text (downloaded, pasted or shipped) as a record, or
// PresetParse "preset YAML: " and the reader's error.
std::expected<PresetRecord, records::WgError> parse_preset_document(std::string_view yaml);

// A catalogue asset (a preset YAML with "catalog_version") as a record not
// yet stored: the given name (trimmed) replaces the document's, the origins
// and the AI-service DNS flag are cleared; with a catalogue id the catalogue
// origin records it and the asset's version. Fails with PresetParse.
std::expected<PresetRecord, records::WgError> read_catalog_asset(std::string_view yaml,
                                                                 std::optional<std::string_view> name,
                                                                 std::optional<std::string_view> catalog_id);

// Stores the subscription's preset under `name`, keeping the AI-service DNS
// choice the user made on the subscription's earlier preset, and removes the
// subscription's presets of other names (it renamed its preset). A user's
// own preset of that name is never replaced (PresetNameConflict).
std::expected<PresetRecord, records::WgError> install_subscription_as_preset(std::string_view yaml,
                                                                             std::string_view name,
                                                                             const SubscriptionOrigin& origin);

// Stores a downloaded or pasted preset (source_url and last_updated set by
// the caller) after checking every rule entry. It replaces a stored preset
// of the same name only when both came from the same URL.
std::expected<PresetRecord, records::WgError> store_fetched_preset(PresetRecord record);

}  // namespace vexo::core::preset
