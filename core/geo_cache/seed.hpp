#pragma once
// Seeding: before an engine start, an empty country-database slot is
// filled from the copy that ships with the program, so the first run
// routes by country before any download. A download that lands first
// wins; the seeded slot gets no fetch record, so its fetch time is the
// copy's last-write time.
//
// The shipped copies lie in the assets folder of the install tree (see
// docs/geo_seed.md): the program's folder / "data" / "uikit_assets" /
// "assets", the seed table's asset names below it.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vexo::core::geo_cache {

// The UI module's asset folder inside "data", as the UI build lays it out.
inline constexpr std::string_view kUiAssetsFolder = "uikit_assets";

struct SeedRow {
  std::string url;    // the source whose slot is seeded
  std::string asset;  // below the assets folder
};
// The country-database address with "geo/dbip-country-lite.mmdb".
std::vector<SeedRow> seed_table();

// The assets folder of the running program; none when its path or folder
// is unknown.
std::optional<std::filesystem::path> shipped_assets_folder();

// Seeds every empty slot of the table from `assets`; never fails (every
// problem is a warning). `missing_warned` keeps the missing-asset warning
// to once per run.
void seed_geo_cache_from(const std::filesystem::path& assets, std::atomic<bool>& missing_warned);
// The same from the shipped assets folder, warning once per process.
void seed_geo_cache();

}  // namespace vexo::core::geo_cache
