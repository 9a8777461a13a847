#pragma once
// ActiveZaviraController: the UI's one owner of the running tunnel. Every
// start and stop of the main tunnel goes through connect() and disconnect();
// overlapping operations are ordered by the connect generation, which every
// connect raises before its first wait.
//
// The class is one QObject; its operations live in several files:
//   active_zavira_controller.cpp  connect, disconnect, phases, anchor, statistics
//   zavira_start.cpp              startInCore and the routing hook runner
//   zavira_events.cpp             the event stream of the running tunnel
//   zavira_probes.cpp             reachability, trouble and download checks
// Each of the last three keeps its state in a struct of its own header.
//
// Every wait is a coroutine on the Qt loop; every delay goes through the
// injected timer factory (tests drive it with ManualClock).
#include <QObject>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "app/bridge/future.hpp"
#include "app/bridge/stream.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/connections_model.hpp"
#include "app/tunnels/control/traffic_history_model.hpp"
#include "app/tunnels/control/zavira_events.hpp"
#include "app/tunnels/control/zavira_probes.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/control/zavira_session.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

using shell::AppStateModel;
class ZaviraListModel;
class ZaviraStarter;
class ZaviraStore;

// ---- phases ----
struct PhaseIdle {};
struct PhaseConnecting {
  tunnels::ZaviraEntry entry;
  // The first handshake's time when the core tells it before the connected
  // state, so that the card shows "Connected" with its time at once; the
  // card shows nothing of it while connecting.
  std::optional<std::int64_t> handshakeMs{};
};
struct PhaseConnected {
  tunnels::ZaviraEntry entry;
  std::optional<bridge::ZaviraStats> stats{};
  std::optional<std::int64_t> handshakeMs{};
  PhaseConnected withStats(bridge::ZaviraStats s) const {
    PhaseConnected copy = *this;
    copy.stats = std::move(s);
    return copy;
  }
  PhaseConnected withHandshake(std::int64_t ms) const {
    PhaseConnected copy = *this;
    copy.handshakeMs = ms;
    return copy;
  }
};
struct PhaseDisconnecting {
  tunnels::ZaviraEntry entry;
};
struct PhaseFailed {
  std::optional<tunnels::ZaviraEntry> entry;
  std::string errorText;
  std::exception_ptr error;
};
using ZaviraPhase = std::variant<PhaseIdle, PhaseConnecting, PhaseConnected, PhaseDisconnecting, PhaseFailed>;

// Whether two phases are the same for the listeners: the same kind with the
// same entry id and fields.
bool samePhase(const ZaviraPhase& a, const ZaviraPhase& b);

// The entry of every phase but idle (and possibly failed).
std::optional<tunnels::ZaviraEntry> phaseEntry(const ZaviraPhase& phase);

// A connect that a newer connect or a disconnect overtook; it ends without
// touching the state.
struct ConnectCancelled : std::runtime_error {
  ConnectCancelled() : std::runtime_error("connect cancelled or replaced") {}
};

// ---- delays ----
// A future settled after the delay (on the UI loop).
using TimerFactory = std::function<bridge::Future<void>(std::chrono::milliseconds)>;
// Delays over the clock's timers.
TimerFactory clockTimers(std::shared_ptr<common::Clock> clock);
// True when `operation` settled within `limit`, false when the limit passed
// first; the operation's failure within the limit is passed on.
bridge::Future<bool> settledWithin(const TimerFactory& timers, bridge::Future<void> operation,
                                   std::chrono::milliseconds limit);

// ---- collaborators installed at start-up ----
// The routing screens' steps around a connect (each optional).
struct RoutingHooks {
  std::function<bridge::Future<void>()> beforeConnect;
  std::function<bridge::Future<void>(const std::string& presetId)> afterGenerate;
  std::function<bridge::Future<void>()> nonRoutingConnect;
  std::function<bridge::Future<void>(const std::string& presetId)> afterConnected;
  // The rule-source names of the last generated configuration, for the
  // connections list.
  std::function<std::map<std::string, std::string>()> sourceNames;
};

