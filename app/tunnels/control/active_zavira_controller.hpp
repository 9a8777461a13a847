#pragma once
// ActiveZaviraController: the UI's one owner of the running tunnel, with the
// three sub-models the screens watch on their own (the running tunnel's
// proxy groups, its traffic history, its connections).
//
// Only the controller's own operations change its phase. The connect and
// disconnect of a tunnel come with the connection control; until then they
// fail with a plain message and change nothing but the connect generation.
#include <QObject>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

using shell::AppStateModel;
class ZaviraListModel;
class ZaviraStarter;
class ZaviraStore;

struct PhaseIdle {};
struct PhaseConnecting {
  tunnels::ZaviraEntry entry;
};
struct PhaseConnected {
  tunnels::ZaviraEntry entry;
  bridge::ZaviraStats stats;
  std::optional<common::Clock::TimePoint> handshakeAt;
};
struct PhaseDisconnecting {
  tunnels::ZaviraEntry entry;
};
struct PhaseFailed {
  tunnels::ZaviraEntry entry;
  std::exception_ptr error;
};
using ZaviraPhase = std::variant<PhaseIdle, PhaseConnecting, PhaseConnected, PhaseDisconnecting, PhaseFailed>;

// The running tunnel's latest proxies snapshot, the measured delay of each
// proxy and the proxies under test; empty again at disconnect.
class ProxyGroupsModel : public QObject {
  Q_OBJECT

 public:
  const std::optional<bridge::ProxiesSnapshot>& snapshot() const { return snapshot_; }
  const std::map<std::string, int>& delays() const { return delays_; }
  const std::set<std::string>& underTest() const { return underTest_; }

  void setSnapshot(bridge::ProxiesSnapshot snapshot);
  void clear();

 signals:
  void changed();

 private:
  std::optional<bridge::ProxiesSnapshot> snapshot_;
  std::map<std::string, int> delays_;
  std::set<std::string> underTest_;
};

// One sample per statistics tick: the bytes moved since the tick before.
class TrafficSamples : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxSamples = 60;
  struct Sample {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    bool operator==(const Sample&) const = default;
  };

  const std::deque<Sample>& samples() const { return samples_; }
  // Totals that went down (a restarted counter) give 0, never a wrap.
  void addTotals(std::uint64_t rxTotal, std::uint64_t txTotal);
  // Forgets the samples and the last totals.
  void clear();

 signals:
  void changed();

 private:
  std::deque<Sample> samples_;
  std::uint64_t lastRx_ = 0;
  std::uint64_t lastTx_ = 0;
};

// The connections the statistics ticks report. A connection missing from a
// tick is closed at that tick's time; at most 50 are kept, closed ones
// dropped before open ones, each group oldest first by start time.
class ConnectionsList : public QObject {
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

class ActiveZaviraController : public QObject {
  Q_OBJECT

 public:
  // Run before each connect (the corporate connections install theirs).
  using BeforeConnect = std::function<bridge::Future<void>(const tunnels::ZaviraEntry&)>;

  ActiveZaviraController(ZaviraStarter& starter, ZaviraListModel& list, ZaviraStore& store,
                         std::shared_ptr<common::Clock> clock = common::systemClock());

  const ZaviraPhase& phase() const { return phase_; }
  bool idle() const { return std::holds_alternative<PhaseIdle>(phase_); }
  // The entry's id while connecting, connected or disconnecting.
  std::optional<std::string> activeZaviraId() const;
  std::uint64_t connectGeneration() const { return connectGeneration_; }
  const std::string& networkKind() const { return networkKind_; }

  const std::shared_ptr<ProxyGroupsModel>& proxyGroups() const { return proxyGroups_; }
  const std::shared_ptr<TrafficSamples>& traffic() const { return traffic_; }
  const std::shared_ptr<ConnectionsList>& connections() const { return connections_; }

  BeforeConnect beforeConnect;

  // `origin` is true for the reconnects that follow a changed setting.
  bridge::Future<void> connect(const tunnels::ZaviraEntry& entry, AppStateModel& appState, bool origin,
                               bool preferAutoEntry = true, bool secondFlag = false);
  bridge::Future<void> disconnect(bool keepLastActive = false);
  void setPhase(ZaviraPhase phase);

 signals:
  void changed();

 private:
  ZaviraStarter& starter_;
  ZaviraListModel& list_;
  ZaviraStore& store_;
  std::shared_ptr<common::Clock> clock_;
  ZaviraPhase phase_ = PhaseIdle{};
  std::uint64_t connectGeneration_ = 0;
  std::string networkKind_ = "other";
  std::shared_ptr<ProxyGroupsModel> proxyGroups_ = std::make_shared<ProxyGroupsModel>();
  std::shared_ptr<TrafficSamples> traffic_ = std::make_shared<TrafficSamples>();
  std::shared_ptr<ConnectionsList> connections_ = std::make_shared<ConnectionsList>();
};

}  // namespace vexo::app::tunnels
