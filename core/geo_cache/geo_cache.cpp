/*
 * Keeps downloaded sources in slot files named by a hash of their URL, and decides which of them
 * may be used. Writes go to a temporary beside the target and are renamed over it under one
 * process-wide lock, so a reader of the slot meets the old or the new file and not a half-written
 * one. A finished download is flushed, checked for its role, renamed into place and only then
 * given its fetch time. Lookups go the other way: from the URL to the slot, through the file's
 * type and size, to a content check or the fetch record.
 */
#include "core/geo_cache/geo_cache.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <thread>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "base/log/log.hpp"
#include "core/records/url_host.hpp"
#include "core/rule_set/rule_set.hpp"
#include "engine/services/geosite/geosite.hpp"
#include "engine/services/geosite/proto_wire.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace vexo::core::geo_cache {

namespace fs = std::filesystem;

namespace {

constexpr log::Logger kCacheLog("vexo_wg_core::geo_cache");

// Guards the table below. Function-local statics are built on first use, so code running during
// static initialisation can call in too.
std::mutex& geo_endpoints_lock() {
  static std::mutex lock;
  return lock;
}

// Hands out a bare reference, so the caller must hold geo_endpoints_lock for as long as it uses
// it.
GeoEndpoints& geo_endpoints_slot() {
  static GeoEndpoints table = default_geo_endpoints();
  return table;
}

std::string errno_text(int code) { return platform::os_error_text(code); }

std::string code_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Returns the error as a code instead of throwing, in the generic category, so it compares
// directly with the std::errc values of is_rename_retryable.
std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// The attempts of a rename, with the lock already held: the last failure,
// or none once placed.
std::error_code rename_attempts(const fs::path& from, const fs::path& to, const RenameSeam* seam) {
  std::error_code last;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    last = seam && seam->rename ? seam->rename(from, to) : plain_rename(from, to);
    // Leaves before the pause on the last attempt: four attempts have three pauses between them,
    // so a rename that keeps failing holds the lock for about 300 ms. An error that is not a
    // permission error ends the loop at once.
    if (!last || !is_rename_retryable(last) || attempt == kRenameAttempts) break;
    if (seam && seam->pause) {
      seam->pause(kRenamePause);
    } else {
      std::this_thread::sleep_for(kRenamePause);
    }
  }
  return last;
}

// The caller must already hold cache_rename_lock. On success the guard is marked kept, since the
// temporary's name no longer exists; on failure the temporary is deleted here and not when the
// guard is dropped.
std::expected<void, std::error_code> rename_locked(TempFileGuard& temp, const fs::path& target,
                                                   const RenameSeam* seam) {
  const std::error_code failed = rename_attempts(temp.path(), target, seam);
  if (!failed) {
    temp.keep();
    return {};
  }
  temp.release();
  return std::unexpected(failed);
}

// Why a cache file's atomic replace failed, in the cache's words: the step
// ("create", "write", "close", "rename") and the system's text.
struct ReplaceFailure {
  std::string step;
  std::string text;
};

// Writes `bytes` through platform's atomic writer under a temporary of
// temp_path_for's shape, then renames it onto `target` under the cache's
// rename lock, with its retries.
std::optional<ReplaceFailure> replace_cache_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto writer = platform::AtomicFileWriter::create(target, platform::kUserOnlyFile, temp_path_for(target));
  if (!writer) return ReplaceFailure{"create", errno_text(writer.error().code)};
  if (auto wrote = writer->write(bytes); !wrote) return ReplaceFailure{"write", errno_text(wrote.error().code)};
  // Kept outside the callback because the writer takes only a number back. Its being set is what
  // tells a failed rename from a failure in the writer's own steps of the commit.
  std::error_code rename_failure;
  auto committed = writer->commit([&](const fs::path& temp, const fs::path& to) {
    std::lock_guard lock(cache_rename_lock());
    rename_failure = rename_attempts(temp, to, nullptr);
    return rename_failure.value();
  });
  if (committed) return std::nullopt;
  if (rename_failure) return ReplaceFailure{"rename", code_text(rename_failure)};
  // The writer has no separate code for the step, so it is read off the start of its error text;
  // anything else that fails in the commit counts as "write".
  const bool at_close = committed.error().what.starts_with("close ");
  return ReplaceFailure{at_close ? "close" : "write", errno_text(committed.error().code)};
}

