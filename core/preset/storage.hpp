#pragma once
// The presets folder: one YAML document per preset in "presets" under the
// core's state folder, read afresh on every call (no index, no cache, no
// lock). Which file holds which preset is decided by the name inside it;
// each name has two candidate files, the shared one that older versions
// also use and, for names whose slug could collide, an own file with a
// hash of the name.
//
// Files are replaced whole through a temporary sibling and a rename, so a
// failed write leaves the stored preset as it was, and a link at the target
// name is replaced, never followed. A file at the target that holds no
// readable preset is kept aside as "<file>.corrupt" before it is replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::preset {

// The folder's name in the state folder.
inline constexpr std::string_view kPresetsFolder = "presets";
// A preset file larger than this is not read (real ones are kilobytes).
inline constexpr std::uint64_t kPresetFileMaxBytes = std::uint64_t{8} << 20;

// The state folder joined with "presets", or "no state dir". Nothing is
// created.
std::expected<std::filesystem::path, std::string> presets_dir();

// Every stored preset, sorted by name: presets_dir, then read_presets_dir.
std::expected<std::vector<PresetRecord>, std::string> load_presets();

// load_presets with its failure as PresetParse "list: " and the cause.
std::expected<std::vector<PresetRecord>, records::WgError> list_stored_presets();

// The stored preset named exactly `name`: list_stored_presets' failure, or
// PresetParse "preset \"<name>\" not found".
std::expected<PresetRecord, records::WgError> find_stored_preset(std::string_view name);

// The presets in `dir` sorted by name (byte order), each name once (from
// the file written last; at equal times from its shared file). A missing
// folder is empty; a file that cannot be read or parsed is skipped with a
// warning. Fails only when the folder cannot be listed.
std::expected<std::vector<PresetRecord>, std::string> read_presets_dir(const std::filesystem::path& dir);

// The preset in one file; none when it is missing, not a regular file of at
// most kPresetFileMaxBytes, not UTF-8 or not a valid preset.
std::optional<PresetRecord> read_preset_at(const std::filesystem::path& path);

// Whether `held` is a preset named exactly `name`.
bool holds_preset_named(const std::optional<PresetRecord>& held, std::string_view name);

// Stores one preset in `dir` (created when missing), at its shared file
// when that is free or already holds it, else at its own file; a second
// copy at the other file is removed afterwards. Fails with
// PresetNameConflict (the name of the preset in the way) or PresetParse
// ("mkdir: ", "yaml emit: ", "write: " and the cause).
std::expected<void, records::WgError> write_preset_file(const std::filesystem::path& dir, const PresetRecord& record);

// write_preset_file in presets_dir(); "path resolution: no state dir" when
// there is none.
std::expected<void, records::WgError> save_preset_file(const PresetRecord& record);

// Removes the files that hold the preset of this name; a name no file holds
// is no error.
std::expected<void, records::WgError> delete_preset_files(std::string_view name);

// Stores a copy of the preset `source` under `new_name` (trimmed), without
// its origin (source URL, last update, catalogue and subscription).
std::expected<PresetRecord, records::WgError> duplicate_preset_files(std::string_view source,
                                                                     std::string_view new_name);

// Sets the DNS section's ai_via_comss flag of a stored preset; nothing is
// written when it already has the value.
std::expected<void, records::WgError> set_ai_via_comss(std::string_view name, bool enabled);

// ASCII letters (lowered) and digits kept, every run of other characters
// one "-", none at either end: "My  VPN!" gives "my-vpn", a Cyrillic name "".
std::string preset_slug(std::string_view name);
// The slug, or "preset" when it is empty.
std::string preset_file_stem(std::string_view name);
// dir / "<stem>.yaml".
std::filesystem::path preset_shared_file(const std::filesystem::path& dir, std::string_view name);
// The shared file for an ASCII name with a slug; else
// dir / "<stem>-<8 hex digits of the name's SHA-256>.yaml".
std::filesystem::path preset_own_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace vexo::core::preset
