#pragma once
#include <QObject>
#include <optional>
#include <vector>
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::tunnels {

// The connections the statistics ticks report. A connection missing from a
// tick is closed at that tick's time; at most 50 are kept, closed ones
// dropped before open ones, each group oldest first by start time.
class ConnectionsModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxConnections = 50;
  struct Connection {
    bridge::ConnectionInfo info;
    // The engine's start time; the tick that first showed it when the
    // engine gave none.
    common::Clock::TimePoint startedAt;
    std::optional<common::Clock::TimePoint> closedAt;
  };

  // Kept oldest first by start time.
  const std::vector<Connection>& connections() const { return connections_; }
  void applyTick(const std::vector<bridge::ConnectionInfo>& reported, common::Clock::TimePoint now);
  void clear();

 signals:
  void changed();

 private:
  std::vector<Connection> connections_;
};

}  // namespace vexo::app::tunnels
