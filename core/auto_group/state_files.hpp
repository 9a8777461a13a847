#pragma once
// The automatic groups' files in the state folder: the measurement memory
// ("auto_memory.json"), the last good member ("auto_last_good.json") and
// the member restrictions ("auto_only.json"), each one JSON object keyed by
// group key, plus the pruning of all three and the restriction of a running
// group.
//
// The records and the file discipline are core/records/auto_memory.hpp:
// writers go through locked_update() (an exclusive lock on "<file>.lock",
// read, change, atomic replacement), so two writers (also of two
// processes) never lose each other's change. Readers take no lock. Every
// function here blocks (locks, a 50 ms retry): callers on the asynchronous
// runtime run them on the worker pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/auto_memory.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::auto_group {

using records::KeyMemory;
using records::Measured;
using records::WgError;

inline constexpr std::string_view kMemoryFile = records::kAutoMemoryFile;
inline constexpr std::string_view kLastGoodFile = records::kAutoLastGoodFile;
inline constexpr std::string_view kOnlyFile = records::kAutoOnlyFile;

// The folder of the three files, none when it cannot be resolved.
std::optional<std::filesystem::path> auto_state_dir();

// One read-modify-write of `file` in `dir` under its lock
// (records::update_auto_file). `change` edits the document (an empty object
// when the file is missing or holds no JSON object; such a damaged file is
// first kept aside as "<file>.corrupt") and says whether to write it. A
// file that cannot be read even after a retry is never replaced: the update
// fails with the read error.
using DocumentChange = records::AutoFileChange;
inline std::expected<void, WgError> locked_update(const std::filesystem::path& dir, std::string_view file,
                                                  const DocumentChange& change) {
  return records::update_auto_file(dir, file, change);
}

// ---- Measurement memory ----

struct PingSample {
  std::string member;
  std::int32_t delay_ms = 0;
  std::uint64_t at_ms = 0;
};

// What the engine reports of one automatic group after a refresh (its
// "vexo" block of "/proxies").
using records::AutoGroupRaw;
using records::AutoMemberRaw;

// The key's memory, taking no lock. Never fails: a missing state folder, a
// missing or unreadable file and a record that does not read give the
// default (an unreadable file with a warning).
std::expected<KeyMemory, WgError> load_auto_memory(std::string_view key);
// Sets each sample's delay (its 32 bits read as unsigned) and time, keeping
// the members' speeds.
std::expected<void, WgError> record_auto_pings(std::string_view key, const std::vector<PingSample>& samples);
std::expected<void, WgError> set_auto_marks(std::string_view key, bool only_marked,
                                            const std::vector<std::string>& marked);
// Stores at most once a minute per key; failures are logged.
void store_engine_measurements(const AutoGroupRaw& group, std::uint64_t now_ms);

// ---- Last good member ----

std::optional<std::string> load_last_good(std::string_view key);
std::expected<void, WgError> store_last_good(std::string_view key, std::string_view member);

// ---- Pruning and restrictions ----

// Group key to the member names still present.
using KeepList = std::map<std::string, std::set<std::string>, std::less<>>;
// Forgets, in all three files, the "auto-" groups and members that are gone.
std::expected<void, WgError> prune_auto_memory(const KeepList& keep);

// Restricts the running group of `key` to the given members (tunnel names
// or member ids); none lifts the restriction. False when no such group runs.
bool set_auto_only(std::string_view key, const std::optional<std::vector<std::string>>& members);

}  // namespace vexo::core::auto_group
