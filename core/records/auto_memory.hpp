#pragma once
// The automatic groups' files in the state folder, each one JSON object
// keyed by group key: "auto_memory.json" (KeyMemory: the user's marks and
// the members' last measurements), "auto_last_good.json" (the last member
// that worked, a text) and "auto_only.json" (member restrictions, carried
// as they are). Also the discipline every writer of them keeps.
//
// Reading is lenient at the file level: a missing file, and one that holds
// no JSON object, read as an empty object; a file that exists but cannot be
// read is read once more after 50 ms, then treated as empty with a warning.
// Inside, a group's record that does not read gives that group the
// defaults; the other groups stand.
//
// Writing goes through update_auto_file(): an exclusive lock on
// "<file>.lock" for the whole read-change-write, then the whole object
// through the temporary "<file>.<pid>.tmp" renamed over the file. Group
// keys and member names are written in ascending byte order, records with
// their keys in declaration order, compact. Readers take no lock: the
// rename shows them the old file or the new one. The functions that touch
// files block (a lock, a 50 ms retry).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json_strict.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::records {

inline constexpr std::string_view kAutoMemoryFile = "auto_memory.json";
inline constexpr std::string_view kAutoLastGoodFile = "auto_last_good.json";
inline constexpr std::string_view kAutoOnlyFile = "auto_only.json";

// ---- Records ----

// One member's last measurements; each value may be absent.
struct Measured {
  std::optional<std::uint32_t> ping_ms;      // the last delay
  std::optional<std::uint64_t> ping_at_ms;   // when it was taken, ms since the Unix epoch
  std::optional<std::uint64_t> speed_bps;    // the last speed, bytes per second
  std::optional<std::uint64_t> speed_at_ms;  // when it was taken
  bool empty() const { return !ping_ms && !ping_at_ms && !speed_bps && !speed_at_ms; }
  bool operator==(const Measured&) const = default;
};

// What is remembered of one automatic group.
struct KeyMemory {
  bool only_marked = false;                  // use only the marked members
  std::vector<std::string> marked;           // in the order the user gave
  std::map<std::string, Measured> measured;  // by member name
  bool operator==(const KeyMemory&) const = default;
};

// From an object, or an array of the values in key order ("ping_ms",
// "ping_at_ms", "speed_bps", "speed_at_ms"; "only_marked", "marked",
// "measured") whose missing positions take their defaults. Unknown keys
// are ignored; a missing key or null is absent (Measured) or the default
// (KeyMemory); a negative number, a fraction or a number too wide fails the
// record.
json::Result<Measured> read_measured(const json::Value& value);
json::Result<KeyMemory> read_key_memory(const json::Value& value);

// Only the present values, in key order ({} when none).
nlohmann::ordered_json write_measured(const Measured& measured);
// All three keys in key order; members in ascending byte order.
nlohmann::ordered_json write_key_memory(const KeyMemory& memory);

// ---- Documents ----

// The object that a file's text holds, none when the text holds none: not
// JSON, not an object, or outside the strict rules (nesting past 64
// levels, a key given twice inside a record). Group keys and member names
// are map keys: given twice, the later entry stands. `file` is one of the
// three names above.
std::optional<json::Value> parse_auto_file(std::string_view file, std::string_view text);

// The text a writer stores: compact, group keys ascending. In
// "auto_memory.json" every entry that is a KeyMemory written by these rules
// keeps its keys in declaration order; every other value is kept as it is.
std::string auto_file_text(std::string_view file, const json::Value& document);

// The memory of `key` in a document of "auto_memory.json": the default when
// the key is absent or its value does not read.
KeyMemory key_memory_in(const json::Value& document, std::string_view key);
// The entries of "auto_last_good.json" whose value is a text.
std::map<std::string, std::string> last_good_entries(const json::Value& document);

// ---- Files in a folder ----

// The file's object: empty when the file is missing or holds no JSON
// object. A file that cannot be read is read once more after 50 ms; the
// error of that second read when it fails too.
std::expected<json::Value, IoError> read_auto_file(const std::filesystem::path& dir, std::string_view file);

// One key's memory from "auto_memory.json" in `dir`, taking no lock. Never
// fails: an unreadable file logs "auto memory: the file could not be read"
// and gives the default.
KeyMemory load_key_memory(const std::filesystem::path& dir, std::string_view key);
// The text stored for `key` in "auto_last_good.json" in `dir`, or none; an
// unreadable file logs "auto last good: the file could not be read".
std::optional<std::string> load_last_good_member(const std::filesystem::path& dir, std::string_view key);

// Changes the document (an empty object when the file is missing) and says
// whether to write it back.
using AutoFileChange = std::function<std::expected<bool, WgError>(json::Value& document)>;

// One read-change-write of `file` in `dir`: creates the folder, holds the
// exclusive lock on "<file>.lock" throughout, reads the object, lets
// `change` edit it (every entry it leaves alone is written back as read),
// writes "<file>.<pid>.tmp" and renames it over the file; a failed write
// removes the temporary and leaves the old file. A file that holds no JSON
// object is first copied aside to "<file>.corrupt" with a warning (no copy,
// no write). A file that exists but stays unreadable after the retry is
// never replaced: the update fails with the read error. Failures are
// WgError Clash "auto file <file>: <the system's words>".
std::expected<void, WgError> update_auto_file(const std::filesystem::path& dir, std::string_view file,
                                              const AutoFileChange& change);

}  // namespace vexo::core::records
