#pragma once
// Keeping the geo cache in step with the stored presets: the slots of
// retired sources go once no preset names them, slots, temporary files and
// fetch records no preset uses go too, and a country database the UI
// downloaded itself is stored into its slot. A failed deletion is logged
// and tried again at the next run; the file stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string_view>

#include "core/geo_cache/geo_cache.hpp"
#include "core/geo_cache/source_refs.hpp"

namespace vexo::core::geo_cache {

// A temporary file older than this is left over from a run that ended.
inline constexpr std::chrono::seconds kTempFileMaxAge{3600};

// Deletes the slots (and then the fetch records) of the retired sources no
// preset names in any role: the number of slots deleted, or the first
// failure met (the loop goes on past it).
std::expected<std::uint64_t, IoError> clean_retired_slots(std::span<const PresetRecord> presets);
// The same over the stored presets. PresetParse "list: {error}" or
// "delete retired: {error}".
std::expected<std::uint64_t, WgError> clean_retired_geo_slots(const PresetLoader& presets = stored_presets());

// Deletes the ".dat" slots not in `referenced`, the ".tmp" files written
// more than an hour before `now`, and the fetch records whose slot is gone
// or not referenced: the number of slots and temporary files deleted.
std::expected<std::uint64_t, IoError> clean_unused_cache_files(const std::set<std::filesystem::path>& referenced,
                                                               Clock::time_point now);
// The same for the stored presets' slots, now. PresetParse "list: {error}"
// or "delete unused: {error}".
std::expected<std::uint64_t, WgError> clean_unused_geo_cache(const PresetLoader& presets = stored_presets());

// Checks the bytes for the role, writes them into the slot of `url` and
// records `now` as their fetch time: the number of bytes stored. GeoFetch
// "path resolve: {reason}", the role's GeoCorrupt, or the write's failure.
std::expected<std::uint64_t, WgError> store_country_database(std::string_view url, SourceRole role,
                                                             std::span<const std::uint8_t> bytes,
                                                             Clock::time_point now = Clock::now());
// store_country_database at the country-database address as geoip.
std::expected<std::uint64_t, WgError> store_dbip_geoip(std::span<const std::uint8_t> bytes);

}  // namespace vexo::core::geo_cache
