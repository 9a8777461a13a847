#pragma once
// The geo cache: one flat folder "geo-cache" in the state folder holding
// one file (a slot) per source URL — country databases, geosite and
// geoip.dat files, stored rule lists and the per-tag lists cut from
// geoip.dat files — each with a fetch record beside it that says when its
// content was fetched. Here: the names of slots, records and temporary
// files, the atomic write, the serialised rename with its retries, the
// content check by role, the lookup of a usable cached file, and the
// finishing step of a geo download.
//
// Log events name a source by "provider" (cache_slot_name) and "host"
// (url_host), never by the full URL: a source URL may carry a token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/records/enums.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::geo_cache {

using records::IoError;
using records::SourceRole;
using records::WgError;
using Clock = std::chrono::system_clock;

inline constexpr std::string_view kCacheFolder = "geo-cache";
inline constexpr std::string_view kSlotSuffix = ".dat";
inline constexpr std::string_view kFetchRecordSuffix = ".fetched";

// "geoip", "geosite", "list", "geoip.dat".
std::string_view source_role_text(SourceRole role);

// The public addresses of the cache, replaceable as a whole so tests point
// them at loopback. The country database is never downloaded here (its
// slot is seeded or stored); the retired sources lose their slots once no
// stored preset names them.
struct GeoEndpoints {
  std::string country_database_url;
  std::vector<std::string> retired_urls;
};
GeoEndpoints default_geo_endpoints();
// A copy of the table in use.
GeoEndpoints geo_endpoints();
void set_geo_endpoints(GeoEndpoints endpoints);

// state_dir / "geo-cache", or NotFound "cannot resolve state dir".
std::expected<std::filesystem::path, IoError> geo_cache_dir();
// The 16 lower-case hex digits of the first 8 bytes of SHA-256(url), the
// text exactly as given.
std::string slot_key(std::string_view url);
// geo_cache_dir() / (slot_key + ".dat").
std::expected<std::filesystem::path, IoError> cache_slot_path(std::string_view url);
// "rs-" and the slot key: the source's name in logs and rule providers.
std::string cache_slot_name(std::string_view url);
// The URL's host for the "host" log field; none when it does not parse or
// has none.
std::optional<std::string> url_host(std::string_view url);
// url_host or the empty text.
std::string log_host(std::string_view url);
// `slot` with ".fetched" appended to its file name.
std::filesystem::path fetch_record_path(const std::filesystem::path& slot);
// A process-unique temporary name beside `target`: its file name, ".",
// the process id, "-", a process-wide counter and ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Owns a temporary file: deletes it when dropped unless kept (a failed
// delete is ignored).
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept;
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }
  // Deletes the file now unless kept.
  void release();

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

// The one lock of every rename onto a cache file, held across the retries.
std::mutex& cache_rename_lock();

// The rename itself and the pause between attempts, replaceable in tests.
struct RenameSeam {
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> pause;
};
inline constexpr int kRenameAttempts = 4;
inline constexpr std::chrono::milliseconds kRenamePause{100};

// Permission denied (EACCES, EPERM) is worth another attempt; the Windows
// sharing violation does not exist on Linux.
bool is_rename_retryable(const std::error_code& error);

enum class RenameOutcome : std::uint8_t { Placed, NotPlaced };

// Under the rename lock: up to 4 attempts 100 ms apart while the failure is
// retryable, replacing the target. Marks the guard kept on success; the
// guard deletes the temporary otherwise.
std::expected<void, std::error_code> rename_with_retry(TempFileGuard& temp, const std::filesystem::path& target,
                                                       const RenameSeam* seam = nullptr);
