#include "app/tunnels/control/active_zavira_controller.hpp"

#include <algorithm>
#include <stdexcept>

#include "app/shell/model_support.hpp"

namespace vexo::app::tunnels {

void ProxyGroupsModel::setSnapshot(bridge::ProxiesSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  emit changed();
}

void ProxyGroupsModel::clear() {
  snapshot_.reset();
  delays_.clear();
  underTest_.clear();
  emit changed();
}

void TrafficSamples::addTotals(std::uint64_t rxTotal, std::uint64_t txTotal) {
  samples_.push_back(Sample{rxTotal > lastRx_ ? rxTotal - lastRx_ : 0, txTotal > lastTx_ ? txTotal - lastTx_ : 0});
  lastRx_ = rxTotal;
  lastTx_ = txTotal;
  while (samples_.size() > kMaxSamples) samples_.pop_front();
  emit changed();
}

void TrafficSamples::clear() {
  samples_.clear();
  lastRx_ = 0;
  lastTx_ = 0;
  emit changed();
}

void ConnectionsList::applyTick(const std::vector<bridge::ConnectionInfo>& reported, common::Clock::TimePoint now) {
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

void ConnectionsList::clear() {
  connections_.clear();
  emit changed();
}

ActiveZaviraController::ActiveZaviraController(ZaviraStarter& starter, ZaviraListModel& list, ZaviraStore& store,
                                               std::shared_ptr<common::Clock> clock)
    : starter_(starter), list_(list), store_(store), clock_(std::move(clock)) {}

std::optional<std::string> ActiveZaviraController::activeZaviraId() const {
  if (const auto* p = std::get_if<PhaseConnecting>(&phase_)) return tunnels::entryId(p->entry);
  if (const auto* p = std::get_if<PhaseConnected>(&phase_)) return tunnels::entryId(p->entry);
  if (const auto* p = std::get_if<PhaseDisconnecting>(&phase_)) return tunnels::entryId(p->entry);
  return std::nullopt;
}

bridge::Future<void> ActiveZaviraController::connect(const tunnels::ZaviraEntry&, AppStateModel&, bool, bool, bool) {
  // Each request counts, so a later connect overtakes this one.
  ++connectGeneration_;
  return bridge::Future<void>::failure(
      std::make_exception_ptr(std::logic_error("connecting a tunnel is not available in this build")));
}

bridge::Future<void> ActiveZaviraController::disconnect(bool) {
  if (idle()) return shell::settledFuture();
  return bridge::Future<void>::failure(
      std::make_exception_ptr(std::logic_error("disconnecting a tunnel is not available in this build")));
}

void ActiveZaviraController::setPhase(ZaviraPhase phase) {
  phase_ = std::move(phase);
  emit changed();
}

}  // namespace vexo::app::tunnels
