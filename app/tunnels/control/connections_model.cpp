#include "app/tunnels/control/connections_model.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

void ConnectionsModel::applyTick(const std::vector<bridge::ConnectionInfo>& reported, common::Clock::TimePoint now) {
  std::set<std::string> seen;
  for (const auto& info : reported) {
    seen.insert(info.id);
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [&](const Connection& c) { return c.info.id == info.id; });
    if (it != connections_.end()) {
      it->info = info;
      it->closedAt.reset();
      continue;
    }
    common::Clock::TimePoint started = now;
    if (info.start) {
      // A start the clock cannot hold (before 1678, after 2262) counts as now.
      using std::chrono::time_point_cast;
      const auto parsed = tunnels::parseEntryTime(*info.start);
      const auto lo = time_point_cast<std::chrono::microseconds>(common::Clock::TimePoint::min());
      const auto hi = time_point_cast<std::chrono::microseconds>(common::Clock::TimePoint::max());
      if (parsed && *parsed > lo && *parsed < hi) started = *parsed;
    }
    connections_.push_back(Connection{info, started, std::nullopt});
  }
  for (auto& c : connections_) {
    if (!c.closedAt && !seen.contains(c.info.id)) c.closedAt = now;
  }
  std::stable_sort(connections_.begin(), connections_.end(),
                   [](const Connection& a, const Connection& b) { return a.startedAt < b.startedAt; });
  // Over the cap: the oldest closed ones go first, then the oldest open ones.
  for (const bool closed : {true, false}) {
    for (auto it = connections_.begin(); connections_.size() > kMaxConnections && it != connections_.end();) {
      if (it->closedAt.has_value() == closed) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  emit changed();
}

void ConnectionsModel::clear() {
  connections_.clear();
  emit changed();
}

}  // namespace vexo::app::tunnels
