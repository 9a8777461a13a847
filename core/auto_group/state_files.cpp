#include "core/auto_group/state_files.hpp"

#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/auto_group/auto_yaml.hpp"
#include "base/log/log.hpp"
#include "core/records/state_dir.hpp"
#include "engine/proxy/group/vexo_auto/group_registry.hpp"

namespace vexo::core::auto_group {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr log::Logger kMemoryLog{"vexo_wg_core::auto_group::memory"};
constexpr log::Logger kLastGoodLog{"vexo_wg_core::auto_group::last_good"};
constexpr log::Logger kOnlyLog{"vexo_wg_core::auto_group::only_record"};
constexpr std::string_view kAutoKeyPrefix = "auto-";
constexpr std::string_view kServerKeyPrefix = "server-";
constexpr std::uint64_t kMeasurementInterval = 60'000;

std::optional<fs::path> state_dir_or_none() {
  if (auto base = records::state_base_override()) return records::state_dir_in(*base);
  auto dir = records::require_client_state_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

WgError no_state_dir(std::string_view prefix) { return WgError::Clash(fmt::format("{}no state dir", prefix)); }

bool is_auto_key(std::string_view key) { return key.starts_with(kAutoKeyPrefix); }

// A locked update of one key's memory in "auto_memory.json".
std::expected<void, WgError> update_memory(std::string_view key, const std::function<bool(KeyMemory&)>& change) {
  auto dir = state_dir_or_none();
  if (!dir) return std::unexpected(no_state_dir("auto memory: "));
  return locked_update(*dir, kMemoryFile, [&](Json& document) -> std::expected<bool, WgError> {
    KeyMemory memory = records::key_memory_in(document, key);
    if (!change(memory)) return false;
    document[std::string(key)] = Json(records::write_key_memory(memory));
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

std::expected<KeyMemory, WgError> load_auto_memory(std::string_view key) {
  auto dir = state_dir_or_none();
  if (!dir) return KeyMemory{};
  return records::load_key_memory(*dir, key);
}

std::expected<void, WgError> record_auto_pings(std::string_view key, const std::vector<PingSample>& samples) {
  return update_memory(key, [&](KeyMemory& memory) {
    for (const auto& sample : samples) {
      Measured& m = memory.measured[sample.member];
      m.ping_ms = static_cast<std::uint32_t>(sample.delay_ms);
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
        m.ping_ms = static_cast<std::uint32_t>(*member.ping_ms);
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
  return records::load_last_good_member(*dir, key);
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
      if (auto memory = records::read_key_memory(*it)) {
        std::uint64_t before = members;
        std::erase_if(memory->measured, [&](const auto& m) {
          bool gone = !kept->second.contains(m.first);
          members += gone ? 1 : 0;
          return gone;
        });
        if (members != before) *it = Json(records::write_key_memory(*memory));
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
