/*
 * Reads and writes the small JSON state files and supplies the file helpers under them. Reading
 * goes from text through the strict parser to a record filled by the field tables below; writing
 * checks the record, then dumps it to text. These functions work on text alone, so a caller joins
 * them with read_state_file and write_file_atomically. Failures come back as values: IoError from
 * the file helpers, a message from the JSON side.
 */
#include "core/records/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/records/ip_addresses.hpp"
#include "base/json/json_fields.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::core::records {
namespace fs = std::filesystem;
using json::Result;
using json::Value;

namespace {

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

// ---- File helpers ----

std::expected<std::string, IoError> read_state_file(const fs::path& path, std::size_t max_bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
  }
  // Opening a folder read-only succeeds on POSIX systems, so it has to be turned away here. EISDIR
  // gives the kind Other, which keeps a folder from passing for a missing file.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::from_errno(EISDIR, fmt::format("read {}", path_text(path))));
  }
  auto too_large = [&] {
    return IoError::invalid_data(fmt::format("read {}: the file is larger than {} bytes", path_text(path), max_bytes));
  };
  // Refuses a large file before reading any of it. The size is meaningful for regular files only;
  // other kinds rely on the count in the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large());
  }
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
    }
    if (n == 0) break;
    // Counted again because the file may grow after fstat. Exactly max_bytes is still accepted:
    // with a limit of 10, ten bytes pass and an eleventh fails.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large());
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

fs::path unique_temp_sibling(const fs::path& target) { return platform::temp_sibling_path(target); }

namespace {

// Carries a platform error over with its number, so the kind survives: a missing parent folder
// (ENOENT) reaches the caller as NotFound.
std::expected<void, IoError> io_result(std::expected<void, platform::OsError> done) {
  if (!done) return std::unexpected(IoError::from_errno(done.error().code, done.error().what));
  return {};
}

}  // namespace

std::expected<void, IoError> write_file_atomically(const fs::path& target, std::string_view content,
                                                   const fs::path& temp) {
  // The target changes only at commit, so a failure in create or write returns with the old
  // content still in place.
  auto writer = platform::AtomicFileWriter::create(target, platform::kUserOnlyFile, temp);
  if (!writer) return io_result(std::unexpected(writer.error()));
  if (auto wrote = writer->write(content); !wrote) return io_result(wrote);
  return io_result(writer->commit());
}

std::expected<void, IoError> write_file_atomically(const fs::path& target, std::string_view content) {
  return io_result(platform::replace_file_atomically(target, content, platform::kUserOnlyFile));
}

// ---- Field tables ----

namespace {

// A stored address must be one, in its canonical text.
Result<std::vector<std::string>> read_canonical_ips(const Value& list) {
  // An item must be a string and then an address. The record receives the canonical spelling, so
  // "2001:DB8::0:1" is kept as "2001:db8::1".
  return json::read_list(list, [](const Value& item) -> Result<std::string> {
    auto text = json::read_string(item);
    if (!text) return text;
    return canonical_ip(*text);
  });
}

}  // namespace

// The order of the fields matters: the array form is read by position, so ["n2", "r2", true] fills
// id, router and wifi. Without "wifi" the flag stays false.
VEXO_JSON_RECORD(Stored, "Stored", json::required("id", &Stored::id), json::required("router", &Stored::router),
                 json::defaulted("wifi", &Stored::wifi));

VEXO_JSON_RECORD(TrustFile, "TrustFile", json::defaulted("networks", &TrustFile::networks));

// The address check is attached to reading, so write_store_file has to canonicalise on its own.
VEXO_JSON_RECORD(Entry, "Entry", json::required("ips", &Entry::ips).reading(read_canonical_ips),
                 json::required("at", &Entry::at));

VEXO_JSON_RECORD(StoreFile, "StoreFile", json::defaulted("hosts", &StoreFile::hosts));

// Required, unlike the lists of the other files: "{}" is an error here, not an empty ledger.
VEXO_JSON_RECORD(LedgerFile, "LedgerFile", json::required("added", &LedgerFile::added));

VEXO_JSON_RECORD(DohRecord, "DohRecord", json::required("type", &DohRecord::type),
                 json::required("data", &DohRecord::data));

// A reply without "Answer" reads as one with no records.
VEXO_JSON_RECORD(DohReply, "DohReply", json::defaulted("Answer", &DohReply::answer));

namespace {

template <class T>
Result<T> read_document(std::string_view text, const json::ParseOptions& options = {}) {
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(doc.error());
  return json::read_record<T>(*doc);
}

}  // namespace

// ---- Trusted networks ----

Result<TrustFile> read_trust_file(std::string_view text) { return read_document<TrustFile>(text); }

// The ids are checked before any text is made, so one empty id refuses the whole list. The dump
// can fail as well, for example on a string that is not valid UTF-8.
Result<std::string> write_trust_file(const TrustFile& file) {
  for (const auto& n : file.networks) {
    if (n.id.empty()) return std::unexpected(std::string("a network without an id"));
  }
  return json::dump_text(json::write_record(file), 2);
}

// ---- Resolved hosts ----

Result<std::string> canonical_ip(std::string_view text) {
  if (auto canonical = canonical_ip_text(text)) return *std::move(canonical);
  return std::unexpected(fmt::format("\"{}\" is not an IP address", text));
}

Result<StoreFile> read_store_file(std::string_view text) {
  json::ParseOptions options;
  // "hosts" (by name, or as the first value of the array form) maps host
  // names to entries: a name given twice keeps the later entry.
  options.is_map = [](json::Path path) {
    // Only the path of length one matches. Deeper objects stay records, so an entry that gives
    // "at" twice is still refused.
    return path.size() == 1 && (path[0].is_index ? path[0].index == 0 : path[0].key == "hosts");
  };
  return read_document<StoreFile>(text, options);
}

Result<std::string> write_store_file(const StoreFile& file) {
  // Addresses are written in their canonical text; an entry the reader
  // would refuse would cost the whole store.
  StoreFile canonical;
  for (const auto& [name, entry] : file.hosts) {
    // The entry is created before its addresses are looked at, so a host with an empty list is
    // kept.
    Entry& out = canonical.hosts[name];
    out.at = entry.at;
    for (const auto& ip : entry.ips) {
      auto text = canonical_ip(ip);
      // One bad address fails the whole write, and the message names the host it belongs to.
      if (!text) return std::unexpected(fmt::format("host \"{}\": {}", name, text.error()));
      out.ips.push_back(*std::move(text));
    }
  }
  return json::dump_text(json::write_record(canonical));
}

// ---- Loopback-exemption ledger ----

Result<LedgerFile> read_ledger_file(std::string_view text) { return read_document<LedgerFile>(text); }

Result<std::string> write_ledger_file(const LedgerFile& file) { return json::dump_text(json::write_record(file), 2); }

// ---- DNS-over-HTTPS answers ----

Result<DohReply> read_doh_reply(std::string_view text) { return read_document<DohReply>(text); }

}  // namespace vexo::core::records
