/*
 * Unpacks a zip or gzip-compressed tar held in memory into an existing folder. Both extractors
 * read the archive twice: the first pass looks at headers to find a common top-level folder to
 * drop, the second writes. Entry names are split into components, which DestWriter then opens or
 * creates one at a time below the destination's descriptor. One running byte total is handed from
 * entry to entry, so the limit covers the archive as a whole. Refused names and links are skipped
 * with a warning, while an error ends the extraction and leaves what was already written in place.
 */
#include "engine/common/archive/dashboard_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "platform/lazy_library.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::engine::archive {
namespace {

using Fd = platform::UniqueFd;

constexpr log::Logger kLog("vexo_wg_core::archive");

// libarchive (with its compressors, libxml2 and nettle under it) is loaded
// by the first dashboard download, not when the engine starts.
struct ArchiveApi {
  // The types come from libarchive's header through decltype, which does not evaluate its operand,
  // so naming the functions here creates no link-time dependency on the library.
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_filter_code) filter_code = nullptr;
  decltype(&archive_format) format = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_open_memory) read_open_memory = nullptr;
  decltype(&archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
};

std::expected<const ArchiveApi*, std::string> archive_api() {
  static platform::LazyLibrary library("libarchive.so.13", "libarchive13");
  return library.table<ArchiveApi>([](platform::LazyLibrary& l, ArchiveApi& api, std::string& error) {
    // A function added to ArchiveApi needs its own line here, or its pointer stays null and the
    // first call through it crashes.
    l.bind(api.entry_filetype, "archive_entry_filetype", error);
    l.bind(api.entry_hardlink, "archive_entry_hardlink", error);
    l.bind(api.entry_pathname, "archive_entry_pathname", error);
    l.bind(api.entry_pathname_utf8, "archive_entry_pathname_utf8", error);
    l.bind(api.error_string, "archive_error_string", error);
    l.bind(api.filter_code, "archive_filter_code", error);
    l.bind(api.format, "archive_format", error);
    l.bind(api.read_data, "archive_read_data", error);
    l.bind(api.read_free, "archive_read_free", error);
    l.bind(api.read_new, "archive_read_new", error);
    l.bind(api.read_next_header, "archive_read_next_header", error);
    l.bind(api.read_open_memory, "archive_read_open_memory", error);
    l.bind(api.read_support_filter_gzip, "archive_read_support_filter_gzip", error);
    l.bind(api.read_support_format_tar, "archive_read_support_format_tar", error);
    l.bind(api.read_support_format_zip_seekable, "archive_read_support_format_zip_seekable", error);
  });
}

// The bound functions, once open_zip or open_tgz has loaded them.
const ArchiveApi& la() { return **archive_api(); }

using Parts = std::vector<std::string>;

