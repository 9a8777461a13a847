#include "app/tunnels/control/connections_model.hpp"

#include <QString>

#include <algorithm>
#include <set>

#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

namespace connections_model_detail {

// The engine's start time; `now` when it is missing, does not parse or lies
// beyond what the clock holds (before 1678, after 2262).
common::Clock::TimePoint startOf(const bridge::ConnectionInfo& c, common::Clock::TimePoint now) {
  if (!c.start) return now;
  using std::chrono::time_point_cast;
  const auto parsed = parseEntryTime(*c.start);
  const auto lo = time_point_cast<std::chrono::microseconds>(common::Clock::TimePoint::min());
  const auto hi = time_point_cast<std::chrono::microseconds>(common::Clock::TimePoint::max());
  if (!parsed || *parsed <= lo || *parsed >= hi) return now;
  return common::Clock::TimePoint(*parsed);
}

ConnectionRecord recordOf(const bridge::ConnectionInfo& c, common::Clock::TimePoint now) {
  return ConnectionRecord{c.id,           routeKindOf(c), c.host,     c.destination_port, c.chains,    c.rule,
                          c.rule_payload, c.upload,       c.download, startOf(c, now),    std::nullopt};
}

}  // namespace connections_model_detail

std::string chainEntryUpperCase(const std::string& text) {
  return QString::fromStdString(text).toUpper().toStdString();
}

RouteKind routeKindOf(const bridge::ConnectionInfo& connection) {
  if (chainEntryUpperCase(connection.rule).find("REJECT") != std::string::npos) return RouteKind::block;
  for (const auto& chain : connection.chains)
    if (chainEntryUpperCase(chain) == "REJECT") return RouteKind::block;
  if (!connection.chains.empty() && chainEntryUpperCase(connection.chains.back()) == "DIRECT") return RouteKind::direct;
  return RouteKind::proxy;
}

int connectionTrimOrder(const ConnectionRecord& a, const ConnectionRecord& b) {
  if (a.closedAt.has_value() != b.closedAt.has_value()) return a.closedAt ? -1 : 1;
  if (a.startedAt == b.startedAt) return 0;
  return a.startedAt < b.startedAt ? -1 : 1;
}

std::vector<ConnectionRecord> ConnectionsModel::byStart() const {
  std::vector<ConnectionRecord> out;
  out.reserve(connections_.size());
  for (const auto& [id, record] : connections_) out.push_back(record);
  // The map gives id order, so a stable sort keeps ties by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConnectionRecord& a, const ConnectionRecord& b) { return a.startedAt < b.startedAt; });
  return out;
}

void ConnectionsModel::merge(const std::vector<bridge::ConnectionInfo>& snapshot, common::Clock::TimePoint now) {
  std::set<std::string> seen;
  for (const auto& c : snapshot) {
    seen.insert(c.id);
    const auto it = connections_.find(c.id);
    if (it == connections_.end()) {
      connections_.emplace(c.id, connections_model_detail::recordOf(c, now));
    } else {
      // Only the byte counts follow; a closed one stays closed.
      it->second.upload = c.upload;
      it->second.download = c.download;
    }
  }
  for (auto& [id, record] : connections_)
    if (!record.closedAt && !seen.contains(id)) record.closedAt = now;
  if (connections_.size() > kMaxRecords) {
    // byStart gives id order among equal starts, which the stable sort keeps.
    std::vector<ConnectionRecord> order = byStart();
    std::stable_sort(order.begin(), order.end(), [](const ConnectionRecord& a, const ConnectionRecord& b) {
      return connectionTrimOrder(a, b) < 0;
    });
    const std::size_t excess = connections_.size() - kMaxRecords;
    for (std::size_t i = 0; i < excess; ++i) connections_.erase(order[i].id);
  }
  emit changed();
}

void ConnectionsModel::setSourceNames(std::map<std::string, std::string> names) {
  if (names == sourceNames_) return;
  sourceNames_ = std::move(names);
  emit changed();
}

void ConnectionsModel::reset() {
  if (connections_.empty()) return;
  connections_.clear();
  emit changed();
}

}  // namespace vexo::app::tunnels
