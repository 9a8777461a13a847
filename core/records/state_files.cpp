#include "core/records/state_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::core::records {
namespace fs = std::filesystem;
using json::Record;
using json::Result;
using json::Value;
using Ordered = nlohmann::ordered_json;

namespace {

std::string path_text(const fs::path& p) { return p.string(); }

// Writers refuse text that is not valid UTF-8 rather than writing a file
// the reader would then reject.
Result<std::string> dump(const Ordered& doc, int indent) {
  try {
    return doc.dump(indent);
  } catch (const std::exception&) {
    return std::unexpected(std::string("a text is not valid UTF-8"));
  }
}

}  // namespace

// ---- File helpers ----

std::expected<std::string, IoError> read_state_file(const fs::path& path, std::size_t max_bytes) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::from_errno(EISDIR, fmt::format("read {}", path_text(path))));
  }
  auto too_large = [&] {
    return IoError::invalid_data(
        fmt::format("read {}: the file is larger than {} bytes", path_text(path), max_bytes));
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(too_large());
  }
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, fmt::format("read {}", path_text(path))));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(too_large());
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

fs::path unique_temp_sibling(const fs::path& target) { return platform::temp_sibling_path(target); }

namespace {

std::expected<void, IoError> io_result(std::expected<void, platform::OsError> done) {
  if (!done) return std::unexpected(IoError::from_errno(done.error().code, done.error().what));
  return {};
}

}  // namespace

std::expected<void, IoError> write_file_atomically(const fs::path& target, std::string_view content,
                                                   const fs::path& temp) {
  auto writer = platform::AtomicFileWriter::create(target, platform::kUserOnlyFile, temp);
  if (!writer) return io_result(std::unexpected(writer.error()));
  if (auto wrote = writer->write(content); !wrote) return io_result(wrote);
  return io_result(writer->commit());
}

std::expected<void, IoError> write_file_atomically(const fs::path& target, std::string_view content) {
  return io_result(platform::replace_file_atomically(target, content, platform::kUserOnlyFile));
}

// ---- Trusted networks ----

namespace {

constexpr std::string_view kTrustFileKeys[] = {"networks"};
constexpr std::string_view kStoredKeys[] = {"id", "router", "wifi"};
constexpr std::string_view kStoreFileKeys[] = {"hosts"};
constexpr std::string_view kEntryKeys[] = {"ips", "at"};
constexpr std::string_view kLedgerKeys[] = {"added"};
constexpr std::string_view kDohReplyKeys[] = {"Answer"};
constexpr std::string_view kDohRecordKeys[] = {"type", "data"};

Result<Stored> read_stored(const Value& v) {
  Stored s;
  Record r(v, "Stored", kStoredKeys);
  r.required("id", s.id, json::read_string);
  r.required("router", s.router, json::read_string);
  r.defaulted("wifi", s.wifi, json::read_bool);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return s;
}

Result<Entry> read_entry(const Value& v) {
  Entry e;
  Record r(v, "Entry", kEntryKeys);
  r.required("ips", e.ips, [](const Value& list) {
    return json::read_list(list, [](const Value& item) -> Result<std::string> {
      auto text = json::read_string(item);
      if (!text) return text;
      return canonical_ip(*text);
    });
  });
  r.required("at", e.at, json::read_u64);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return e;
}

Result<DohRecord> read_doh_record(const Value& v) {
  DohRecord d;
  Record r(v, "DohRecord", kDohRecordKeys);
  r.required("type", d.type, json::read_u16);
  r.required("data", d.data, json::read_string);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return d;
}

}  // namespace

Result<TrustFile> read_trust_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  TrustFile f;
  Record r(*doc, "TrustFile", kTrustFileKeys);
  r.defaulted("networks", f.networks, [](const Value& v) { return json::read_list(v, read_stored); });
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return f;
}

Result<std::string> write_trust_file(const TrustFile& file) {
  Ordered networks = Ordered::array();
  for (const auto& n : file.networks) {
    if (n.id.empty()) return std::unexpected(std::string("a network without an id"));
    networks.push_back(Ordered{{"id", n.id}, {"router", n.router}, {"wifi", n.wifi}});
  }
  Ordered doc = Ordered::object();
  doc["networks"] = std::move(networks);
  return dump(doc, 2);
}

// ---- Resolved hosts ----

Result<std::string> canonical_ip(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out);
  }
  return std::unexpected(fmt::format("\"{}\" is not an IP address", s));
}

Result<StoreFile> read_store_file(std::string_view text) {
  json::ParseOptions options;
  // "hosts" (by name, or as the first value of the array form) maps host
  // names to entries: a name given twice keeps the later entry.
  options.is_map = [](json::Path path) {
    return path.size() == 1 && (path[0].is_index ? path[0].index == 0 : path[0].key == "hosts");
  };
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(doc.error());
  StoreFile f;
  Record r(*doc, "StoreFile", kStoreFileKeys);
  r.defaulted("hosts", f.hosts, [](const Value& v) { return json::read_map(v, read_entry); });
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return f;
}

Result<std::string> write_store_file(const StoreFile& file) {
  Ordered hosts = Ordered::object();
  for (const auto& [name, entry] : file.hosts) {
    Ordered ips = Ordered::array();
    for (const auto& ip : entry.ips) {
      // An entry the reader would refuse would cost the whole store.
      auto canonical = canonical_ip(ip);
      if (!canonical) return std::unexpected(fmt::format("host \"{}\": {}", name, canonical.error()));
      ips.push_back(*canonical);
    }
    hosts[name] = Ordered{{"ips", std::move(ips)}, {"at", entry.at}};
  }
  Ordered doc = Ordered::object();
  doc["hosts"] = std::move(hosts);
  return dump(doc, -1);
}

// ---- Loopback-exemption ledger ----

Result<LedgerFile> read_ledger_file(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  LedgerFile f;
  Record r(*doc, "LedgerFile", kLedgerKeys);
  r.required("added", f.added, json::read_string_list);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return f;
}

Result<std::string> write_ledger_file(const LedgerFile& file) {
  Ordered doc = Ordered::object();
  doc["added"] = file.added;
  return dump(doc, 2);
}

// ---- DNS-over-HTTPS answers ----

Result<DohReply> read_doh_reply(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  DohReply reply;
  Record r(*doc, "DohReply", kDohReplyKeys);
  r.defaulted("Answer", reply.answer, [](const Value& v) { return json::read_list(v, read_doh_record); });
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return reply;
}

}  // namespace vexo::core::records