// Calling la() is fine here, because an ArchivePtr gets a non-null handle only after archive_api()
// has succeeded, and unique_ptr does not run its deleter on null.
struct ArchiveCloser {
  void operator()(struct archive* a) const { la().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

std::string archive_message(struct archive* a) {
  // libarchive returns null when no message is set, and a std::string must not be built from null.
  const char* text = la().error_string(a);
  return text ? std::string(text) : std::string("unknown archive error");
}


std::string errno_text(int err) { return std::strerror(err); }

// Writes below one destination folder through directory descriptors opened
// with O_NOFOLLOW, so that no symbolic link, whoever placed it, is followed.
class DestWriter {
 public:
  // `dest` must already exist. If it is itself a symbolic link, O_NOFOLLOW makes the open fail.
  static std::expected<DestWriter, std::string> open(const std::filesystem::path& dest) {
    int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open folder {}: {}", dest.string(), errno_text(errno)));
    return DestWriter(dest, Fd(fd));
  }

  // Treats all parts as folders. One that already exists is no error, so repeated folder entries
  // do no harm.
  std::expected<void, std::string> make_folder(const Parts& parts) {
    auto dir = open_folders(parts, parts.size());
    if (!dir) return std::unexpected(dir.error());
    return {};
  }

  // `parts` must not be empty: size() - 1 would wrap and back() would be undefined. Both
  // extractors skip such entries beforehand. Because of O_TRUNC, a later entry with the same name
  // replaces the earlier content.
  std::expected<Fd, std::string> create_file(const Parts& parts) {
    auto dir = open_folders(parts, parts.size() - 1);
    if (!dir) return std::unexpected(dir.error());
    // O_NONBLOCK keeps a fifo in the way from blocking the open; the mode
    // never comes from the archive.
    int fd = ::openat(dir->get(), parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return std::unexpected(fmt::format("cannot create file {}: {}", shown(parts), errno_text(errno)));
    Fd file(fd);
    struct stat st {};
    // A fifo that has a reader does open with O_NONBLOCK, so the type has to be checked as well.
    // fstat looks at the opened descriptor rather than the name, so the answer concerns the very
    // file that will be written.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("cannot create file {}: not a regular file", shown(parts)));
    }
    return file;
  }

  // For messages only. The names come from the archive, so control bytes are escaped before they
  // reach a log or an error text.
  std::string shown(const Parts& parts) const {
    std::filesystem::path p = dest_;
    for (const auto& part : parts) p /= part;
    return encoding::escape_control_bytes(p.string());
  }

 private:
  DestWriter(std::filesystem::path dest, Fd root) : dest_(std::move(dest)), root_(std::move(root)) {}

  // Opens (creating as needed) the folder made of the first `count` parts.
  std::expected<Fd, std::string> open_folders(const Parts& parts, std::size_t count) {
    // The walk starts from a duplicate, so root_ stays with the writer for the next entry. With a
    // count of 0, as for a file directly in the destination, the caller still gets a descriptor of
    // its own.
    Fd current(::dup(root_.get()));
    if (current.get() < 0)
      return std::unexpected(fmt::format("cannot open folder {}: {}", dest_.string(), errno_text(errno)));
    for (std::size_t i = 0; i < count; ++i) {
      // EEXIST is accepted because an earlier entry may have made the folder. If a file or a link
      // has that name instead, the openat below refuses it through O_DIRECTORY and O_NOFOLLOW.
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        Parts shown_parts(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        return std::unexpected(fmt::format("cannot create folder {}: {}", shown(shown_parts), errno_text(errno)));
      }
      // Resolved relative to the folder just opened, never as one long path: for a/b/c.js, "a" is
      // opened in the root and "b" in "a". O_NOFOLLOW covers just the last component of a path, so
      // a joined path would let a link in the middle be followed.
      int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        Parts shown_parts(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        return std::unexpected(fmt::format("cannot create folder {}: {}", shown(shown_parts), errno_text(errno)));
      }
      current = Fd(next);
    }
    return current;
  }

  std::filesystem::path dest_;
  Fd root_;
};

// Copies the current entry's data into a new file under the byte budget that
// both extractors share.
std::expected<void, std::string> write_entry(struct archive* a, DestWriter& writer, const Parts& parts,
                                             const ExtractLimits& limits, std::uint64_t& written,
                                             std::string_view kind) {
  auto file = writer.create_file(parts);
  if (!file) return std::unexpected(file.error());
  // Clamped to 0 so that the subtraction cannot wrap if the budget is already used up.
  std::uint64_t remaining = written >= limits.max_bytes ? 0 : limits.max_bytes - written;
  std::uint64_t copied = 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = la().read_data(a, buffer.data(), buffer.size());
    // libarchive's warning code is negative too, so a mere warning while reading data also fails
    // the entry.
    if (n < 0) return std::unexpected(fmt::format("{} entry failed: {}", kind, archive_message(a)));
    if (n == 0) break;
    auto count = static_cast<std::uint64_t>(n);
    // Counts the bytes really unpacked, not a size claimed in a header, and checks before writing.
    // With a limit of 100 and 70 written, 30 remain: a block of 20 passes, then one of 11 is
    // refused since 11 > 10. `copied` never exceeds `remaining`, so the difference cannot wrap.
    if (count > remaining - copied) {
      return std::unexpected(fmt::format("dashboard archive expands past the {} byte limit", limits.max_bytes));
    }
    const char* data = buffer.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write() may take fewer bytes than asked, so the rest is offered again until the block is
    // done.
    while (left > 0) {
      ssize_t w = ::write(file->get(), data, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("cannot write file {}: {}", writer.shown(parts), errno_text(errno)));
      }
      data += w;
      left -= static_cast<std::size_t>(w);
    }
    copied += count;
  }
  // Added only after the whole entry is copied. The failing paths above leave the total as it was,
  // which does not matter because both callers stop on an error.
  written += copied;
  return {};
}