// The local statistics of connect attempts (each optional).
struct StatisticsHooks {
  std::function<bridge::Future<void>(bool automatic, const std::string& id)> recordAttempt;
  std::function<bridge::Future<void>(bool automatic, const std::string& errorClass, const std::string& id)>
      recordFailure;
  std::function<bridge::Future<void>(std::optional<std::int64_t> handshakeMs, const std::string& id)> recordHandshake;
  std::function<bridge::Future<void>(bool automatic, const std::string& id)> recordAbandoned;
  std::function<bridge::Future<void>()> countInboundDeath;
};

class ActiveZaviraController : public QObject {
  Q_OBJECT

 public:
  ActiveZaviraController(ZaviraStarter& starter, ZaviraListModel& list, ZaviraStore& store,
                         std::shared_ptr<common::Clock> clock = common::systemClock(), TimerFactory timers = {},
                         shell::LogSink log = shell::defaultLogSink());
  ~ActiveZaviraController() override;

  // The longest a disconnect waits for the core to confirm that the
  // running tunnel stopped; past it the session is cleaned up without it.
  static constexpr std::chrono::seconds disconnectConfirmLimit{15};

  // ---- readable state ----
  const ZaviraPhase& phase() const { return phase_; }
  bool idle() const { return std::holds_alternative<PhaseIdle>(phase_); }
  // The id of the phase's entry (also while failed with an entry).
  std::optional<std::string> activeZaviraId() const;
  const std::shared_ptr<ZaviraSession>& session() const { return session_; }
  // The session while the phase is connected.
  std::shared_ptr<ZaviraSession> runningSession() const;
  const std::optional<std::string>& runningContent() const { return runningContent_; }
  std::uint64_t connectGeneration() const { return generation_; }
  bool automatic() const { return automatic_; }
  bool statsSessionOpen() const { return statsSessionOpen_; }
  const std::string& networkKind() const { return probes_.networkKind; }
  std::optional<bool> healthy() const { return probes_.healthy; }
  std::optional<ZaviraTrouble> trouble() const { return probes_.trouble; }
  ZaviraStarter& starter() { return starter_; }
  ZaviraListModel& list() { return list_; }
  ZaviraStore& store() { return store_; }
  AppStateModel* appStateModel() const { return appState_; }
  const std::shared_ptr<common::Clock>& clock() const { return clock_; }
  const TimerFactory& timers() const { return timers_; }
  const shell::LogSink& log() const { return log_; }

  const std::shared_ptr<ZaviraProxiesModel>& proxies() const { return proxies_; }
  const std::shared_ptr<TrafficHistoryModel>& trafficHistory() const { return trafficHistory_; }
  const std::shared_ptr<ConnectionsModel>& connections() const { return connections_; }

  // ---- hooks (each optional; a missing one is skipped) ----
  // First thing in every connect: tunnel id, recovery flag.
  std::function<void(const std::string& id, bool isRecovery)> connectRequestHook;
  // Awaited before the configuration is read (the corporate connections).
  std::function<bridge::Future<void>()> beforeConnectHook;
  std::optional<RoutingHooks> routingHooks;
  std::optional<StatisticsHooks> statisticsRecorder;
  // reason, kind, detail, tunnel id.
  std::function<void(const std::string& reason, const std::string& kind, const std::string& detail,
                     const std::optional<std::string>& id)>
      diagnosticHook;
  std::function<void(const bridge::AutoGroupEvent&)> autoGroupEventHook;
  // The running member and the last good member of an automatic entry (the
  // automatic groups' model knows them), for leaving automatic choice.
  struct AutoMemberHint {
    std::optional<std::string> runningMemberId;
    std::optional<std::string> lastGoodId;
  };
  std::function<AutoMemberHint(const std::string& autoId)> autoMemberHintHook;
  std::function<void(const tunnels::ZaviraEntry&, ZaviraTrouble)> troubleHook;
  std::function<void(std::int64_t seconds)> offlineHook;
  std::function<void(const std::string& id, bool notPassed, bool onMobile, bool silent)> downloadCheckHook;
  // Replaceable core calls (defaults over the starter's API).
  CountProxiesCall countProxies;
  BuildOneServerGroupCall buildOneServerGroup;
  std::function<bridge::Future<void>(bool passed, std::optional<bool> networkOk)> noteReachCheckCall;

