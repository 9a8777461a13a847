#include "core/auto_group/state_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/auto_group/auto_yaml.hpp"
#include "core/log/log.hpp"
#include "core/records/json_strict.hpp"
#include "core/records/state_dir.hpp"
#include "core/records/state_files.hpp"
#include "engine/proxy/group/vexo_auto/group_registry.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::core::auto_group {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using records::IoError;

namespace {

constexpr log::Logger kMemoryLog{"vexo_wg_core::auto_group::memory"};
constexpr log::Logger kLastGoodLog{"vexo_wg_core::auto_group::last_good"};
constexpr log::Logger kOnlyLog{"vexo_wg_core::auto_group::only_record"};
constexpr std::string_view kAutoKeyPrefix = "auto-";
constexpr std::string_view kServerKeyPrefix = "server-";
constexpr auto kReadRetry = std::chrono::milliseconds(50);
constexpr std::uint64_t kMeasurementInterval = 60'000;

// The log of each file and the start of its lines.
struct FileVoice {
  const log::Logger& log;
  std::string_view prefix;
};
FileVoice voice_of(std::string_view file) {
  if (file == kLastGoodFile) return {kLastGoodLog, "auto last good: "};
  if (file == kOnlyFile) return {kOnlyLog, "auto only: "};
  return {kMemoryLog, "auto memory: "};
}

// The texts carry the system's own words ("... (os error 13)"), without
// the operation and path.
WgError file_error(std::string_view file, std::string_view text) {
  return WgError::Clash(fmt::format("auto file {}: {}", file, text));
}
WgError file_error(std::string_view file, std::error_code code) {
  return file_error(file, IoError::from_code(code, {}).system_text());
}

// Every object of these files is a map (group keys, member names) or a
// record whose repeated key keeps the later value: none is refused.
std::optional<Json> parse_document(std::string_view text) {
  records::json::ParseOptions options;
  options.is_map = [](records::json::Path) { return true; };
  auto doc = records::json::parse(text, options);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The file's text; missing is none. One retry after 50 ms on any other
// failure.
std::expected<std::optional<std::string>, IoError> read_text_retrying(const fs::path& path) {
  auto text = records::read_state_file(path);
  if (!text && !text.error().is_not_found()) {
    std::this_thread::sleep_for(kReadRetry);
    text = records::read_state_file(path);
  }
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(std::move(text.error()));
}

// read_state_json: the document, none when missing or not JSON.
std::expected<std::optional<Json>, IoError> read_state_json(const fs::path& dir, std::string_view file) {
  auto text = read_text_retrying(dir / file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Json>();
  return parse_document(**text);
}

std::string compact(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<void, WgError> write_document(const fs::path& dir, std::string_view file, const Json& document) {
  fs::path target = dir / file;
  fs::path temp = dir / fmt::format("{}.{}.tmp", file, ::getpid());
  auto written = records::write_file_atomically(target, compact(document), temp);
  if (!written) return std::unexpected(file_error(file, written.error().system_text()));
  return {};
}

std::optional<fs::path> state_dir_or_none() {
  if (auto base = records::state_base_override()) return records::state_dir_in(*base);
  auto dir = records::require_client_state_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

WgError no_state_dir(std::string_view prefix) { return WgError::Clash(fmt::format("{}no state dir", prefix)); }

bool is_auto_key(std::string_view key) { return key.starts_with(kAutoKeyPrefix); }

// ---- KeyMemory as JSON ----

template <class T>
std::optional<T> integer_of(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return std::nullopt;
    }
    return static_cast<T>(n);
  }
  return std::nullopt;
}

template <class T>
bool read_optional(const Json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  out = integer_of<T>(*it);
  return out.has_value();
}

std::optional<Measured> measured_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Measured m;
  if (!read_optional(value, "ping_ms", m.ping_ms) || !read_optional(value, "ping_at_ms", m.ping_at_ms) ||
      !read_optional(value, "speed_bps", m.speed_bps) || !read_optional(value, "speed_at_ms", m.speed_at_ms)) {
    return std::nullopt;
  }
  return m;
}

Json measured_to_json(const Measured& m) {
  Json out = Json::object();
  if (m.ping_ms) out["ping_ms"] = *m.ping_ms;
  if (m.ping_at_ms) out["ping_at_ms"] = *m.ping_at_ms;
  if (m.speed_bps) out["speed_bps"] = *m.speed_bps;
  if (m.speed_at_ms) out["speed_at_ms"] = *m.speed_at_ms;
  return out;
}

KeyMemory memory_under(const Json& document, std::string_view key) {
  auto it = document.find(key);
  if (it == document.end()) return {};
  return key_memory_from_json(*it).value_or(KeyMemory{});
}

// A locked update of one key's memory in "auto_memory.json".
std::expected<void, WgError> update_memory(std::string_view key,
                                           const std::function<bool(KeyMemory&)>& change) {
  auto dir = state_dir_or_none();
  if (!dir) return std::unexpected(no_state_dir("auto memory: "));
  return locked_update(*dir, kMemoryFile, [&](Json& document) -> std::expected<bool, WgError> {
    KeyMemory memory = memory_under(document, key);
    if (!change(memory)) return false;
    document[std::string(key)] = key_memory_to_json(memory);
    return true;
  });
}

std::mutex g_throttle_mutex;
std::map<std::string, std::uint64_t, std::less<>>& throttle() {
  static std::map<std::string, std::uint64_t, std::less<>> map;
  return map;
}

}  // namespace

std::optional<fs::path> auto_state_dir() { return state_dir_or_none(); }

std::expected<void, WgError> locked_update(const fs::path& dir, std::string_view file, const DocumentChange& change) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(file_error(file, ec));
  fs::path lock_path = dir / fmt::format("{}.lock", file);
  platform::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::unexpected(file_error(file, std::error_code(errno, std::generic_category())));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(file_error(file, std::error_code(errno, std::generic_category())));
  }
  fs::path path = dir / file;
  auto text = read_text_retrying(path);
  if (!text) return std::unexpected(file_error(file, text.error().system_text()));
  Json document = Json::object();
  if (*text) {
    auto parsed = parse_document(**text);
    if (parsed && parsed->is_object()) {
      document = std::move(*parsed);
    } else {
      // The next write would replace every group's record: keep what was
      // there first, and write nothing if it cannot be kept.
      fs::path copy = path;
      copy += ".corrupt";
      const std::string_view content = **text;
      auto kept = platform::set_file_aside(path, copy, &content);
      if (!kept) return std::unexpected(file_error(file, std::error_code(kept.error().code, std::generic_category())));
      FileVoice voice = voice_of(file);
      voice.log.warn(fmt::format("{}the file holds no JSON object; a copy is kept aside", voice.prefix),
                     {{"copy", copy.string()}});
    }
  }
  auto write = change(document);
  if (!write) return std::unexpected(std::move(write.error()));
  if (!*write) return {};
  return write_document(dir, file, document);
}