// Links and special files are never written: a link's target would become
// file data or, worse, be followed by later entries.
bool is_link_or_special(struct archive_entry* entry) {
  // Asked before the type, as a hard link entry can carry the type of a regular file.
  if (la().entry_hardlink(entry) != nullptr) return true;
  auto type = la().entry_filetype(entry);
  return type != AE_IFREG && type != AE_IFDIR;
}

// The first call can give null when the name cannot be converted to the current locale, hence the
// second attempt in UTF-8. The result may still be null, and it belongs to the entry, so it must
// not be used after the next header is read.
const char* entry_name(struct archive_entry* entry) {
  const char* name = la().entry_pathname(entry);
  if (name == nullptr) name = la().entry_pathname_utf8(entry);
  return name;
}

// ---- zip ----

bool is_zip_separator(char c) { return c == '/' || c == '\\'; }

// Absolute names, drive prefixes and any ".." component are refused.
bool zip_name_is_safe(std::string_view name) {
  if (name.empty() || is_zip_separator(name.front())) return false;
  // Catches names such as "C:x", which do not begin with a separator.
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_zip_separator(name[end])) ++end;
    // Compares a whole component, so "a..b" passes while "a/../b" and a name ending in "/.." do
    // not.
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Splits at both kinds of slash and drops empty and "." pieces: "a//./b/" becomes "a", "b". A name
// made of nothing else gives an empty list, which the extractor skips.
Parts zip_parts(std::string_view rest) {
  Parts parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_zip_separator(rest[end])) ++end;
    auto part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// archive_api() has to be checked before la() is used, since la() dereferences its result
// unchecked. The reader works on `bytes` in place, so they must outlive the returned handle.
std::expected<ArchivePtr, std::string> open_zip(std::span<const std::uint8_t> bytes) {
  if (auto api = archive_api(); !api) return std::unexpected("zip open failed: " + api.error());
  ArchivePtr a(la().read_new());
  if (!a) return std::unexpected(std::string("zip open failed: out of memory"));
  // The seekable reader trusts the central directory, as zip readers should.
  la().read_support_format_zip_seekable(a.get());
  // The data pointer of an empty span may be null. A real address with size 0 lets libarchive
  // judge the empty input itself.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  if (la().read_open_memory(a.get(), data, bytes.size()) != ARCHIVE_OK) {
    return std::unexpected("zip open failed: " + archive_message(a.get()));
  }
  return a;
}

// After a warning the entry is still usable; any other code besides OK is treated as a failure.
bool header_ok(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

}  // namespace