  // ---- connection control (active_zavira_controller.cpp) ----
  // Completes when the core is started or the connect failed; never fails.
  bridge::Future<void> connect(tunnels::ZaviraEntry entry, AppStateModel* appState, bool automatic,
                               bool isRecovery = false, bool preferAutomaticEntry = true);
  // Completes when the session is cleaned up. keepAnchor: a stop for a
  // restart (exit, update) keeps the auto-connect anchor.
  bridge::Future<void> disconnect(bool keepAnchor = false);
  // The application's exit request: the corporate connections first
  // (`corporateOff` gives none when none is on or in progress), then the
  // tunnel when connected or connecting, keeping the auto-connect anchor so
  // that the next launch connects it again. Each step waits at most 5 s; a
  // step that fails or passes its limit is logged and the exit goes on.
  // Never fails.
  bridge::Future<void> stopForExit(std::function<std::optional<bridge::Future<void>>()> corporateOff = {});
  // Replaces the phase and tells the listeners; the same phase tells nobody.
  void setPhase(ZaviraPhase phase);
  bridge::Future<void> waitWhileDisconnecting();
  // Single-flight: an automatic entry in use gives way to a plain server.
  bridge::Future<void> leaveAutomaticEntry();
  // Writes the auto-connect anchor through the connect's AppStateModel.
  void writeAnchor(std::optional<std::string> id);
  void connectFailed(const tunnels::ZaviraEntry& entry, const std::string& errorText, std::exception_ptr error);
  void scheduleFailureCleanup();

  // ---- statistics (active_zavira_controller.cpp) ----
  void recordOutcome(bool success, std::optional<std::int64_t> handshakeMs, std::optional<std::string> errorClass);
  bridge::Future<void> abandonStatsSession();
  void recordDiagnostic(const std::string& reason, const std::string& kind, const std::string& detail);

  // ---- core start (zavira_start.cpp) ----
  // Starts the entry in the core; fails with ConnectCancelled when the
  // connect was overtaken before the core was called.
  bridge::Future<std::shared_ptr<ZaviraSession>> startInCore(const tunnels::ZaviraEntry& entry,
                                                             const std::string& content, AppStateModel* appState,
                                                             std::uint64_t generation);
  // Awaits the hook; a failure is logged and ignored.
  bridge::Future<void> runRoutingHook(const std::string& name, std::function<bridge::Future<void>()> operation);

  // ---- event handling (zavira_events.cpp) ----
  // Listens to the session's event stream for the connect of `entry`.
  void subscribeEvents(const std::shared_ptr<ZaviraSession>& session, const tunnels::ZaviraEntry& entry);
  void onEvent(const bridge::ZaviraEvent& event);
  void onEventStreamError(std::exception_ptr error);
  void onZaviraState(bridge::ZaviraState state);
  void onHandshake(std::uint64_t handshakeMs);
  void onStatsTick(const bridge::ZaviraStats& stats);
  void onErrorEvent(const std::string& text);
  void onProxiesUpdated(const bridge::ProxiesSnapshot& snapshot);
  bridge::Future<void> reconnectAfterTunDeath(tunnels::ZaviraEntry entry, std::string text);
  void runAfterConnected(bridge::Future<void> probe);