// Reads at most the last `tail` bytes of a file.
std::expected<std::vector<std::uint8_t>, IoError> read_tail(const fs::path& path, std::uint64_t tail) {
  std::ifstream in(path, std::ios::binary);
  // A stream carries no error code of its own, so errno is used, with EIO in its place when errno
  // is 0.
  if (!in) return std::unexpected(IoError::from_errno(errno ? errno : EIO, "open " + path.filename().string()));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  // A file shorter than the tail is read whole. One of 200000 bytes with a tail of 131072 is read
  // from offset 68928.
  const std::uint64_t take = std::min(size, tail);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(take));
  if (take > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(take))) {
    return std::unexpected(IoError::from_errno(EIO, "read " + path.filename().string()));
  }
  return bytes;
}

// The marker may stand anywhere in the tail but must lie in it whole; one cut by the tail's start
// is not found.
bool has_maxmind_marker(std::span<const std::uint8_t> tail) {
  return std::search(tail.begin(), tail.end(), std::begin(kMaxMindMarker), std::end(kMaxMindMarker)) != tail.end();
}

// 0x0A is the key byte of field 1 with a length-delimited body, so other content is turned away
// before the scan. A file that scans well but has no category is refused too.
bool geosite_ok(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != 0x0A) return false;
  const auto names = engine::geosite::scan_geosite_categories(bytes);
  return names && !names->empty();
}

using GeoWire = engine::geosite::wire::SpanSource;

struct WireKey {
  std::uint64_t field = 0;
  std::uint32_t wire_type = 0;
};

// A key packs the field number above three bits of wire type: 0x0A is 10, so 10 >> 3 gives field 1
// and 10 & 7 gives type 2, a body with its length in front.
std::optional<WireKey> geo_wire_key(GeoWire& in) {
  auto key = engine::geosite::wire::read_varint(in);
  if (!key) return std::nullopt;
  return WireKey{key->value >> 3, static_cast<std::uint32_t>(key->value & 7)};
}

// Reads the length and then takes that many bytes; a length that runs past the input is a framing
// fault. The span points into the input and copies nothing.
std::optional<std::span<const std::uint8_t>> geo_wire_body(GeoWire& in) {
  auto len = engine::geosite::wire::read_varint(in);
  std::span<const std::uint8_t> body;
  if (!len || !in.take(len->value, body)) return std::nullopt;
  return body;
}

// One address range: the length of its last address field, or none on a
// framing fault.
std::optional<std::optional<std::size_t>> range_address_length(std::span<const std::uint8_t> range) {
  GeoWire in(range);
  std::optional<std::size_t> last;
  while (in.remaining() > 0) {
    auto key = geo_wire_key(in);
    if (!key || key->field == 0) return std::nullopt;
    if (key->field == 1 && key->wire_type == 2) {
      auto body = geo_wire_body(in);
      if (!body) return std::nullopt;
      last = body->size();
    } else if (!engine::geosite::wire::skip_field(in, key->wire_type)) {
      return std::nullopt;
    }
  }
  return last;
}

// NoRange is kept apart from Invalid because an entry without ranges does not spoil a file,
// whereas a broken one met before the first accepted entry does.
enum class EntryVerdict : std::uint8_t { Accepted, NoRange, Invalid };

// The first field 2 decides: the function returns there and leaves the rest of the entry unread.
// Its address must be 4 bytes (IPv4) or 16 (IPv6).
EntryVerdict walk_geoip_entry(std::span<const std::uint8_t> entry) {
  GeoWire in(entry);
  while (in.remaining() > 0) {
    auto key = geo_wire_key(in);
    if (!key || key->field == 0) return EntryVerdict::Invalid;
    if (key->field != 2) {
      if (!engine::geosite::wire::skip_field(in, key->wire_type)) return EntryVerdict::Invalid;
      continue;
    }
    if (key->wire_type != 2) return EntryVerdict::Invalid;
    auto range = geo_wire_body(in);
    if (!range) return EntryVerdict::Invalid;
    auto length = range_address_length(*range);
    if (!length || !*length || (**length != 4 && **length != 16)) return EntryVerdict::Invalid;
    return EntryVerdict::Accepted;
  }
  return EntryVerdict::NoRange;
}

}  // namespace

std::string_view source_role_text(SourceRole role) {
  switch (role) {
    case SourceRole::Geoip:
      return "geoip";
    case SourceRole::Geosite:
      return "geosite";
    case SourceRole::List:
      return "list";
    case SourceRole::GeoipDat:
      return "geoip.dat";
  }
  return "geoip";
}