std::expected<void, std::string> extract_dashboard_zip(std::span<const std::uint8_t> bytes,
                                                       const std::filesystem::path& dest, ExtractLimits limits) {
  // First pass over the central directory: entry count and top-level folder.
  std::size_t count = 0;
  // Kept with its trailing slash, so that "dist/" does not match "dist2/a.js".
  std::string prefix;
  bool strip = false;
  {
    auto a = open_zip(bytes);
    if (!a) return std::unexpected(a.error());
    bool all_readable = true;
    bool all_prefixed = true;
    struct archive_entry* entry = nullptr;
    for (;;) {
      int rc = la().read_next_header(a->get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (!header_ok(rc)) {
        // Nothing recognisable at all: the archive did not open.
        if (count == 0 && la().format(a->get()) == 0) {
          return std::unexpected("zip open failed: " + archive_message(a->get()));
        }
        // Not reported here: the damaged header only rules out stripping, and the second pass
        // returns the error when it gets there.
        all_readable = false;
        break;
      }
      const char* raw = entry_name(entry);
      std::string_view name = raw ? raw : "";
      // The first entry sets the candidate and the others must agree with it. "dist/index.html"
      // gives "dist/". A lone "index.html" gives "index.html/", which the name itself does not
      // start with, so nothing is stripped.
      if (count == 0) {
        auto segment = name.substr(0, name.find('/'));
        if (raw != nullptr && !segment.empty()) prefix = std::string(segment) + "/";
      }
      if (raw == nullptr || prefix.empty() || !name.starts_with(prefix)) all_prefixed = false;
      ++count;
    }
    strip = all_readable && all_prefixed && !prefix.empty() && count > 0;
  }
  // Checked before the destination is opened, so a zip with too many entries writes nothing.
  if (count > limits.max_entries) {
    return std::unexpected(
        fmt::format("dashboard archive has {} entries, over the {} limit", count, limits.max_entries));
  }

  auto writer = DestWriter::open(dest);
  if (!writer) return std::unexpected(writer.error());
  // The first reader has been consumed, as libarchive hands out headers in one forward run. The
  // second pass therefore needs a new one.
  auto a = open_zip(bytes);
  if (!a) return std::unexpected(a.error());
  std::uint64_t written = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int rc = la().read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (!header_ok(rc)) return std::unexpected("zip entry failed: " + archive_message(a->get()));
    const char* raw = entry_name(entry);
    if (raw == nullptr) return std::unexpected(std::string("zip entry failed: unreadable entry name"));
    std::string_view name = raw;
    // Judges the full name, before the prefix is removed. A refused entry is skipped and the rest
    // of the archive is still extracted.
    if (!zip_name_is_safe(name) || is_link_or_special(entry)) {
      kLog.warn(fmt::format("skipping potentially dangerous zip entry: {}", encoding::escape_control_bytes(name)));
      continue;
    }
    std::string_view rest = name;
    // With the prefix "dist/", "dist/js/a.js" is written as js/a.js, and the entry "dist/" leaves
    // no parts and is skipped below.
    if (strip && rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    Parts parts = zip_parts(rest);
    if (parts.empty()) continue;
    // A trailing slash marks a folder even if the recorded type says otherwise.
    if (name.ends_with('/') || la().entry_filetype(entry) == AE_IFDIR) {
      if (auto made = writer->make_folder(parts); !made) return std::unexpected(made.error());
      continue;
    }
    if (auto copied = write_entry(a->get(), *writer, parts, limits, written, "zip"); !copied) {
      return std::unexpected(copied.error());
    }
  }
  return {};
}

namespace {

// ---- tgz ----

// The components of a tar path: a leading "." counts as one (as it does for
// the top-level folder rule), later "." and empty pieces do not.
struct TarPath {
  // The two flags only record what was seen; refusing such a path is up to the caller.
  bool rooted = false;
  bool parent = false;
  Parts components;
};

TarPath tar_path(std::string_view path) {
  TarPath out;
  if (!path.empty() && path.front() == '/') {
    out.rooted = true;
  } else if (path == "." || path.starts_with("./")) {
    // The loop below drops "." pieces, so a leading one is added here, once. "./dist/a.js" gives
    // ".", "dist", "a.js", but "dist/./a.js" gives "dist", "a.js".
    out.components.emplace_back(".");
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    if (piece == "..") out.parent = true;
    if (!piece.empty() && piece != ".") out.components.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::expected<ArchivePtr, std::string> open_tgz(std::span<const std::uint8_t> bytes) {
  // Must come before the first la() call, as in open_zip, and here too `bytes` are read in place
  // and must outlive the handle.
  if (auto api = archive_api(); !api) return std::unexpected("tgz open failed: " + api.error());
  ArchivePtr a(la().read_new());
  if (!a) return std::unexpected(std::string("tgz open failed: out of memory"));
  la().read_support_filter_gzip(a.get());
  la().read_support_format_tar(a.get());
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  if (la().read_open_memory(a.get(), data, bytes.size()) != ARCHIVE_OK) {
    return std::unexpected("tgz open failed: " + archive_message(a.get()));
  }
  // libarchive falls back to reading uncompressed data; only gzip is meant.
  if (la().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(std::string("tgz open failed: not gzip-compressed data"));
  }
  return a;
}

}  // namespace

std::expected<void, std::string> extract_dashboard_tgz(std::span<const std::uint8_t> bytes,
                                                       const std::filesystem::path& dest, ExtractLimits limits) {
  // First pass: the common top-level folder, if every plain path has one.
  std::optional<std::string> prefix;
  {
    auto a = open_tgz(bytes);
    if (!a) return std::unexpected(a.error());
    std::optional<std::string> common;
    bool none = false;
    std::size_t seen = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
      int rc = la().read_next_header(a->get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (!header_ok(rc)) return std::unexpected("tgz entry failed: " + archive_message(a->get()));
      const char* raw = entry_name(entry);
      if (raw == nullptr) return std::unexpected(std::string("tgz entry path: unreadable entry path"));
      // Past the entry limit the second pass fails anyway; no need to read on.
      if (++seen > limits.max_entries) break;
      TarPath path = tar_path(raw);
      // Paths that the second pass refuses or has nothing to write for have no say in the common
      // folder.
      if (path.rooted || path.parent || path.components.empty()) continue;
      // One entry with a single component, whether a top-level file or a folder entry like
      // "dist/", turns stripping off, as do two different first components. If all paths begin
      // with "./", the common part is "." and "./dist/a.js" keeps its dist folder.
      if (path.components.size() == 1 || (common && *common != path.components.front())) {
        none = true;
        break;
      }
      if (!common) common = path.components.front();
    }
    if (!none && common) prefix = *common;
  }

  auto writer = DestWriter::open(dest);
  if (!writer) return std::unexpected(writer.error());
  auto a = open_tgz(bytes);
  if (!a) return std::unexpected(a.error());
  std::uint64_t written = 0;
  std::size_t position = 0;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int rc = la().read_next_header(a->get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (!header_ok(rc)) return std::unexpected("tgz entry failed: " + archive_message(a->get()));
    // Counted before any entry is skipped, so refused ones use up the limit as well. With a limit
    // of 64 the 65th header fails, and the files written before it remain.
    if (++position > limits.max_entries) {
      return std::unexpected(fmt::format("dashboard archive has more than {} entries", limits.max_entries));
    }
    const char* raw = entry_name(entry);
    if (raw == nullptr) return std::unexpected(std::string("tgz entry path: unreadable entry path"));
    TarPath path = tar_path(raw);
    if (path.rooted || path.parent || is_link_or_special(entry)) {
      kLog.warn(fmt::format("skipping potentially dangerous tgz entry: {}", encoding::escape_control_bytes(raw)));
      continue;
    }
    std::size_t skip = 0;
    // Drops one component at most: with the prefix "dist", "dist/dist/a.js" becomes dist/a.js.
    if (prefix && !path.components.empty() && path.components.front() == *prefix) skip = 1;
    Parts parts;
    for (std::size_t i = skip; i < path.components.size(); ++i) {
      // A leading "." that was not stripped as the prefix is removed here, so "./a.js" is written
      // as a.js.
      if (path.components[i] != ".") parts.push_back(path.components[i]);
    }
    // Reached with nothing left by an entry such as "./", which stands for the destination itself.
    // The check also keeps the precondition of create_file.
    if (parts.empty()) continue;
    if (la().entry_filetype(entry) == AE_IFDIR) {
      if (auto made = writer->make_folder(parts); !made) return std::unexpected(made.error());
      continue;
    }
    if (auto copied = write_entry(a->get(), *writer, parts, limits, written, "tgz"); !copied) {
      return std::unexpected(copied.error());
    }
  }
  return {};
}

}  // namespace vexo::engine::archive
