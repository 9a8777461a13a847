/*
 * Deletes geo cache files that are no longer wanted and stores downloaded databases in their
 * slots. The sweeps that return IoError work on the lists they are handed; the WgError functions
 * around them load the presets first and turn failures into one error type. Both sweeps go on when
 * a single file can't be deleted, but the retired one hands its first slot failure to the caller
 * while the unused one just logs it.
 */
#include "core/geo_cache/cleanup.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::core::geo_cache {

namespace fs = std::filesystem;

namespace cleanup_detail {

constexpr log::Logger kCleanLog("vexo_wg_core::geo_cache");
constexpr log::Logger kFetchLog("vexo_wg_core::source_fetch");
constexpr log::Logger kApiLog("vexo_wg_core::api");

// Removes a file; false when it was already gone.
std::expected<bool, IoError> remove_file(const fs::path& path) {
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_code(ec, "remove"));
  return removed;
}

std::string file_name_text(const fs::path& path) { return path.filename().string(); }

// The last-write time as the system clock tells it, or none.
std::optional<Clock::time_point> written_at(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto time = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch and tick than the system clock, so the time is converted
  // before it can be compared with a caller's `now`.
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(time));
}

}  // namespace cleanup_detail

using namespace cleanup_detail;

std::expected<std::uint64_t, IoError> clean_retired_slots(std::span<const PresetRecord> presets) {
  std::uint64_t deleted = 0;
  std::optional<IoError> first_failure;
  for (const std::string& url : geo_endpoints().retired_urls) {
    // A retired URL that still has a role under the presets keeps its slot.
    if (source_role_of(url, presets)) continue;
    const std::string provider = cache_slot_name(url);
    const std::string host = log_host(url);
    auto slot = cache_slot_path(url);
    // An unresolved path takes the same failure branch as a failed delete, so `*slot` is valid
    // after the `continue` below.
    std::expected<bool, IoError> removed = slot ? remove_file(*slot) : std::unexpected(slot.error());
    if (!removed) {
      kCleanLog.warn("retired geo slot not deleted",
                     {{"provider", provider}, {"host", host}, {"error", removed.error().text}});
      // Later slots are still tried; one failure makes the whole call return an error, even if
      // other slots were deleted.
      if (!first_failure) first_failure = removed.error();
      continue;
    }
    if (*removed) {
      ++deleted;
      kCleanLog.info("retired geo slot deleted", {{"provider", provider}, {"host", host}});
    }
    // Reached even when the slot was already gone, so a leftover record is removed too. Failing
    // here is logged and doesn't change the result.
    const fs::path record = fetch_record_path(*slot);
    if (auto gone = remove_file(record); !gone) {
      kCleanLog.warn(
          "fetch record not deleted",
          {{"provider", provider}, {"host", host}, {"file", file_name_text(record)}, {"error", gone.error().text}});
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return deleted;
}

std::expected<std::uint64_t, WgError> clean_retired_geo_slots(const PresetLoader& load) {
  auto failed = [](WgError error) -> std::unexpected<WgError> {
    kFetchLog.warn("clean_retired: retired geo slots kept", {{"error", error.display()}});
    return std::unexpected(std::move(error));
  };
  auto presets = load();
  if (!presets) return failed(WgError::PresetParse("list: " + presets.error()));
  auto deleted = clean_retired_slots(*presets);
  if (!deleted) return failed(WgError::PresetParse("delete retired: " + deleted.error().system_text()));
  return *deleted;
}

// Membership in `referenced` is by path comparison, not file identity, so its paths must be
// spelled as the iteration of the cache directory yields them. A directory that doesn't exist
// counts as nothing to delete.
std::expected<std::uint64_t, IoError> clean_unused_cache_files(const std::set<fs::path>& referenced,
                                                               Clock::time_point now) {
  auto dir = geo_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    if (ec) return std::unexpected(IoError::from_code(ec, "stat"));
    return 0;
  }
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "list"));
  std::vector<fs::path> records;
  std::uint64_t deleted = 0;
  const auto remove_counted = [&](const fs::path& path) {
    auto removed = remove_file(path);
    if (!removed) {
      kCleanLog.warn("unused cache file not deleted",
                     {{"file", file_name_text(path)}, {"error", removed.error().text}});
    } else if (*removed) {
      ++deleted;
    }
  };
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error; files deleted until then stay deleted.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const fs::path& path = entry.path();
    const std::string ext = path.extension().string();
    if (ext == ".fetched") {
      // Records wait until the listing is done, because whether one stays depends on its slot
      // surviving this pass.
      records.push_back(path);
    } else if (ext == ".dat") {
      if (!referenced.contains(path)) remove_counted(path);
    } else if (ext == ".tmp") {
      auto written = written_at(entry);
      // A temporary file stays when its time is unreadable or in the future, or when its age is
      // exactly the limit.
      if (written && *written <= now && now - *written > kTempFileMaxAge) remove_counted(path);
    }
  }
  if (ec) return std::unexpected(IoError::from_code(ec, "list"));
  for (const fs::path& record : records) {
    // Drops the last extension alone: "x.dat.fetched" gives "x.dat".
    const fs::path slot = fs::path(record).replace_extension();
    std::error_code exists_ec;
    // A record needs a slot that is both referenced and present; if the existence check fails, the
    // record goes.
    if (referenced.contains(slot) && fs::exists(slot, exists_ec)) continue;
    if (auto gone = remove_file(record); !gone) {
      kCleanLog.warn("fetch record not deleted", {{"file", file_name_text(record)}, {"error", gone.error().text}});
    }
  }
  // Counts the .dat and .tmp files removed, not the records.
  return deleted;
}

std::expected<std::uint64_t, WgError> clean_unused_geo_cache(const PresetLoader& load) {
  auto presets = load();
  // Must stop here: the sweep deletes slots absent from the referenced set, so it can't run
  // without the presets.
  if (!presets) return std::unexpected(WgError::PresetParse("list: " + presets.error()));
  auto deleted = clean_unused_cache_files(referenced_slot_paths(*presets), Clock::now());
  if (!deleted) return std::unexpected(WgError::PresetParse("delete unused: " + deleted.error().text));
  return *deleted;
}

std::expected<std::uint64_t, WgError> store_country_database(std::string_view url, SourceRole role,
                                                             std::span<const std::uint8_t> bytes,
                                                             Clock::time_point now) {
  auto slot = cache_slot_path(url);
  if (!slot) return std::unexpected(WgError::GeoFetch("path resolve: " + slot.error().text));
  // Checked before the write, so rejected bytes leave the current slot as it was.
  if (!source_bytes_ok(role, bytes)) return std::unexpected(corrupt_source_error(role, bytes.size()));
  if (auto written = write_slot_atomically(*slot, bytes); !written) return std::unexpected(written.error());
  // Follows the slot write, so a failed write leaves no new record.
  write_fetch_record(url, *slot, now);
  return bytes.size();
}

std::expected<std::uint64_t, WgError> store_dbip_geoip(std::span<const std::uint8_t> bytes) {
  const std::string url = geo_endpoints().country_database_url;
  auto stored = store_country_database(url, SourceRole::Geoip, bytes);
  // Logged here and still returned, so the caller sees the same error.
  if (!stored) {
    kApiLog.warn("store_dbip_geoip: db-ip slot not written",
                 {{"host", log_host(url)}, {"error", stored.error().display()}});
  }
  return stored;
}

}  // namespace vexo::core::geo_cache
