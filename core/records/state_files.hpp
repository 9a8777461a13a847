#pragma once
// The small state files beside "app_state.json" (trusted LAN networks,
// resolved hosts, the loopback-exemption ledger) and the JSON form of
// DNS-over-HTTPS answers: their records, readers from JSON text and writers
// to JSON text. Also the file helpers every state-file owner shares: a
// bounded whole-file read and an atomic replace.
//
// The readers follow the strict rules of json_strict.hpp. The functions that
// own each file (where it lives, what a failure logs) are its owner's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_strict.hpp"
#include "core/records/state_dir.hpp"

namespace vexo::core::records {

// ---- File helpers ----

// The whole file, refusing one larger than `max_bytes` (InvalidData). A
// missing file is the error of kind NotFound.
std::expected<std::string, IoError> read_state_file(const std::filesystem::path& path,
                                                    std::size_t max_bytes = json::kMaxStateFileBytes);

// A fresh random sibling name for a temporary copy of `target`:
// "<name>.<pid>.<random>.tmp".
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target);

// Makes `content` the complete content of `target` so that an interruption
// leaves either the old file or the new one (platform::AtomicFileWriter):
// writes `temp` (a sibling in the same folder, created afresh after removing
// whatever was left under that name, readable by the user only), flushes it
// to disk, renames it over `target` and flushes the folder. The temporary is
// removed on failure. The parent folder must exist.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                                   const std::filesystem::path& temp);
// The same through a temporary of a fresh random name.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view content);

// ---- "lan_trusted_networks.json" ----

struct Stored {
  std::string id;      // the network's identity; two entries are the same network when equal
  std::string router;  // identity of the network's router
  bool wifi = false;
  bool operator==(const Stored&) const = default;
};

struct TrustFile {
  std::vector<Stored> networks;
  bool operator==(const TrustFile&) const = default;
};

json::Result<TrustFile> read_trust_file(std::string_view text);
// Pretty-printed, two-space indentation. Refuses an entry with an empty id:
// "a network without an id".
json::Result<std::string> write_trust_file(const TrustFile& file);

// ---- "resolved_hosts.json" ----

struct Entry {
  // IPv4 (dotted decimal) or IPv6 address texts, in their canonical form.
  std::vector<std::string> ips;
  std::uint64_t at = 0;  // when the writer resolved the host; the store's owner sets the unit
  bool operator==(const Entry&) const = default;
};

struct StoreFile {
  // Host name to its addresses. A name given twice in the file keeps the
  // later entry.
  std::map<std::string, Entry> hosts;
  bool operator==(const StoreFile&) const = default;
};

json::Result<StoreFile> read_store_file(std::string_view text);
// Compact JSON.
json::Result<std::string> write_store_file(const StoreFile& file);

// The standard text of an IP address (read as parse_ip_address reads it),
// or an error naming the text.
json::Result<std::string> canonical_ip(std::string_view text);

// ---- "loopback_exempt.json" ----

struct LedgerFile {
  // The AppContainer loopback exemptions this program added itself.
  std::vector<std::string> added;
  bool operator==(const LedgerFile&) const = default;
};

json::Result<LedgerFile> read_ledger_file(std::string_view text);
// Pretty-printed, two-space indentation.
json::Result<std::string> write_ledger_file(const LedgerFile& file);

// ---- DNS-over-HTTPS answers (JSON form) ----

struct DohRecord {
  std::uint16_t type = 0;  // DNS record type number
  std::string data;        // the record's data; an address record's address as text
  bool operator==(const DohRecord&) const = default;
};

struct DohReply {
  std::vector<DohRecord> answer;  // "Answer"
  bool operator==(const DohReply&) const = default;
};

json::Result<DohReply> read_doh_reply(std::string_view text);

}  // namespace vexo::core::records
