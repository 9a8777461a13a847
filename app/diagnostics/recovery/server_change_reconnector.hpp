#pragma once
// ServerChangeReconnector: what happens when a plain server of a subscription (a
// Clash entry whose configuration has no automatic group) stops carrying
// traffic. It asks the core what still answers past the tunnel, refreshes
// the server's subscription once, and reconnects when the subscription now
// lists another proxy for the server; otherwise it records why nothing
// could be done in RecoveryStatusMap and lets the core's limits decide
// when to try again.
//
// One run at a time for all servers: triggers that come while a run is
// busy are dropped. Each run re-checks after every wait that the
// controller is still connected to the same server and gives up otherwise.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/diagnostics/recovery/recovery_host.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::bridge {
class CoreApi;
}
namespace vexo::app::tunnels {
class ZaviraStore;
}

namespace vexo::app::diagnostics {

using bridge::RecoveryOutcomeKind;

class ServerChangeReconnector : public QObject {
  Q_OBJECT

 public:
  // What a refresh leads to: the outcome the core records, the state the
  // screens show and the stored entry to connect (reconnect only).
  struct Classified {
    RecoveryOutcomeKind outcome;
    ServerRecoveryState state;
    std::optional<ZaviraEntry> target;
  };

  ServerChangeReconnector(RecoveryHost host, tunnels::ZaviraStore& store, RecoveryStatusMap& states,
                          shell::AppStateModel& appState, const bridge::CoreApi& core,
                          std::shared_ptr<common::Clock> clock = common::systemClock(),
                          shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~ServerChangeReconnector() override;

  // The entry point: the no-traffic hook and the repeat (byUser false), the
  // retry action (byUser true). Completes once the run it started ends (at
  // once when it only armed the admit timer); never fails: a failed run is
  // logged.
  bridge::Future<void> recover(ZaviraEntry entry, bool byUser);
  // A Clash entry of a subscription, not its automatic entry, whose stored
  // configuration declares no automatic group.
  bridge::Future<bool> isEligible(ZaviraEntry entry);
  // One recovery run; its failure is passed on after busy is cleared.
  bridge::Future<void> runRecovery(ZaviraEntry entry, bool byUser);
  bridge::Future<Classified> classifyAfterRefresh(ZaviraEntry entry, bool refreshed,
                                                  std::optional<std::string> runningConfig, bool whitelisted);
  // The retry action of RecoveryStatusMap: runs at once for the
  // connected server (no one-minute spacing), nothing for another one.
  void retryServerRecovery(const std::string& serverId);

  // Test support.
  bool busy() const { return busy_; }
  bool hasAdmitTimer() const { return admitTimer_.has_value(); }
  bool hasRepeatTimer() const { return repeatTimer_.has_value(); }
  const std::optional<std::string>& lastSeen() const { return lastSeen_; }

 private:
  bridge::Future<void> runSteps(ZaviraEntry entry, bool byUser);
  bool connectedTo(const std::string& id) const;
  void onControllerChanged();
  void scheduleRepeat(const ZaviraEntry& entry);
  void cancelAdmit();
  void cancelRepeat();
  void log(const std::string& line) const;

  RecoveryHost host_;
  tunnels::ZaviraStore& store_;
  RecoveryStatusMap& states_;
  shell::AppStateModel& appState_;
  const bridge::CoreApi& core_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool busy_ = false;
  std::optional<common::Clock::TimerId> admitTimer_;
  std::optional<common::Clock::TimerId> repeatTimer_;
  std::optional<std::string> lastSeen_;
  std::function<void()> stopListening_;
};

}  // namespace vexo::app::diagnostics
