#pragma once
// The control API's JSON form of the connection list and per-user traffic.
// Keys and their order are what dashboards expect.

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "engine/app/dispatcher/statistics_manager.hpp"

namespace vexo::engine::dispatcher {

// {"id", "metadata", "upload", "download", "start", "chains", "rule",
// "rulePayload"}.
nlohmann::ordered_json tracker_info_json(const TrackerInfo& info);
// {"downloadTotal", "uploadTotal", "connections", "memory"}.
nlohmann::ordered_json snapshot_json(const Snapshot& snapshot);
// {"upload", "download"}.
nlohmann::ordered_json user_traffic_json(const UserTraffic& traffic);
// User name -> {"upload", "download"}; {} when no user moved a byte.
nlohmann::ordered_json user_stats_json(const std::map<std::string, UserTraffic>& stats);

// RFC 3339 in UTC: "2024-05-01T12:30:05Z", with 3, 6 or 9 fraction digits
// when the time has a fraction of a second ("...05.250Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace vexo::engine::dispatcher