// The same name the download commit uses.
inline std::expected<void, std::error_code> rename_into_slot(TempFileGuard& temp, const std::filesystem::path& target,
                                                             const RenameSeam* seam = nullptr) {
  return rename_with_retry(temp, target, seam);
}
// Under the rename lock: NotPlaced (temporary deleted) when the target
// exists, else the rename with retries.
std::expected<RenameOutcome, std::error_code> rename_if_absent(TempFileGuard& temp, const std::filesystem::path& target,
                                                               const RenameSeam* seam = nullptr);

// Writes the seconds since 1970 (0 before) through a temporary and a
// rename. Never fails: a failure is logged "fetch time not recorded".
void write_fetch_record(std::string_view url, const std::filesystem::path& slot, Clock::time_point time);
// The record's number (white space around it ignored), or none.
std::optional<Clock::time_point> read_fetch_record(const std::filesystem::path& slot);
// The record, else the slot's last-write time, else none.
std::optional<Clock::time_point> fetch_time(const std::filesystem::path& slot);
// The record's text as a time; none unless it is a decimal number.
std::optional<Clock::time_point> parse_fetch_record(std::string_view text);

// Writes all of `bytes` to `fd`, again after an interrupted write: 0, or the
// errno of the write that failed. Shared by every writer of cache files.
int write_all_to_fd(int fd, std::span<const std::uint8_t> bytes);

// Creates the parent folders, writes a temporary, flushes it and renames it
// onto `target`. GeoFetch "mkdir: …", "write: …" or "rename: …".
std::expected<void, WgError> write_slot_atomically(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes);

// The MaxMind metadata marker, looked for in the last 128 KiB.
inline constexpr std::uint8_t kMaxMindMarker[14] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M',
                                                    'i',  'n',  'd',  '.', 'c', 'o', 'm'};
inline constexpr std::uint64_t kMaxMindTail = 131072;
// A geosite or geoip.dat slot at least this large is usable without a
// fetch record.
inline constexpr std::uint64_t kSmallSlotBytes = 65535;

// Whether the content fits the role; a list never does (lists are stored
// through their own path). An I/O error only from reading the file.
std::expected<bool, IoError> source_content_ok(SourceRole role, const std::filesystem::path& path);
bool source_bytes_ok(SourceRole role, std::span<const std::uint8_t> bytes);
// The geoip.dat walk: one entry whose first address range ends on a 4- or
// 16-byte address, and sound framing to the end.
bool geoip_dat_bytes_ok(std::span<const std::uint8_t> bytes);
// GeoCorrupt "a list is not a geo file", or "not a {role} file: empty or
// wrong format ({size} bytes)".
WgError corrupt_source_error(SourceRole role, std::uint64_t size);

// URL → slot path; the shipped one answers with cache_slot_path.
class SlotPathProvider {
 public:
  virtual ~SlotPathProvider() = default;
  virtual std::expected<std::filesystem::path, IoError> slot_path(std::string_view url) const = 0;
};
const SlotPathProvider& shipped_slot_paths();

// The slot path as text when it holds a usable file of the role: a regular
// file (not a link), non-empty; geoip passing the content check; geosite
// and geoip.dat over 65535 bytes, or smaller with a fetch record; never a
// list. An unreadable slot is logged and counts as missing.
std::optional<std::string> usable_cached_source(std::string_view url, SourceRole role,
                                                const SlotPathProvider& slots = shipped_slot_paths());

// The finishing step of a geo download, run on a blocking thread: flush
// the temporary ("tmp sync: …"), close it, check it for the role ("read
// tmp: …", or corrupt_source_error with `size`), rename it onto the slot
// ("rename: …") and record the fetch time. The temporary is gone
// afterwards unless it became the slot; the old slot stays on any failure.
struct TempDownload {
  int fd = -1;  // owned; closed by the commit
  TempFileGuard guard;
};
std::expected<std::uint64_t, WgError> commit_geo_download(std::string_view url, TempDownload file, SourceRole role,
                                                          std::uint64_t size, const std::filesystem::path& slot,
                                                          const RenameSeam* seam = nullptr);

}  // namespace vexo::core::geo_cache
