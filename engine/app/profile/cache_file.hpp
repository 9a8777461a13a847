#pragma once
// "cache.db": the small YAML state file that keeps group selections, fake-IP
// mappings and smart-group statistics across restarts.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::engine::profile {

struct SiteStats {
  std::vector<double> delay_history;
  std::vector<bool> success_history;
  std::uint64_t last_attempt_secs = 0;
  bool operator==(const SiteStats&) const = default;
};

struct ProxyPenalty {
  double value = 0;
  std::uint64_t last_update_secs = 0;
  bool operator==(const ProxyPenalty&) const = default;
};

// One smart group's statistics; the keys are the group's own.
struct SmartStateData {
  std::map<std::string, ProxyPenalty> penalty;
  std::map<std::string, std::map<std::string, SiteStats>> site_stats;
  bool operator==(const SmartStateData&) const = default;
};

// The file's root record. Note that == compares doubles as doubles, so a
// record holding NaN never equals itself.
struct Db {
  std::map<std::string, std::string> selected;
  std::map<std::string, std::string> ip_to_host;
  std::map<std::string, std::string> host_to_ip;
  std::map<std::string, SmartStateData> smart_stats;
  // Kept as read and written back; nothing in the engine uses it.
  std::map<std::string, std::string> smart_policy_priority;
  bool operator==(const Db&) const = default;
};

// The whole document text. Fails only when the YAML writer does (a text
// that is not valid UTF-8, for one); the error is the writer's text.
std::expected<std::string, std::string> write_cache_db(const Db& db);

// Reads the document. Empty text (or only comments, or a lone "---") is an
// empty Db. Any fault (not YAML, a wrong type, a repeated key, a missing
// required field, several documents) rejects the whole text; the error is
// the reader's message with its position.
std::expected<Db, std::string> read_cache_db(std::string_view text);

}  // namespace vexo::engine::profile