Json key_memory_to_json(const KeyMemory& memory) {
  Json measured = Json::object();
  for (const auto& [name, m] : memory.measured) measured[name] = measured_to_json(m);
  Json out = Json::object();
  out["only_marked"] = memory.only_marked;
  out["marked"] = memory.marked;
  out["measured"] = std::move(measured);
  return out;
}

std::optional<KeyMemory> key_memory_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto only = value.find("only_marked");
  auto marked = value.find("marked");
  auto measured = value.find("measured");
  if (only == value.end() || !only->is_boolean() || marked == value.end() || !marked->is_array() ||
      measured == value.end() || !measured->is_object()) {
    return std::nullopt;
  }
  KeyMemory out;
  out.only_marked = only->get<bool>();
  for (const Json& item : *marked) {
    if (!item.is_string()) return std::nullopt;
    out.marked.push_back(item.get<std::string>());
  }
  for (const auto& [name, item] : measured->items()) {
    auto m = measured_from_json(item);
    if (!m) return std::nullopt;
    out.measured.emplace(name, *m);
  }
  return out;
}

std::expected<KeyMemory, WgError> load_auto_memory(std::string_view key) {
  auto dir = state_dir_or_none();
  if (!dir) return KeyMemory{};
  auto document = read_state_json(*dir, kMemoryFile);
  if (!document) {
    kMemoryLog.warn("auto memory: the file could not be read",
                    {{"key", std::string(key)}, {"error", document.error().system_text()}});
    return std::unexpected(WgError::Clash("auto memory: the file could not be read: " + document.error().system_text()));
  }
  if (!*document || !(*document)->is_object()) return KeyMemory{};
  return memory_under(**document, key);
}

std::expected<void, WgError> record_auto_pings(std::string_view key, const std::vector<PingSample>& samples) {
  return update_memory(key, [&](KeyMemory& memory) {
    for (const auto& sample : samples) {
      Measured& m = memory.measured[sample.member];
      m.ping_ms = sample.delay_ms;
      m.ping_at_ms = sample.at_ms;
    }
    return true;
  });
}

std::expected<void, WgError> set_auto_marks(std::string_view key, bool only_marked,
                                            const std::vector<std::string>& marked) {
  return update_memory(key, [&](KeyMemory& memory) {
    memory.only_marked = only_marked;
    memory.marked = marked;
    return true;
  });
}

