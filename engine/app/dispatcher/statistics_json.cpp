/*
 * Turns the manager's snapshots and traffic counts into JSON. Connections are first copied into
 * the controller's record types, whose write functions set the layout, while the per-user objects
 * are built here key by key. Start times pass through rfc3339_utc.
 */
#include "engine/app/dispatcher/statistics_json.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::engine::dispatcher {

namespace {

namespace records = core::records;

// Shared by the single-connection form and the snapshot, so a connection looks the same in both.
// The initializer is positional and must follow the record's field order.
records::TrackerEntry tracker_entry(const TrackerInfo& info) {
  return records::TrackerEntry{info.id.to_string(),
                               session::session_metadata_map(info.session),
                               info.upload,
                               info.download,
                               rfc3339_utc(info.start),
                               info.chains,
                               info.rule,
                               info.rule_payload};
}

}  // namespace

// The layouts are the controller's records: the core reads these frames.
nlohmann::ordered_json tracker_info_json(const TrackerInfo& info) {
  return records::write_tracker_entry(tracker_entry(info));
}

nlohmann::ordered_json snapshot_json(const Snapshot& snapshot) {
  records::Snapshot frame{snapshot.download_total, snapshot.upload_total, {}, snapshot.memory};
  frame.connections.reserve(snapshot.connections.size());
  for (const auto& info : snapshot.connections) frame.connections.push_back(tracker_entry(info));
  return records::write_snapshot(frame);
}

nlohmann::ordered_json user_traffic_json(const UserTraffic& traffic) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["upload"] = traffic.upload;
  out["download"] = traffic.download;
  return out;
}

// The map is sorted, so users come out in name order.
nlohmann::ordered_json user_stats_json(const std::map<std::string, UserTraffic>& stats) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [user, traffic] : stats) out[user] = user_traffic_json(traffic);
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {  // before 1970: floor to the second below
    // duration_cast rounds toward zero: 1 ms before 1970 gives 0 s and -1000000 ns, which becomes
    // -1 s and 999000000 ns, written as 1969-12-31T23:59:59.999Z.
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The coarsest unit that loses nothing wins: 250000000 ns gives .250, and 1000 ns gives
    // .000001. Zero padding keeps the digits in their decimal places.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace vexo::engine::dispatcher