// A write may take fewer bytes than asked for, so the loop goes on from what is done. An
// interrupted write has moved nothing and is repeated from the same place.
int write_all_to_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

GeoEndpoints default_geo_endpoints() {
  return GeoEndpoints{
      "https://download.db-ip.com/free/dbip-country-lite.mmdb",
      {"https://github.com/v2fly/domain-list-community/releases/latest/download/dlc.dat"},
  };
}

// Returns a copy, because a reference would be read after the lock is gone, while
// set_geo_endpoints may be replacing the table.
GeoEndpoints geo_endpoints() {
  std::lock_guard lock(geo_endpoints_lock());
  return geo_endpoints_slot();
}

void set_geo_endpoints(GeoEndpoints endpoints) {
  std::lock_guard lock(geo_endpoints_lock());
  geo_endpoints_slot() = std::move(endpoints);
}

std::expected<fs::path, IoError> geo_cache_dir() {
  auto dir = records::require_client_state_dir();
  if (!dir) return std::unexpected(records::cannot_resolve_state_dir());
  return *dir / kCacheFolder;
}

std::string cache_slot_name(std::string_view url) { return rule_set::cache_slot_name(url); }

// Cuts off the three characters "rs-", so the log name and the file name share one hash:
// "rs-0123456789abcdef" gives "0123456789abcdef".
std::string slot_key(std::string_view url) { return cache_slot_name(url).substr(3); }

std::expected<fs::path, IoError> cache_slot_path(std::string_view url) {
  auto dir = geo_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (slot_key(url) + std::string(kSlotSuffix));
}

// A URL that does not parse and one whose host is empty give the same answer, so callers have a
// single case to handle.
std::optional<std::string> url_host(std::string_view url) {
  auto host = records::url_host(url);
  if (!host) return std::nullopt;
  std::string text = records::url_host_text(*host);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string log_host(std::string_view url) { return url_host(url).value_or(""); }

fs::path fetch_record_path(const fs::path& slot) {
  fs::path out = slot;
  out += kFetchRecordSuffix;
  return out;
}

// Staying in the target's folder keeps the rename within one file system, where it can replace the
// target in one step. The counter needs only to give distinct numbers and orders no other data, so
// relaxed is enough. For process 7 and count 1 a slot aaaa.dat gets aaaa.dat.7-1.tmp.
fs::path temp_path_for(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path out = target;
  out += fmt::format(".{}-{}.tmp", ::getpid(), n);
  return out;
}

// An empty path means the guard owns nothing. The other path is cleared explicitly because a
// moved-from path may still hold its text, and its destructor would then delete the file now owned
// here.
TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)), kept_(other.kept_) {
  other.path_.clear();
}

// The file owned so far is deleted before the new one is taken over. Without the self check,
// assigning a guard to itself would delete its own file.
TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    kept_ = other.kept_;
    other.path_.clear();
  }
  return *this;
}

TempFileGuard::~TempFileGuard() { release(); }

// Clears the path in either case, so a second call, or the destructor after it, does nothing.
void TempFileGuard::release() {
  if (!path_.empty() && !kept_) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  path_.clear();
}

// Not recursive: a function that holds it must go through rename_locked, as calling
// rename_with_retry would lock it twice.
std::mutex& cache_rename_lock() {
  static std::mutex lock;
  return lock;
}

