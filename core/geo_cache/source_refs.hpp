#pragma once
// Which sources the stored presets name, by which role, and which cache
// slots they occupy: the needs of one preset, the sources a refresh
// fetches, the slots clean-up keeps, and how fresh a cached source is. Also
// the three questions the UI asks of them: every source URL the presets
// name, which sources of one preset are missing or old, and the facts of a
// stored list.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/geo_cache/geo_cache.hpp"
#include "core/preset/preset_record.hpp"

namespace vexo::core::geo_cache {

using preset::PresetRecord;

// The oldest a geo file (geoip, geosite, geoip.dat) and a list may be.
inline constexpr std::chrono::seconds kGeoMaxAge{604800};
inline constexpr std::chrono::seconds kListMaxAge{86400};
// The synthetic URL of one geoip.dat tag: "<dat URL>#vexo-geoip-tag=" and
// the tag in lower case.
inline constexpr std::string_view kGeoipTagMarker = "#vexo-geoip-tag=";
std::string geoip_tag_url(std::string_view dat_url, std::string_view tag);

struct SourceRef {
  std::string url;
  SourceRole role = SourceRole::Geoip;
  bool operator==(const SourceRef&) const = default;
};

// The preset's geoip.dat URL unless it is absent or blank.
std::optional<std::string> present_geoip_dat_url(const PresetRecord& preset);

// What one preset needs, in order: its geoip URL (not the country
// database), its geoip.dat URL when it has "geoip:" rules and it differs
// from the geoip URL, its geosite URL when it has "geosite:" rules and
// differs from both, then its lists that are no geo file of any preset.
std::vector<SourceRef> preset_sources(const PresetRecord& preset, std::span<const PresetRecord> all);
// Every geoip, geosite and geoip.dat URL of the presets.
std::set<std::string> preset_geo_urls(std::span<const PresetRecord> presets);
// The list URLs of the presets' rules, sorted by byte value, each once.
std::vector<std::string> preset_list_urls(std::span<const PresetRecord> presets);
// The list URLs of `wanted` without the geo URLs of `all` (the country
// database too); each one dropped is logged.
std::vector<std::string> lists_without_geo_urls(std::span<const PresetRecord> wanted,
                                                std::span<const PresetRecord> all);
// The role the presets give the URL, first match: the country database or
// a geoip URL, a geoip.dat URL, a geosite URL, a list.
std::optional<SourceRole> source_role_of(std::string_view url, std::span<const PresetRecord> presets);
// The geo sources of every preset (no fixed order), then every list.
std::vector<SourceRef> refresh_sources(std::span<const PresetRecord> presets);
// The slots stored presets use: geoip and geosite always, geoip.dat and
// its tag lists when the URL is present, every list.
std::set<std::filesystem::path> referenced_slot_paths(std::span<const PresetRecord> presets,
                                                      const SlotPathProvider& slots = shipped_slot_paths());

enum class Freshness : std::uint8_t { Missing, Stale, Fresh };
// Missing when the slot is absent, not a plain file, empty or not usable
// for the role; stale when older than the role's limit; an I/O error only
// when the slot cannot be read.
std::expected<Freshness, IoError> source_freshness(const std::filesystem::path& slot, SourceRole role,
                                                   Clock::time_point now);

// The stored presets, or the loader's failure text.
using PresetLoader = std::function<std::expected<std::vector<PresetRecord>, std::string>()>;
// The preset store's loader.
PresetLoader stored_presets();

struct StaleSource {
  std::string url;
  SourceRole role = SourceRole::Geoip;
  bool missing = false;  // false: cached but older than its limit
  bool operator==(const StaleSource&) const = default;
};

// Every source URL the presets name, in byte order. PresetParse
// "list: {error}".
std::expected<std::vector<std::string>, WgError> referenced_source_urls(const PresetLoader& presets = stored_presets());
// The missing sources of the preset, then the stale ones. PresetParse
// "list: {error}" or "preset {id} not found".
std::expected<std::vector<StaleSource>, WgError> stale_sources(std::string_view preset_id, Clock::time_point now,
                                                               const PresetLoader& presets = stored_presets());

struct RuleSetInfo {
  std::string format;    // "mrs", "text"
  std::string behavior;  // "domain", "ipcidr", "classical"
  std::uint64_t rules = 0;
  std::uint64_t dropped = 0;
  std::optional<std::uint64_t> fetched_at;  // Unix seconds
  std::uint64_t size = 0;
  bool operator==(const RuleSetInfo&) const = default;
};
// The facts of the stored list of `url`; none without a readable header.
std::optional<RuleSetInfo> rule_set_info(std::string_view url, const SlotPathProvider& slots = shipped_slot_paths());

}  // namespace vexo::core::geo_cache
