/*
 * Installs the dashboard as one coroutine: check the address, decide whether to skip, download to
 * a work file, read it into memory, unpack it beside the target, then swap by renaming. Work names
 * are made in the target's own parent folder, so the swap needs no copying between places. The old
 * folder is moved aside before the new one takes its name and is deleted only afterwards, which
 * lets a failed swap be undone.
 */
#include "engine/lib/dashboard.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "engine/common/archive/dashboard_archive.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/config/external_ui.hpp"
#include "platform/files.hpp"

namespace vexo::engine::lib {
namespace {

// At most what an archive may unpack to; a larger download is no dashboard.
constexpr std::uint64_t kMaxArchive = 64 * 1024 * 1024;

namespace fs = std::filesystem;
constexpr log::Logger kLog("vexo_wg_core::dashboard");

// A fresh random 64-bit number per work name, so that two installations (a
// start and a reload) never share a work file.
std::string work_name(std::string_view stem) {
  // One generator per thread needs no lock. The number is padded to 16 hex digits, so 255 gives
  // the stem followed by 00000000000000ff.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{:016x}", stem, rng());
}

// Compares whole items of the fragment split at '&'. For "#a=1&force=true" the first item ends at
// 3, the next starts at 4 and matches; "force=truex" does not, and a query before the '#' is not
// looked at.
bool force_requested(std::string_view url) {
  auto hash = url.find('#');
  if (hash == std::string_view::npos) return false;
  std::string_view fragment = url.substr(hash + 1);
  std::size_t start = 0;
  while (start <= fragment.size()) {
    std::size_t end = fragment.find('&', start);
    if (end == std::string_view::npos) end = fragment.size();
    if (fragment.substr(start, end - start) == "force=true") return true;
    start = end + 1;
  }
  return false;
}

// A folder that is missing or can't be read counts as having no entries, so the installation goes
// ahead.
bool has_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

EngineError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return EngineError::Io(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

// The download, as a regular file within the cap.
std::expected<std::vector<std::uint8_t>, EngineError> read_file(const fs::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxArchive);
  if (!bytes) {
    return std::unexpected(EngineError::Io(
        fmt::format("failed to read {}: {}", path.string(), platform::regular_file_error_text(bytes.error().code))));
  }
  return std::move(*bytes);
}

// The fragment is cut off first, so "dash.zip#force=true" still counts as a .zip name. Any other
// address, including one with a query after .zip, is judged by its first four bytes.
bool looks_like_zip(std::string_view url, std::span<const std::uint8_t> bytes) {
  std::string_view address = url.substr(0, url.find('#'));
  if (address.ends_with(".zip")) return true;
  return bytes.size() >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 && bytes[3] == 0x04;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

boost::asio::awaitable<std::expected<void, EngineError>> install_dashboard(fs::path dashboard_dir, std::string url,
                                                                           Downloader download) {
  if (auto valid = config::parse_external_ui_url(url); !valid) co_return std::unexpected(valid.error());

  if (!force_requested(url) && has_entries(dashboard_dir)) co_return std::expected<void, EngineError>{};

  kLog.info(fmt::format("downloading dashboard from {}", http::redact_url(url)));

  fs::path parent = dashboard_dir.parent_path();
  // A bare relative name such as "ui" has an empty parent, which could not be created as a folder.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) co_return std::unexpected(io_error("failed to create folder", parent, ec));

  fs::path tmp = parent / work_name("_dashboard_tmp_");
  // Copies are handed over because `url` later helps to choose the unpacker and `tmp` is still
  // needed for reading and removal.
  std::string download_url = url;
  fs::path download_dest = tmp;
  auto download_op = download(std::move(download_url), std::move(download_dest));
  auto downloaded = co_await std::move(download_op);
  if (!downloaded) {
    // A failed download may leave a partial file; removing a path that does not exist is no error.
    remove_quietly(tmp);
    co_return std::unexpected(EngineError::InvalidConfig(downloaded.error()));
  }

  auto bytes = read_file(tmp);
  if (!bytes) {
    remove_quietly(tmp);
    co_return std::unexpected(bytes.error());
  }
  // The archive is in memory by now, so a leftover work file is only worth a warning.
  fs::remove(tmp, ec);
  if (ec) kLog.warn(fmt::format("failed to remove dashboard temp file {}: {}", tmp.string(), ec.message()));

  fs::path extract_dir = parent / work_name("_dashboard_extract_");
  // create_directory reports an existing folder as success; a stranger's
  // folder must not be taken over.
  if (!fs::create_directory(extract_dir, ec) || ec) {
    // Here the call returned false with no error set, so one is supplied for the message.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    co_return std::unexpected(io_error("failed to create folder", extract_dir, ec));
  }

  // At most 10000 entries and 67108864 unpacked bytes, the same byte cap as for the download
  // itself.
  archive::ExtractLimits limits{10000, kMaxArchive};
  auto extracted = looks_like_zip(url, *bytes) ? archive::extract_dashboard_zip(*bytes, extract_dir, limits)
                                               : archive::extract_dashboard_tgz(*bytes, extract_dir, limits);
  // Drops up to 64 MiB that the coroutine frame would otherwise hold until the end.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!extracted) {
    remove_quietly(extract_dir);
    co_return std::unexpected(EngineError::Io(extracted.error()));
  }

  std::optional<fs::path> backup;
  // The link itself is examined, not its target, so a dangling symlink is also moved aside instead
  // of being taken for a free name.
  if (fs::exists(fs::symlink_status(dashboard_dir, ec))) {
    fs::path aside = parent / work_name("_dashboard_backup_");
    fs::rename(dashboard_dir, aside, ec);
    if (ec) {
      // Nothing refers to the unpacked folder any more.
      remove_quietly(extract_dir);
      co_return std::unexpected(io_error("failed to move aside", dashboard_dir, ec));
    }
    backup = aside;
  }

  fs::rename(extract_dir, dashboard_dir, ec);
  if (ec) {
    // A separate code, so that restoring the backup does not overwrite the error returned below.
    std::error_code restore_ec;
    if (backup) {
      fs::rename(*backup, dashboard_dir, restore_ec);
      if (restore_ec) {
        kLog.warn(
            fmt::format("failed to restore dashboard from backup {}: {}", backup->string(), restore_ec.message()));
      }
    }
    remove_quietly(extract_dir);
    co_return std::unexpected(io_error("failed to move into place", dashboard_dir, ec));
  }

  // The new dashboard is already in place, so a backup that can't be deleted does not fail the
  // installation.
  if (backup) {
    fs::remove_all(*backup, ec);
    if (ec) kLog.warn(fmt::format("failed to remove dashboard backup {}: {}", backup->string(), ec.message()));
  }
  kLog.info(fmt::format("dashboard extracted to {}", dashboard_dir.string()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace vexo::engine::lib
