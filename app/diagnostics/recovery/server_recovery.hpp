#pragma once
// ServerRecovery: what happens when the connected automatic entry's group
// reports that no member answers. It asks the core's admission rule, runs
// the recovery at once or defers it (by a time, or to the end of the run in
// progress), arms the repeat after a run that did not help, and keeps per
// key the `AutoNoLiveState` the screens show. The state goes back to idle
// when the connection leaves the key or a live member returns.
//
// A run asks the core what still answers past the tunnel, refreshes the
// subscription (past the tunnel first when TUN mode is on, then through
// it), and connects again when the subscription now lists other servers
// than the session runs; otherwise it tells the core why nothing helped.
//
// Everything runs on the UI's event loop. Run tokens keep a late step of
// an abandoned run from overwriting a newer run's state; connection tokens
// keep a deferral of one connection from starting a recovery in a later
// connection to the same key.
#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/diagnostics/recovery/recovery_host.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::tunnels {
class AutoGroupModel;
class ZaviraListModel;
class ZaviraStore;
}  // namespace vexo::app::tunnels

namespace vexo::app::diagnostics {

using tunnels::AutoGroupModel;
using tunnels::ZaviraListModel;
using tunnels::ZaviraStore;
// idle, refreshing, noInternet, whitelist, exhausted.
using AutoNoLiveState = common::AutoFlowState;
using common::AutoFlowState;

class ServerRecovery : public QObject {
  Q_OBJECT

 public:
  ServerRecovery(RecoveryHost host, shell::AppStateModel& appState, AutoGroupModel& groups, ZaviraListModel& list,
                 ZaviraStore& store, const bridge::CoreApi& core,
                 std::shared_ptr<common::Clock> clock = common::systemClock(),
                 shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~ServerRecovery() override;

  // Cancels every deferral and repeat, stops listening, stops notifying.
  void dispose();

  // idle when the key has no state.
  AutoFlowState stateOf(const std::string& key) const;
  void setState(const std::string& key, AutoFlowState state);
  bool isConnectedTo(const std::string& key) const;
  // The keys in exhausted, noInternet or whitelist.
  std::vector<std::string> settledKeys() const;

  // The group's no-live handler.
  void onNoLive(const std::string& key);
  void admit(const std::string& key);
  void runIfConnected(const std::string& key);
  // The recovery run of the connected entry (byUser: the user asked).
  // Completes when the run ends; a failure is logged and passed on after
  // the run's clean-up.
  bridge::Future<void> run(const ZaviraEntry& entry, bool byUser);
  // The subscription refreshed (past the tunnel or through it); a refresh
  // that throws is logged and counts as false.
  bridge::Future<bool> refreshSubscription(std::string subscriptionId, bool pastZavira);
  // The stored configuration text; one that cannot be read is logged and
  // counts as none.
  bridge::Future<std::optional<std::string>> readContent(std::string zaviraId);
  void defer(const std::string& key, std::optional<std::chrono::milliseconds> delay);
  void afterRun(const std::string& key);
  void endRun(const std::string& key, AutoFlowState state);
  bool mayRun(const std::string& key) const;
  void scheduleRepeat(const std::string& key);

  void onControllerChanged();
  void onGroupsChanged();

  // Test support.
  bool runActive(const std::string& key) const { return runTokens_.contains(key); }
  bool hasDeferral(const std::string& key) const { return deferrals_.contains(key); }
  bool hasRepeat(const std::string& key) const { return repeats_.contains(key); }

 signals:
  void changed();

 private:
  struct RecoveryDeferral {
    std::uint64_t connection = 0;
    std::optional<common::Clock::TimerId> timer;
    bool due = false;
  };

  void log(const std::string& line) const;
  void cancelRepeat(const std::string& key);

  RecoveryHost host_;
  shell::AppStateModel& appState_;
  AutoGroupModel& groups_;
  ZaviraListModel& list_;
  ZaviraStore& store_;
  const bridge::CoreApi& core_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool disposed_ = false;

  std::map<std::string, AutoFlowState> states_;
  std::map<std::string, std::uint64_t> runTokens_;
  // The completion of the last run per key, with its token.
  std::map<std::string, std::pair<std::uint64_t, bridge::Future<void>>> runCompletions_;
  std::map<std::string, std::uint64_t> connectionTokens_;
  std::map<std::string, RecoveryDeferral> deferrals_;
  std::map<std::string, common::Clock::TimerId> repeats_;
  std::uint64_t lastToken_ = 0;
  std::function<void()> stopListening_;
  QMetaObject::Connection groupsConnection_;
};

}  // namespace vexo::app::diagnostics