bool is_rename_retryable(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::expected<void, std::error_code> rename_with_retry(TempFileGuard& temp, const fs::path& target,
                                                       const RenameSeam* seam) {
  std::lock_guard lock(cache_rename_lock());
  return rename_locked(temp, target, seam);
}

std::expected<RenameOutcome, std::error_code> rename_if_absent(TempFileGuard& temp, const fs::path& target,
                                                               const RenameSeam* seam) {
  std::lock_guard lock(cache_rename_lock());
  std::error_code ec;
  // Looks at the name itself without following a link, so a dangling link counts as existing and
  // is not replaced. The check and the rename share one hold of the lock, so another writer using
  // it cannot place the target in between.
  const bool exists = fs::exists(fs::symlink_status(target, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  if (exists) {
    temp.release();
    return RenameOutcome::NotPlaced;
  }
  auto renamed = rename_locked(temp, target, seam);
  if (!renamed) return std::unexpected(renamed.error());
  return RenameOutcome::Placed;
}

void write_fetch_record(std::string_view url, const fs::path& slot, Clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Fractions of a second are dropped, and a time before 1970 becomes 0, as the reader accepts no
  // sign.
  const std::string text = std::to_string(since < 0 ? 0 : since);
  auto failed = replace_cache_file(fetch_record_path(slot),
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (failed) {
    kCacheLog.warn(
        "fetch time not recorded",
        {{"provider", cache_slot_name(url)}, {"host", log_host(url)}, {"error", failed->step + ": " + failed->text}});
  }
}

std::optional<Clock::time_point> parse_fetch_record(std::string_view text) {
  const std::string_view trimmed = encoding::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), seconds);
  // The number must fill the whole trimmed text: "12x" stops at the x and is refused, as are "-5"
  // and a number too large for 64 bits.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  // Past what the clock holds: not a time this program wrote.
  constexpr std::uint64_t kLatest = 1ull << 40;
  if (seconds > kLatest) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::optional<Clock::time_point> read_fetch_record(const fs::path& slot) {
  std::ifstream in(fetch_record_path(slot), std::ios::binary);
  if (!in) return std::nullopt;
  // A record is a number: anything longer is not one.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The end is reached only when fewer than 64 bytes were there: a 63-byte file goes on to the
  // parser, while one of 64 bytes or more is refused even if it is all digits.
  if (!in.eof()) return std::nullopt;
  return parse_fetch_record(text);
}

// An unreadable or malformed record is treated like a missing one, and the slot's own write time
// stands in for it.
std::optional<Clock::time_point> fetch_time(const fs::path& slot) {
  if (auto recorded = read_fetch_record(slot)) return recorded;
  std::error_code ec;
  const auto written = fs::last_write_time(slot, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(written));
}

std::expected<void, WgError> write_slot_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(WgError::GeoFetch("mkdir: " + code_text(ec)));
  auto failed = replace_cache_file(target, bytes);
  if (!failed) return {};
  // Every step before the rename is the write's.
  return std::unexpected(WgError::GeoFetch((failed->step == "rename" ? "rename: " : "write: ") + failed->text));
}

// Each top-level field must be framed soundly to the last byte, so a truncated file fails even
// after a good entry. Empty input gives false, as nothing was accepted.
bool geoip_dat_bytes_ok(std::span<const std::uint8_t> bytes) {
  GeoWire in(bytes);
  bool accepted = false;
  while (in.remaining() > 0) {
    auto key = geo_wire_key(in);
    if (!key || key->field == 0) return false;
    if (key->field != 1) {
      if (!engine::geosite::wire::skip_field(in, key->wire_type)) return false;
      continue;
    }
    if (key->wire_type != 2) return false;
    auto entry = geo_wire_body(in);
    if (!entry) return false;
    // One good entry is enough: the bodies of later ones are stepped over without a look inside,
    // and only their framing still counts.
    if (accepted) continue;
    switch (walk_geoip_entry(*entry)) {
      case EntryVerdict::Accepted:
        accepted = true;
        break;
      case EntryVerdict::NoRange:
        break;
      case EntryVerdict::Invalid:
        return false;
    }
  }
  return accepted;
}

bool source_bytes_ok(SourceRole role, std::span<const std::uint8_t> bytes) {
  switch (role) {
    case SourceRole::Geoip: {
      // Taking the smaller size keeps the subtraction from wrapping on short input: 100 bytes are
      // searched whole, 200000 from offset 68928.
      const std::size_t take = std::min<std::size_t>(bytes.size(), kMaxMindTail);
      return has_maxmind_marker(bytes.subspan(bytes.size() - take));
    }
    case SourceRole::Geosite:
      return geosite_ok(bytes);
    case SourceRole::List:
      return false;
    case SourceRole::GeoipDat:
      return geoip_dat_bytes_ok(bytes);
  }
  return false;
}

// The file counterpart of source_bytes_ok. Geoip needs only the tail, and geosite is scanned from
// the stream, so neither is loaded whole. A wrong format is a plain false; an error means the file
// could not be read.
std::expected<bool, IoError> source_content_ok(SourceRole role, const fs::path& path) {
  if (role == SourceRole::List) return false;
  if (role == SourceRole::Geoip) {
    auto tail = read_tail(path, kMaxMindTail);
    if (!tail) return std::unexpected(tail.error());
    return has_maxmind_marker(*tail);
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(IoError::from_code(ec, "size " + path.filename().string()));
  if (role == SourceRole::Geosite) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(IoError::from_errno(errno ? errno : EIO, "open " + path.filename().string()));
    if (size == 0 || in.peek() != 0x0A) return false;
    const auto names = engine::geosite::scan_geosite_categories(in, size);
    return names && !names->empty();
  }
  // geoip.dat: the walk needs the whole file; these files are a few MiB.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(IoError::from_errno(errno ? errno : EIO, "open " + path.filename().string()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::unexpected(IoError::from_errno(EIO, "read " + path.filename().string()));
  }
  return geoip_dat_bytes_ok(bytes);
}

WgError corrupt_source_error(SourceRole role, std::uint64_t size) {
  if (role == SourceRole::List) return WgError::GeoCorrupt("a list is not a geo file");
  return WgError::GeoCorrupt(
      fmt::format("not a {} file: empty or wrong format ({} bytes)", source_role_text(role), size));
}

namespace {

class ShippedSlotPaths final : public SlotPathProvider {
 public:
  std::expected<fs::path, IoError> slot_path(std::string_view url) const override { return cache_slot_path(url); }
};

void warn_unreadable(std::string_view url, SourceRole role, std::string_view error) {
  kCacheLog.warn("a cached source could not be read: it counts as missing", {{"provider", cache_slot_name(url)},
                                                                             {"host", log_host(url)},
                                                                             {"role", source_role_text(role)},
                                                                             {"error", error}});
}

}  // namespace

// The one instance lives to the end of the process, so the returned reference can serve as a
// default argument and be held on to.
const SlotPathProvider& shipped_slot_paths() {
  static const ShippedSlotPaths provider;
  return provider;
}

// Each refusal gives the same empty answer, so a caller cannot tell missing from unusable; only
// I/O errors on the slot are logged as well. An unresolvable slot path is silent.
std::optional<std::string> usable_cached_source(std::string_view url, SourceRole role, const SlotPathProvider& slots) {
  auto slot = slots.slot_path(url);
  if (!slot) return std::nullopt;
  std::error_code ec;
  // The status is that of the name itself, so a link is not a regular file and is refused below
  // even when it points at a good one.
  const auto status = fs::symlink_status(*slot, ec);
  if (ec || !fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) warn_unreadable(url, role, code_text(ec));
    return std::nullopt;
  }
  if (!fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(*slot, ec);
  if (ec) {
    warn_unreadable(url, role, code_text(ec));
    return std::nullopt;
  }
  if (size == 0) return std::nullopt;
  switch (role) {
    case SourceRole::List:
      return std::nullopt;
    case SourceRole::Geoip: {
      auto ok = source_content_ok(role, *slot);
      if (!ok) {
        warn_unreadable(url, role, ok.error().text);
        return std::nullopt;
      }
      if (!*ok) return std::nullopt;
      break;
    }
    case SourceRole::Geosite:
    case SourceRole::GeoipDat:
      // The content of these two is not read here; size or a fetch record stands for it. With no
      // record, 65535 bytes are refused and 65536 accepted.
      if (size <= kSmallSlotBytes && !read_fetch_record(*slot)) return std::nullopt;
      break;
  }
  const std::u8string text = slot->u8string();
  const std::string out(text.begin(), text.end());
  // The path is handed on as text, so a state folder whose name is not valid UTF-8 makes the slot
  // unusable.
  if (!encoding::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Takes the download by value, so the guard deletes the temporary on each early return. The size
// is the caller's count: it is returned and quoted in the error, but not compared with the file.
std::expected<std::uint64_t, WgError> commit_geo_download(std::string_view url, TempDownload file, SourceRole role,
                                                          std::uint64_t size, const fs::path& slot,
                                                          const RenameSeam* seam) {
  // Flushed before the rename, so that the slot's name does not come to stand for content that has
  // not reached the disk. errno is saved first because close may overwrite it.
  if (::fsync(file.fd) != 0) {
    const int err = errno;
    ::close(file.fd);
    return std::unexpected(WgError::GeoFetch("tmp sync: " + errno_text(err)));
  }
  ::close(file.fd);
  auto ok = source_content_ok(role, file.guard.path());
  if (!ok) return std::unexpected(WgError::GeoFetch("read tmp: " + ok.error().text));
  if (!*ok) return std::unexpected(corrupt_source_error(role, size));
  auto renamed = rename_into_slot(file.guard, slot, seam);
  if (!renamed) return std::unexpected(WgError::GeoFetch("rename: " + code_text(renamed.error())));
  // Comes after the rename, so a refused download leaves the old slot's record as it was. A record
  // that cannot be written is only logged, and the download still counts as done.
  write_fetch_record(url, slot, Clock::now());
  return size;
}

}  // namespace vexo::core::geo_cache
