/*
 * Fills an empty cache slot with a file that ships beside the program. The work runs from the
 * assets folder over the seed table to one row at a time: check the slot, copy the asset to a
 * temporary, then rename it into place only if the slot is still absent. Problems end as log
 * events and not as errors to the caller, and the missing-asset warning is held back by a flag the
 * caller owns.
 */
#include "core/geo_cache/seed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/geo_cache/geo_cache.hpp"
#include "base/log/log.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace vexo::core::geo_cache {

namespace fs = std::filesystem;

namespace seed_detail {

// The seeding events keep the short target the earlier versions logged.
constexpr log::Logger kSeedLog("geo_cache");

// Owns one descriptor and closes it on each way out of copy_to. It cannot be copied, since two
// owners would close the same number twice. A negative value is allowed and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's own error, 0 when none.
  int close() {
    // The member is cleared before the call, so the destructor does not close again even when the
    // close fails; by then the number may belong to another file.
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// The error number comes in by value, so it is read at the call, before formatting or a destructor
// can change errno.
std::string failure(std::string_view step, int err) {
  return fmt::format("{}: {}", step, platform::os_error_text(err));
}

// Copies the asset into a new file at `to`, flushed to disk; the failure's
// text when it does not.
std::optional<std::string> copy_to(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failure("open asset", errno);
  // O_EXCL makes the open fail when the name is already there, so the copy does not write into
  // another writer's file.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) return failure("create", errno);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(in.get(), buf.data(), buf.size());
    // A signal before any byte was read is no failure; the read is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure("read asset", errno);
    if (got == 0) break;
    const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(buf.data()),
                                              static_cast<std::size_t>(got));
    if (const int err = write_all_to_fd(out.get(), chunk); err != 0) return failure("write", err);
  }
  // Flushed before the caller's rename, so the slot's name does not come to point at bytes that
  // are not on disk yet. The explicit close after it catches a late write error that the
  // destructor would swallow.
  if (::fsync(out.get()) != 0) return failure("sync", errno);
  if (const int err = out.close(); err != 0) return failure("close", err);
  return std::nullopt;
}

void skipped(std::string_view url, std::string_view error) {
  kSeedLog.warn("bundled geo seed skipped", {{"host", log_host(url)}, {"error", error}});
}

void seed_row(const SeedRow& row, const fs::path& assets, std::atomic<bool>& missing_warned) {
  auto slot = cache_slot_path(row.url);
  if (!slot) return skipped(row.url, slot.error().text);
  std::error_code ec;
  // The link itself is looked at, so a dangling link also counts as present and is left alone. A
  // status that cannot be read counts as absent, and the run goes on to the later steps.
  if (fs::exists(fs::symlink_status(*slot, ec))) return;
  const fs::path asset = assets / row.asset;
  if (!fs::exists(asset, ec)) {
    // The exchange sets the flag and returns its old value in one step, so one caller alone sees
    // false and warns, even with several threads.
    if (!missing_warned.exchange(true)) {
      kSeedLog.warn("bundled geo asset missing; its slot is not seeded", {{"asset", asset.string()}});
    }
    return;
  }
  fs::create_directories(slot->parent_path(), ec);
  if (ec) return skipped(row.url, "mkdir: " + ec.message());
  // The guard is made before the copy, so a copy that fails halfway leaves its partial file to the
  // guard.
  TempFileGuard temp(temp_path_for(*slot));
  if (auto failed = copy_to(asset, temp.path())) return skipped(row.url, *failed);
  auto placed = rename_if_absent(temp, *slot);
  if (!placed) return skipped(row.url, "rename: " + placed.error().message());
  // The other outcome is silent: the slot was filled after the check above, and that file stays.
  if (*placed == RenameOutcome::Placed) {
    kSeedLog.info("seeded geo cache from bundled asset", {{"dst", slot->string()}});
  }
}

}  // namespace seed_detail

// Built from the current endpoints at each call, so a changed database address seeds the slot of
// the new address.
std::vector<SeedRow> seed_table() { return {{geo_endpoints().country_database_url, "geo/dbip-country-lite.mmdb"}}; }

std::optional<fs::path> shipped_assets_folder() {
  const fs::path program = platform::program_path();
  if (program.empty() || program.parent_path().empty()) return std::nullopt;
  return program.parent_path() / "data" / kUiAssetsFolder / "assets";
}

void seed_geo_cache_from(const fs::path& assets, std::atomic<bool>& missing_warned) {
  for (const SeedRow& row : seed_table()) seed_detail::seed_row(row, assets, missing_warned);
}

void seed_geo_cache() {
  // Static, so repeated calls in one process share the flag.
  static std::atomic<bool> missing_warned{false};
  auto assets = shipped_assets_folder();
  if (!assets) return;
  seed_geo_cache_from(*assets, missing_warned);
}

}  // namespace vexo::core::geo_cache
