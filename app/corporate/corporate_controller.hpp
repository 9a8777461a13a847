#pragma once
// CorporateController: the UI's one owner of the corporate connections. It
// holds the records of "corporate.json", knows which connections the user
// wants on, signs them in through a presenter and switches them on and off
// in the core, and merges the core's states (corp_events) with states of its
// own into one state per connection.
//
// When no main tunnel runs, the connections need an engine of their own: the
// controller starts the corporate-only runtime, waits until it is up, steps
// it aside when a main tunnel is about to connect, stops it when nothing
// needs it and brings it back when the main tunnel is gone again.
//
// The class is one QObject; its operations live in several files:
//   corporate_controller.cpp  records, switch-on, events, statistics
//   corporate_sign_in.cpp     the gateway's sign-in conversation, groups
//   corporate_runtime.cpp     the corporate-only runtime, switch-off, settle
// Everything runs on the UI loop; every time limit is on the injected clock.
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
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
#include "app/bridge/stream.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/common/clock.hpp"
#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/corporate/corporate_connections_file.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::shell {
class AppStateModel;
class Router;
}  // namespace vexo::app::shell
namespace vexo::app::tunnels {
class ActiveZaviraController;
class ZaviraStarter;
}  // namespace vexo::app::tunnels

namespace vexo::app::corporate {

// The day's corporate counters; the statistics recorder plugs in here.
class CorporateStatisticsRecorder {
 public:
  virtual ~CorporateStatisticsRecorder() = default;
  // "signIns", "signedIn", "signInsCancelled", "connected", "reconnects"
  virtual bridge::Future<void> count(std::string counter) = 0;
  // "signInFailures"/"ends"/"channels" with a key of its fixed list
  virtual bridge::Future<void> countKeyed(std::string counter, std::string key) = 0;
};

// Starts the corporate-only runtime: the DNS context first, then
// connect_corporate_only. A failure of the call passes on.
class CorporateRuntimeLauncher {
 public:
  explicit CorporateRuntimeLauncher(tunnels::ZaviraStarter& starter) : starter_(&starter) {}
  virtual ~CorporateRuntimeLauncher() = default;
  virtual bridge::Future<tunnels::ZaviraSession> start();

 protected:
  CorporateRuntimeLauncher() = default;