void store_engine_measurements(const AutoGroupRaw& group, std::uint64_t now_ms) {
  if (group.key.starts_with(kServerKeyPrefix) || group.members.empty()) return;
  {
    std::lock_guard lock(g_throttle_mutex);
    auto it = throttle().find(group.key);
    if (it != throttle().end() && (now_ms > it->second ? now_ms - it->second : 0) < kMeasurementInterval) return;
  }
  auto stored = update_memory(group.key, [&](KeyMemory& memory) {
    std::map<std::string, Measured> fresh;
    for (const auto& member : group.members) {
      auto old = memory.measured.find(member.name);
      Measured m = old != memory.measured.end() ? old->second : Measured{};
      if (member.ping_ms) {
        m.ping_ms = member.ping_ms;
        m.ping_at_ms = member.ping_at_ms;
      }
      if (member.speed_bps) {
        m.speed_bps = member.speed_bps;
        m.speed_at_ms = member.speed_at_ms;
      }
      if (!m.empty()) fresh[member.name] = m;
    }
    if (fresh == memory.measured) return false;
    memory.measured = std::move(fresh);
    return true;
  });
  {
    std::lock_guard lock(g_throttle_mutex);
    throttle()[group.key] = now_ms;
  }
  if (!stored) {
    kMemoryLog.warn("auto memory: measurements not stored", {{"key", group.key}, {"error", stored.error().display()}});
  }
}

std::optional<std::string> load_last_good(std::string_view key) {
  auto dir = state_dir_or_none();
  if (!dir) return std::nullopt;
  auto document = read_state_json(*dir, kLastGoodFile);
  if (!document) {
    kLastGoodLog.warn("auto last good: the file could not be read", {{"error", document.error().system_text()}});
    return std::nullopt;
  }
  if (!*document || !(*document)->is_object()) return std::nullopt;
  auto it = (*document)->find(key);
  if (it == (*document)->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, WgError> store_last_good(std::string_view key, std::string_view member) {
  auto dir = state_dir_or_none();
  if (!dir) return std::unexpected(no_state_dir("auto last good: "));
  return locked_update(*dir, kLastGoodFile, [&](Json& document) -> std::expected<bool, WgError> {
    for (auto it = document.begin(); it != document.end();) {
      if (is_auto_key(it.key()) && !it->is_string()) {
        it = document.erase(it);
      } else {
        ++it;
      }
    }
    document[std::string(key)] = std::string(member);
    return true;
  });
}

std::expected<void, WgError> prune_auto_memory(const KeepList& keep) {
  auto dir = state_dir_or_none();
  if (!dir) return {};
  std::optional<WgError> first;
  auto note = [&](std::expected<void, WgError> pass) {
    if (!pass && !first) first = std::move(pass.error());
  };

  note(locked_update(*dir, kMemoryFile, [&](Json& document) -> std::expected<bool, WgError> {
    std::uint64_t entries = 0;
    std::uint64_t members = 0;
    for (auto it = document.begin(); it != document.end();) {
      if (!is_auto_key(it.key())) {
        ++it;
        continue;
      }
      auto kept = keep.find(it.key());
      if (kept == keep.end()) {
        it = document.erase(it);
        ++entries;
        continue;
      }
      if (auto memory = key_memory_from_json(*it)) {
        std::uint64_t before = members;
        std::erase_if(memory->measured, [&](const auto& m) {
          bool gone = !kept->second.contains(m.first);
          members += gone ? 1 : 0;
          return gone;
        });
        if (members != before) *it = key_memory_to_json(*memory);
      }
      ++it;
    }
    if (entries == 0 && members == 0) return false;
    kMemoryLog.info("auto memory: forgot what is gone", {{"entries", entries}, {"members", members}});
    return true;
  }));

  note(locked_update(*dir, kLastGoodFile, [&](Json& document) -> std::expected<bool, WgError> {
    std::uint64_t entries = 0;
    for (auto it = document.begin(); it != document.end();) {
      auto kept = is_auto_key(it.key()) ? keep.find(it.key()) : keep.end();
      bool gone = is_auto_key(it.key()) &&
                  (!it->is_string() || kept == keep.end() || !kept->second.contains(it->get<std::string>()));
      if (gone) {
        it = document.erase(it);
        ++entries;
      } else {
        ++it;
      }
    }
    if (entries == 0) return false;
    kLastGoodLog.info("auto last good: forgot what is gone", {{"entries", entries}});
    return true;
  }));

  note(locked_update(*dir, kOnlyFile, [&](Json& document) -> std::expected<bool, WgError> {
    std::uint64_t entries = 0;
    for (auto it = document.begin(); it != document.end();) {
      if (is_auto_key(it.key()) && !keep.contains(it.key())) {
        it = document.erase(it);
        ++entries;
      } else {
        ++it;
      }
    }
    if (entries == 0) return false;
    kOnlyLog.info("auto only: forgot what is gone", {{"entries", entries}});
    return true;
  }));

  if (first) return std::unexpected(std::move(*first));
  return {};
}

bool set_auto_only(std::string_view key, const std::optional<std::vector<std::string>>& members) {
  std::optional<std::vector<std::string>> only;
  if (members) {
    std::set<std::string> names;
    for (const auto& m : *members) names.insert(fmt::format("{}{}", kMemberPrefix, m));
    only.emplace(names.begin(), names.end());
  }
  return engine::proxy::group::vexo_auto::set_only_members(key, std::move(only));
}

}  // namespace vexo::core::auto_group
