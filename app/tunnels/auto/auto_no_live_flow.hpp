#pragma once
// AutoNoLiveFlow: what happens when the connected automatic entry's group
// reports that no member answers. It asks the core's admission rule,
// runs the recovery at once or defers it (by a time, or to the end of the
// run in progress), arms the repeat after a run that did not help, and
// keeps per key the `AutoFlowState` the screens show. The state goes back
// to idle when the connection leaves the key or a live member returns.
//
// The tunnel controller and the subscriptions live above this folder, so
// they come in as an `AutoFlowHost` that start-up binds; the recovery's
// own decisions (reachability past the tunnel, refetching the
// subscription, reconnecting) are the host's `recover`.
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
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

class AutoGroupModel;
class ZaviraListModel;
class ZaviraStore;

using common::AutoFlowState;

// What the flow reads of the controller and asks of the recovery.
struct AutoFlowHost {
  // The entry of the controller's connected phase; none in any other phase.
  std::function<std::optional<ZaviraEntry>()> connectedEntry;
  // The controller's reach verdict: true once a probe answered, false when
  // the tunnel does not answer, none before a verdict.
  std::function<std::optional<bool>()> tunnelAnswers;
  // Calls the function after every change of the controller until the
  // returned function is called.
  std::function<std::function<void()>(std::function<void()>)> listenController;
  // The recovery's decisions for the connected entry (force: a user asked):
  // reachability past the tunnel, the subscription refetched past and then
  // through it, a reconnect when it lists other servers, the outcome told
  // to the core. Answers the end state: idle when it helped, noInternet,
  // or exhausted / whitelist when it did not. `cancelled` turns true once
  // the controller has left the entry.
  std::function<bridge::Future<AutoFlowState>(const ZaviraEntry& entry, bool force,
                                              std::function<bool()> cancelled)>
      recover;
};

class AutoNoLiveFlow : public QObject {
  Q_OBJECT

 public:
  AutoNoLiveFlow(AutoFlowHost controller, shell::AppStateModel& appState, AutoGroupModel& groups,
                 ZaviraListModel& list, ZaviraStore& store, const bridge::CoreApi& core,
                 std::shared_ptr<common::Clock> clock = common::systemClock(),
                 shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~AutoNoLiveFlow() override;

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
  // The recovery run of the connected entry (force: the user asked).
  bridge::Future<void> run(const ZaviraEntry& entry, bool force);
  void defer(const std::string& key, std::optional<std::chrono::milliseconds> delay);
  void afterRun(const std::string& key);
  void endRun(const std::string& key, AutoFlowState state);
  bool mayRun(const std::string& key) const;
  void scheduleRepeat(const std::string& key);

  void onControllerChanged();
  void onGroupsChanged();

  // What start-up's recovery binding reads.
  shell::AppStateModel& appState() { return appState_; }
  ZaviraListModel& list() { return list_; }
  ZaviraStore& store() { return store_; }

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

  AutoFlowHost host_;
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
  std::map<std::string, bridge::Future<void>> runCompletions_;
  std::map<std::string, std::uint64_t> connectionTokens_;
  std::map<std::string, RecoveryDeferral> deferrals_;
  std::map<std::string, common::Clock::TimerId> repeats_;
  std::uint64_t lastToken_ = 0;
  std::function<void()> stopListening_;
  QMetaObject::Connection groupsConnection_;
};

}  // namespace vexo::app::tunnels
