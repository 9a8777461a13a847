#pragma once
// ConnectionsModel: a short history of the running tunnel's connections for
// the connection rows of the tunnel pane. Each statistics snapshot of live
// connections is merged in; one that leaves a snapshot stays, marked closed,
// until newer ones push it out. The corporate-only runtime feeds it too.
#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

enum class RouteKind { block, direct, proxy };

// Where the engine sent a connection: a REJECT rule or chain blocks it, a
// chain ending in DIRECT goes direct, anything else through a proxy.
RouteKind routeKindOf(const bridge::ConnectionInfo& connection);

// A chain entry or rule as compared with "REJECT" and "DIRECT": the core
// does not promise their letter case.
std::string chainEntryUpperCase(const std::string& text);

// Fixed at first sight but for the byte counts and the closing time.
struct ConnectionRecord {
  std::string id;
  RouteKind route = RouteKind::proxy;
  std::optional<std::string> host;
  std::optional<std::uint32_t> port;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  common::Clock::TimePoint startedAt;
  std::optional<common::Clock::TimePoint> closedAt;
  bool operator==(const ConnectionRecord&) const = default;
};

// Which of two records goes first when the list is trimmed: negative for
// `a`, positive for `b`, 0 for neither. Closed before open (the closing
// time itself plays no part), then the earlier start.
int connectionTrimOrder(const ConnectionRecord& a, const ConnectionRecord& b);

class ConnectionsModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxRecords = 50;

  const std::map<std::string, ConnectionRecord>& connections() const { return connections_; }
  // The records oldest first by start time (ties by id).
  std::vector<ConnectionRecord> byStart() const;
  // Rule-provider name -> the display host of its source.
  const std::map<std::string, std::string>& sourceNames() const { return sourceNames_; }

  // One snapshot of live connections, taken at `now`. Notifies once, also
  // when nothing changed.
  void merge(const std::vector<bridge::ConnectionInfo>& snapshot, common::Clock::TimePoint now);
  void setSourceNames(std::map<std::string, std::string> names);
  // Forgets the connections; the source names stay.
  void reset();

 signals:
  void changed();

 private:
  std::map<std::string, ConnectionRecord> connections_;
  std::map<std::string, std::string> sourceNames_;
};

}  // namespace vexo::app::tunnels