 private:
  tunnels::ZaviraStarter* starter_ = nullptr;
};

// The time limits.
struct CorporateLimits {
  std::chrono::milliseconds steadyMainTunnel{60'000};  // waiting for a steady main tunnel
  std::chrono::milliseconds runtimeComeUp{20'000};     // the runtime reporting connected
  std::chrono::milliseconds retryPause{500};           // before one retry of a missing runtime
  std::chrono::milliseconds channelRetry{2'000};       // the channel counting retry
  std::chrono::milliseconds runtimeStop{15'000};       // the core confirming a runtime stop
};

// How a sign-in ended (the result of signIn).
enum class CorpSignInEnd { user, refused, untrusted, keyChanged };
struct CorpSignInOutcome {
  struct SignedIn {
    std::optional<std::string> password;
    std::optional<bool> remember;
  };
  struct Ended {
    CorpSignInEnd reason;
  };
  struct Failed {
    bridge::CorpFailure failure;
  };
  std::variant<SignedIn, Ended, Failed> value;
};

class CorporateController : public QObject {
  Q_OBJECT

 public:
  // Listens to both models and installs its pre-connect hook on the tunnel's
  // controller; both must outlive it. Without a launcher the runtime starts
  // through the tunnel controller's starter.
  CorporateController(tunnels::ActiveZaviraController& controller, shell::AppStateModel& appState,
                      std::unique_ptr<CorporateConnectionsFile> file,
                      std::shared_ptr<CorporateRuntimeLauncher> launcher = nullptr,
                      std::shared_ptr<common::Clock> clock = common::systemClock(),
                      shell::LogSink log = shell::defaultLogSink(), CorporateLimits limits = {});
  ~CorporateController() override;

  // ---- what the screens read ----
  const std::vector<CorporateConnection>& connections() const { return connections_; }
  const CorporateConnection* profileById(const std::string& id) const;
  // Its own state, else the core's, else off.
  bridge::CorpState stateOf(const std::string& id) const;
  bool isSwitchedOn(const std::string& id) const { return wantedOn_.contains(id); }
  bool isSwitchingOn(const std::string& id) const { return switchingOn_.contains(id); }
  // The experiment is on and the region allows corporate connections.
  bool corporateAvailable() const { return available_; }
  bool tunModeOn() const;
  // Fails when the secure store cannot be read.
  bridge::Future<bool> hasSavedPassword(std::string id);
  // The session's counters (synchronous); none without a session.
  std::optional<bridge::CorpStats> corpStats(const std::string& id) const;
  CorporateConnectionsFile& connectionsFile() { return *file_; }
  const CorporateLimits& limits() const { return limits_; }

  // ---- start-up ----
  // Reads the sorted records, subscribes to corp_events once, notifies. A
  // failed read passes on and leaves the list empty, unsubscribed.
  bridge::Future<void> load();
  void setStatisticsRecorder(std::shared_ptr<CorporateStatisticsRecorder> recorder) {
    statistics_ = std::move(recorder);
  }
  void setLogSink(shell::LogSink log) { log_ = std::move(log); }
  // Replaces the records as they are (no file access) and notifies.
  void setConnections(std::vector<CorporateConnection> records) {
    connections_ = std::move(records);
    notifyIfLive();
  }

  // ---- operations of the screens' actions ----
  // Signs in through `presenter` and switches on; the outcome lands in the
  // states.
  bridge::Future<void> switchOn(std::string id, std::shared_ptr<CorpSignInPresenter> presenter);
  bridge::Future<void> switchOff(std::string id);
  bridge::Future<void> switchAllOff();
  // Those of `ids` with a saved password switch on headless; the others show
  // signInRequired.
  bridge::Future<void> switchOnMany(std::vector<std::string> ids);
  using ConnectionFilter = std::function<bool(const CorporateConnection&)>;
  bridge::Future<void> switchOnWhere(ConnectionFilter filter);
  // The start-up auto-connect's filter: autoConnect records, only those of
  // `ids` when `restrict`.
  static ConnectionFilter autoConnectFilter(bool restrict, std::set<std::string> ids);
  // Upserts the record, reloads, notifies; errors pass on.
  bridge::Future<void> replaceConnection(CorporateConnection record);
  // The password choice first (rememberPassword off deletes the saved one),
  // then as replaceConnection.
  bridge::Future<void> saveConnection(CorporateConnection record, std::optional<std::string> password);
  // Stores the pin; a state failed on an untrusted certificate is cleared.
  bridge::Future<void> pinServerKey(std::string id, std::string pin);
  // Off first when wanted; then out of the file, its password, the states.
  bridge::Future<void> deleteConnection(std::string id);
  // The gateway's sign-in groups; fails with a WgErrorException(corp).
  bridge::Future<std::vector<bridge::CorpSelectOption>> loadGroups(CorporateConnection record);
  // Turning it off switches everything off first.
  bridge::Future<void> setCorporateExperiment(bool on);
  // The main tunnel's pre-connect hook: the runtime steps aside.
  bridge::Future<void> beforeMainConnect();
  // The session-ended notice's action: signs in again with dialogs on the
  // root router, while the state is still signInRequired.
  void resumeSignIn(const std::string& id, shell::Router* rootRouter);
  // Makes the presenter resumeSignIn uses (DialogSignInPresenter unless
  // replaced).
  using PresenterFactory = std::function<std::shared_ptr<CorpSignInPresenter>(shell::Router*)>;
  void setPresenterFactory(PresenterFactory factory) { presenterFactory_ = std::move(factory); }

  // Leaves the two models it listens to and the tunnel's pre-connect hook
  // (while it is still ours), stops the event streams and timers and then
  // settles the corporate work; later events and loads change nothing.
  void dispose();
  bool disposed() const { return disposed_; }
  void notifyIfLive() {
    if (!disposed_) emit changed();
  }

  // ---- listeners (public so the start-up and tests can drive them) ----
  void onCorpEvent(const bridge::CorpEvent& event);
  void onSettingsChanged();
  void onControllerChanged();
  void onRuntimeEvent(const tunnels::ZaviraSession& handle, const bridge::ZaviraEvent& event);

  // ---- the runtime, as its users see it ----
  bool runtimeRunning() const { return runtime_.has_value(); }
  bool runtimeUp() const { return runtimeUp_; }
  bool hasCorporateWork() const { return !wantedOn_.empty() || !switchingOn_.empty(); }
  // The runtime's handle while it runs (the group delay test uses it).
  std::optional<tunnels::ZaviraSession> runtimeSession() const { return runtime_; }

 signals:
  void changed();
  // A wanted connection fell to signInRequired (its session ended).
  void signInNeeded(const QString& id);

 private:
  // switch-on (corporate_controller.cpp)
  bridge::Future<void> connectAfterSignIn(std::string id, std::shared_ptr<CorpSignInPresenter> presenter,
                                          bool wasWanted);
  void setLocal(const std::string& id, bridge::CorpState state);
  bridge::Future<void> reload();
  // statistics
  void countStatistic(std::string counter, std::optional<std::string> key = std::nullopt);
  void countSignInOutcome(const CorpSignInOutcome& outcome);
  void countSessionEnd(const std::string& id, const std::string& reason);
  void countStateChange(const std::string& id, const std::optional<bridge::CorpState>& previous,
                        const bridge::CorpState& now);
  void scheduleChannelCount();
  // Counts the pending channels the core now reports; true while a
  // connected one is still unknown.
  bool countChannels();
  void armChannelTimer();

  // sign-in (corporate_sign_in.cpp)
  bridge::Future<CorpSignInOutcome> signIn(std::string id, std::shared_ptr<CorpSignInPresenter> presenter);
  bridge::Future<void> cancelSignIn(bridge::CorpProfile profile, std::string loginId);
  bridge::Future<void> keepPasswordChoice(std::string id, CorpSignInOutcome::SignedIn outcome);
  bridge::Future<std::vector<bridge::CorpSelectOption>> fetchGroupList(CorporateConnection record);

  // the runtime (corporate_runtime.cpp)
  bridge::Future<bool> ensureRuntime();
  bridge::Future<bool> awaitRuntime();
  bridge::Future<void> startRuntime();
  void runtimeEnded(const tunnels::ZaviraSession& handle);
  bridge::Future<void> restoreRuntime();
  bridge::Future<void> waitForSteadyZavira();
  bool mainZaviraSteady() const;
  bridge::Future<void> settle();
  bridge::Future<void> stopRuntimeWhenIdle();
  // corp_disconnect; a failure is logged and dropped.
  bridge::Future<void> disconnectInCore(std::string id);
  std::optional<bridge::Subscription> detachRuntime();
  bridge::Future<void> scheduleRuntimeStop(tunnels::ZaviraSession handle, std::optional<bridge::Subscription> events);
  bridge::Future<void> stopRuntime(tunnels::ZaviraSession handle, std::optional<bridge::Subscription> events);
  bridge::Future<void> delay(std::chrono::milliseconds by);
  bridge::CorpFailure runtimeFailure() const;

  tunnels::ActiveZaviraController& controller_;
  shell::AppStateModel& appState_;
  std::unique_ptr<CorporateConnectionsFile> file_;
  std::shared_ptr<CorporateRuntimeLauncher> launcher_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  CorporateLimits limits_;
  std::shared_ptr<CorporateStatisticsRecorder> statistics_;
  PresenterFactory presenterFactory_;

  std::vector<CorporateConnection> connections_;
  std::set<std::string> wantedOn_;
  std::set<std::string> switchingOn_;
  std::map<std::string, bridge::CorpState> liveStates_;
  std::map<std::string, bridge::CorpState> localStates_;
  std::set<std::string> countedSessions_;
  std::set<std::string> channelPending_;
  std::optional<common::Clock::TimerId> channelTimer_;
  std::optional<bridge::Subscription> eventSubscription_;
  QMetaObject::Connection controllerListener_;
  QMetaObject::Connection settingsListener_;
  // The tunnel's pre-connect hook, a named type so dispose can tell it is ours.
  struct BeforeConnectHook {
    QPointer<CorporateController> self;
    bridge::Future<void> operator()() const;
  };

  std::optional<tunnels::ZaviraSession> runtime_;
  std::optional<bridge::Subscription> runtimeEvents_;
  bool runtimeUp_ = false;
  bool runtimeFedConnections_ = false;
  std::shared_ptr<bridge::Promise<bool>> cameUp_;
  std::optional<bridge::Future<bool>> cameUpFuture_;
  std::optional<common::Clock::TimerId> comeUpTimer_;
  std::optional<bridge::Future<void>> pendingStart_;
  std::optional<bridge::Future<void>> pendingStop_;
  std::uint64_t stopGeneration_ = 0;
  std::optional<bridge::CorpFailure> lastRuntimeFailure_;
  int groupLoads_ = 0;
  int switchAllOffDepth_ = 0;
  bool mainZaviraIdle_ = true;
  bool handoverPending_ = false;
  bool available_ = false;
  bool disposed_ = false;
  // Set false by the destructor so that scheduled callbacks stop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::corporate