  // ---- reachability and health (zavira_probes.cpp) ----
  // The watch fields back to their start values; every connect calls it
  // after the previous session is gone and before the attempt is counted.
  void resetWatch();
  // The core's reach verdict on the running tunnel; none without a tunnel
  // handle or when the call fails.
  bridge::Future<std::optional<bridge::ReachVerdictKind>> reachVerdict();
  // Whether DIRECT answers (the DIRECT probe); none without a tunnel handle.
  bridge::Future<std::optional<bool>> directAnswers();
  bridge::Future<void> postConnectProbe();
  void scheduleProbe();
  bridge::Future<std::optional<bool>> probeDirect(std::shared_ptr<ZaviraSession> session);
  bridge::Future<void> noteReachCheck(bool passed, std::optional<bool> networkOk);
  void setTrouble(std::optional<ZaviraTrouble> kind);
  void notifyTrouble(ZaviraTrouble kind);
  void markHealthy(const std::shared_ptr<ZaviraSession>& session);
  void reportCutDownload();
  void addRunningTime(common::Clock::TimePoint now);
  bridge::Future<ZaviraVerdict> networkVerdict(std::shared_ptr<ZaviraSession> session);
  bridge::Future<void> probePass(std::shared_ptr<ZaviraSession> session, int tries);
  bool downloadCheckDue() const { return probes_.downloadCheckDue(clock_->now()); }
  bridge::Future<bridge::DownloadCheckKind> runDownloadCheck(std::shared_ptr<ZaviraSession> session);
  // Network changes (the reconnect on network change tells these).
  void noteNetworkChange(const std::string& kind);
  void noteProbeAnswered(const std::shared_ptr<ZaviraSession>& session);
  // True when the running tunnel answered within 10 s; never none.
  bridge::Future<std::optional<bool>> probeProxyOnce();
  // A connection check the user ran failed on `session`: only for the
  // current session while the tunnel is not marked as carrying nothing.
  // Before the first verdict it marks the tunnel as carrying nothing (the
  // time noted, the healthy re-check cleared, listeners told); a tunnel that
  // did carry traffic is checked again automatically within 30 s (300 s
  // while the download checks are paused).
  void noteFailedCheck(const std::shared_ptr<ZaviraSession>& session);

 signals:
  void changed();

 private:
  bridge::Future<void> runConnect(tunnels::ZaviraEntry entry, AppStateModel* appState, bool automatic);
  bridge::Future<void> runDisconnect(bool keepAnchor);
  // Awaits `step` for at most 5 s on the exit path; logs a failure or a
  // passed limit under `what`.
  bridge::Future<void> runExitStep(std::string what, bridge::Future<void> step);
  bridge::Future<void> runLeaveAutomaticEntry();
  bridge::Future<void> runAnchorWrite(AppStateModel* appState, std::optional<std::string> id);
  bridge::Future<void> runFailureCleanup(std::uint64_t generation);
  bridge::Future<void> afterConnectedTask(std::shared_ptr<ZaviraSession> session, std::string preset,
                                          bridge::Future<void> probe);
  bridge::Future<void> runRecordOutcome(bool success, std::optional<std::int64_t> handshakeMs,
                                        std::optional<std::string> errorClass);

 public:
  // ---- the state of the other files' operations (read and written there) ----
  StartState start_;
  EventState events_;
  ProbeState probes_;
  std::optional<bridge::Subscription> eventSubscription_;

 private:
  ZaviraStarter& starter_;
  ZaviraListModel& list_;
  ZaviraStore& store_;
  std::shared_ptr<common::Clock> clock_;
  TimerFactory timers_;
  shell::LogSink log_;
  ZaviraPhase phase_ = PhaseIdle{};
  std::shared_ptr<ZaviraSession> session_;
  AppStateModel* appState_ = nullptr;
  std::optional<std::string> runningContent_;
  std::uint64_t generation_ = 0;
  bool automatic_ = false;
  bool statsSessionOpen_ = false;
  // The core start under way: a later connect waits for it to end.
  std::optional<bridge::Future<void>> startInFlight_;
  std::optional<bridge::Future<void>> leaveRun_;
  std::shared_ptr<ZaviraProxiesModel> proxies_ = std::make_shared<ZaviraProxiesModel>();
  std::shared_ptr<TrafficHistoryModel> trafficHistory_ = std::make_shared<TrafficHistoryModel>();
  std::shared_ptr<ConnectionsModel> connections_ = std::make_shared<ConnectionsModel>();
  // Set false by the destructor so that scheduled work stops.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::tunnels
