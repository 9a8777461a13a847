/*
 * Drives the one active tunnel through its phases: idle, connecting, connected, disconnecting and
 * failed. A connect stops the session that runs, reads the stored configuration, starts the core
 * and then listens to the session's events; a disconnect stops the session and clears what
 * belonged to it. These operations are coroutines that can overlap, so after a wait they compare
 * their generation number and the phase with the current ones before they go on. A copy of
 * `alive_` tells them whether the controller still exists. Statistics, the auto-connect anchor and
 * the exit steps hang on the same phase changes, and their failures are logged rather than passed
 * to the caller.
 */
#include "app/tunnels/control/active_zavira_controller.hpp"

#include <chrono>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

namespace {

constexpr auto kFailureCleanupDelay = std::chrono::milliseconds(100);
// The log line in runExitStep spells this limit out as "5 s", so the two have to change together.
constexpr auto kExitStepLimit = std::chrono::seconds(5);
constexpr const char* kTag = "[ActiveZaviraController] ";

// The error's text with every URL replaced by "<url>".
std::string controllerRedactedText(const std::exception_ptr& error) {
  // This text stays for a null pointer and for a thrown value that is not a std::exception.
  std::string text = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return diagnostics::redactUrls(QString::fromStdString(text)).toStdString();
}

// An exception_ptr can be inspected only by throwing it again. A null pointer and any other error
// type give false.
bool controllerIsCancelled(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ConnectCancelled&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Logs a failure of the before-connect hook; never fails itself.
bridge::Future<void> controllerGuardedHook(bridge::Future<void> hook, shell::LogSink log) {
  // `log` is the coroutine's own copy, so a hook that ends late can be logged without reaching
  // into the controller.
  std::exception_ptr failure;
  try {
    co_await hook;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log(std::string(kTag) + "beforeConnect failed: " + controllerRedactedText(failure));
}

}  // namespace

// Decides whether setPhase has anything to announce. Entries are compared by id alone, so a
// renamed entry with the same id is no new phase, while new statistics or a new handshake time in
// PhaseConnected are.
bool samePhase(const ZaviraPhase& a, const ZaviraPhase& b) {
  if (a.index() != b.index()) return false;
  const auto ea = phaseEntry(a);
  const auto eb = phaseEntry(b);
  if (ea.has_value() != eb.has_value()) return false;
  if (ea && tunnels::entryId(*ea) != tunnels::entryId(*eb)) return false;
  if (const auto* ca = std::get_if<PhaseConnected>(&a)) {
    // std::get cannot throw here, because the index comparison at the top has shown that both hold
    // the same alternative.
    const auto& cb = std::get<PhaseConnected>(b);
    return ca->stats == cb.stats && ca->handshakeMs == cb.handshakeMs;
  }
  if (const auto* fa = std::get_if<PhaseFailed>(&a)) {
    const auto& fb = std::get<PhaseFailed>(b);
    return fa->errorText == fb.errorText && fa->error == fb.error;
  }
  return true;
}

std::optional<tunnels::ZaviraEntry> phaseEntry(const ZaviraPhase& phase) {
  return std::visit(
      [](const auto& p) -> std::optional<tunnels::ZaviraEntry> {
        using P = std::decay_t<decltype(p)>;
        // The branch is chosen at compile time, so PhaseIdle needs no `entry` member.
        if constexpr (std::is_same_v<P, PhaseIdle>) {
          return std::nullopt;
        } else {
          return p.entry;
        }
      },
      phase);
}

// The promise is copied into the scheduled callback and shares its state with the returned future,
// so the timer settles after this function has returned.
TimerFactory clockTimers(std::shared_ptr<common::Clock> clock) {
  return [clock = std::move(clock)](std::chrono::milliseconds delay) {
    bridge::Promise<void> done;
    clock->schedule(delay, [done]() mutable { done.set_value(); });
    return done.future();
  };
}

// Gives true when the operation ends in time, its error when it fails in time, and false when the
// limit passes first. The limit only ends the waiting: the operation itself is not cancelled and
// may still finish later.
bridge::Future<bool> settledWithin(const TimerFactory& timers, bridge::Future<void> operation,
                                   std::chrono::milliseconds limit) {
  bridge::Promise<bool> result;
  operation.then([result](const bridge::Future<void>& f) mutable {
    if (f.failed()) {
      result.set_error(f.error());
    } else {
      result.set_value(true);
    }
  });
  // An operation that has settled by now needs no timer. For a failed one the error is already in
  // `result`.
  if (!result.settled()) timers(limit).then([result](const bridge::Future<void>&) mutable { result.set_value(false); });
  return result.future();
}

// The default timers are built from the member `clock_`, because the parameter has been moved from
// by then. This relies on `clock_` being declared before `timers_`, as members are initialised in
// the order of their declaration.
ActiveZaviraController::ActiveZaviraController(ZaviraStarter& starter, ZaviraListModel& list, ZaviraStore& store,
                                               std::shared_ptr<common::Clock> clock, TimerFactory timers,
                                               shell::LogSink log)
    : starter_(starter),
      list_(list),
      store_(store),
      clock_(std::move(clock)),
      timers_(timers ? std::move(timers) : clockTimers(clock_)),
      log_(log ? std::move(log) : shell::defaultLogSink()) {}

// Waiting coroutines hold their own copy of the `alive_` pointer. Lowering the flag makes those
// that check it after a wait return before they touch a member of the destroyed object.
ActiveZaviraController::~ActiveZaviraController() {
  *alive_ = false;
  if (eventSubscription_) eventSubscription_->cancel();
}

std::optional<std::string> ActiveZaviraController::activeZaviraId() const {
  const auto entry = phaseEntry(phase_);
  if (!entry) return std::nullopt;
  return tunnels::entryId(*entry);
}

// A session can exist in other phases too: runConnect stores it while the phase is still
// PhaseConnecting, and a disconnect keeps it until the stop has ended. Callers get it only while
// connected.
std::shared_ptr<ZaviraSession> ActiveZaviraController::runningSession() const {
  if (!std::holds_alternative<PhaseConnected>(phase_)) return nullptr;
  return session_;
}

// The new phase is stored before the signal goes out, because listeners such as
// waitWhileDisconnecting read `phase_` in their slot. An equal phase is dropped without a signal.
void ActiveZaviraController::setPhase(ZaviraPhase phase) {
  if (samePhase(phase_, phase)) return;
  phase_ = std::move(phase);
  if (const auto* connected = std::get_if<PhaseConnected>(&phase_))
    list_.clearFailed(tunnels::entryId(connected->entry));
  emit changed();
}

// ---- connect ----

bridge::Future<void> ActiveZaviraController::connect(tunnels::ZaviraEntry entry, AppStateModel* appState,
                                                     bool automatic, bool isRecovery, bool preferAutomaticEntry) {
  // The swap comes first, so that the request hook and the whole connect see the id of the entry
  // that is really started.
  if (preferAutomaticEntry) entry = preferAutoEntry(list_.entries(), entry);
  if (connectRequestHook) connectRequestHook(tunnels::entryId(entry), isRecovery);
  return runConnect(std::move(entry), appState, automatic);
}

// Two things cancel a connect on its way: a newer connect raises `generation_`, and a disconnect,
// which leaves the number alone, moves the phase away from PhaseConnecting. That is why the checks
// below look at both. After each wait `alive` is tested first, since even reading `generation_`
// needs a living controller.
bridge::Future<void> ActiveZaviraController::runConnect(tunnels::ZaviraEntry entry, AppStateModel* appState,
                                                        bool automatic) {
  const auto alive = alive_;
  const std::string id = tunnels::entryId(entry);
  // Raised before the first wait, so that every older operation sees it.
  const std::uint64_t generation = ++generation_;

  // The hook starts now but is awaited only inside the try block below, so it can work while the
  // old session stops. Neither a throw from the call itself nor a later failure ends the connect;
  // both are logged.
  std::optional<bridge::Future<void>> hook;
  if (beforeConnectHook) {
    try {
      hook = controllerGuardedHook(beforeConnectHook(), log_);
    } catch (...) {
      log_(std::string(kTag) + "beforeConnect failed: " + controllerRedactedText(std::current_exception()));
    }
  }

  if (session_) {
    // The stop cleans up the UI side even when the core call fails; the
    // connect never fails its caller, so it goes on.
    std::exception_ptr stopFailure;
    try {
      auto stopping = disconnect(false);
      co_await stopping;
    } catch (...) {
      stopFailure = std::current_exception();
    }
    // This comes before the log line, because `log_` is a member too.
    if (!*alive) co_return;
    if (stopFailure) {
      log_(std::string(kTag) + "stopping the running session before the connect of " + id +
           " failed: " + controllerRedactedText(stopFailure));
    }
  } else if (statsSessionOpen_) {
    // With a session, runDisconnect closes the open statistics record itself. Without one it has
    // to happen here, before `automatic_` and the phase change, or the abandoned attempt would be
    // booked under the new entry's id.
    auto abandoning = abandonStatsSession();
    co_await abandoning;
  }
  if (!*alive) co_return;
  // A newer connect began while this one waited for the stop: it owns the
  // state, so this one ends without touching it.
  if (generation != generation_) {
    log_(std::string(kTag) + "connect for " + id + " was cancelled or replaced before it started; not started");
    co_return;
  }

  // From here on this connect owns the state. The disconnect above may have set `appState_` to
  // null, so it is stored only now, and what the previous run left behind is cleared before
  // listeners hear of PhaseConnecting.
  appState_ = appState;
  automatic_ = automatic;
  statsSessionOpen_ = true;
  start_.routingPreset.reset();
  probes_.healthy.reset();
  probes_.troubleCheckRef.reset();
  probes_.healthyCheckRef.reset();
  setTrouble(std::nullopt);
  resetWatch();
  runningContent_.reset();
  if (statisticsRecorder && statisticsRecorder->recordAttempt) statisticsRecorder->recordAttempt(automatic, id);
  setPhase(PhaseConnecting{entry});

  // The steps that can fail or be overtaken; their outcome is handled below.
  std::exception_ptr failure;
  // A start of this connect under way: later connects and disconnects wait
  // for it to end (including the stop of a session nobody wants any more).
  std::optional<bridge::Promise<void>> startDone;
  try {
    if (hook) co_await *hook;
    if (!*alive) co_return;
    // For example, this connect has number 5 and another one raised `generation_` to 6 during the
    // hook: 5 != 6, so it gives up. After a plain disconnect the number is still 5, but the phase
    // is PhaseIdle.
    if (generation != generation_ || !std::holds_alternative<PhaseConnecting>(phase_)) throw ConnectCancelled();

    // One core start at a time: an older start still running ends first
    // (and stops its session, which nobody wants any more).
    while (startInFlight_) {
      // A copy of the future is awaited, because the older connect empties `startInFlight_` while
      // this one waits. The loop then looks again, as yet another start may have taken the place.
      auto earlier = *startInFlight_;
      co_await earlier;
      if (!*alive) co_return;
      if (generation != generation_ || !std::holds_alternative<PhaseConnecting>(phase_)) throw ConnectCancelled();
    }

    auto reading = store_.readContent(id);
    const std::optional<std::string> content = co_await reading;
    if (!*alive) co_return;
    // This ends in connectFailed below, so the user sees a failed phase and not an endless
    // connecting one.
    if (!content) throw bridge::StateError("no content stored for tunnel " + id);
    if (generation != generation_ || !std::holds_alternative<PhaseConnecting>(phase_)) throw ConnectCancelled();

    // Set only right before the core start. A connect that gave up earlier has no `startDone`, so
    // its error path cannot clear the `startInFlight_` of another one.
    startDone.emplace();
    startInFlight_ = startDone->future();
    auto starting = startInCore(entry, *content, appState, generation);
    std::shared_ptr<ZaviraSession> session = co_await starting;
    if (!*alive) co_return;

    if (generation != generation_ || !std::holds_alternative<PhaseConnecting>(phase_)) {
      // Overtaken while the core started: this session runs for nobody.
      log_(std::string(kTag) + "connect for " + id +
           " was cancelled or replaced while the core started it; the started session is stopped");
      bool confirmed = false;
      std::exception_ptr stopFailure;
      try {
        // The wait has a limit, because later connects and disconnects are held up by
        // `startInFlight_` until this stop is over.
        auto stopping = settledWithin(timers_, session->disconnect(), disconnectConfirmLimit);
        confirmed = co_await stopping;
      } catch (...) {
        stopFailure = std::current_exception();
      }
      if (!*alive) co_return;
      if (stopFailure) {
        log_(std::string(kTag) + "stopping the unwanted session of " + id +
             " failed: " + controllerRedactedText(stopFailure));
      } else if (!confirmed) {
        log_(std::string(kTag) + "the core did not confirm the stop of the unwanted session of " + id + " within " +
             std::to_string(disconnectConfirmLimit.count()) + " s");
      }
      // The slot is emptied before the waiters are told. In the other order, a waiter that resumes
      // at once and registers its own start would have it erased here.
      startInFlight_.reset();
      startDone->set_value();
      co_return;
    }

    session_ = session;
    runningContent_ = *content;
    startInFlight_.reset();
    startDone->set_value();
    // Dropped so that an error in the steps below does not settle the same promise again in the
    // error path.
    startDone.reset();

    // The tunnel runs: a failed stamp or list reload must not take it down.
    std::exception_ptr stepFailure;
    try {
      auto touching = store_.touch(id, std::chrono::time_point_cast<std::chrono::microseconds>(clock_->now()));
      co_await touching;
    } catch (...) {
      stepFailure = std::current_exception();
    }
    if (!*alive) co_return;
    if (stepFailure) {
      log_(std::string(kTag) + "stamping the last use of " + id + " failed: " + controllerRedactedText(stepFailure));
      stepFailure = nullptr;
    }
    try {
      auto reloading = list_.reload();
      co_await reloading;
    } catch (...) {
      stepFailure = std::current_exception();
    }
    if (!*alive) co_return;
    if (stepFailure)
      log_(std::string(kTag) + "reloading the tunnel list failed: " + controllerRedactedText(stepFailure));

    // A disconnect or a newer connect during those steps took the session.
    if (session_ == session) subscribeEvents(session, entry);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (startDone) {
    // The start failed: nothing runs, later operations may go on.
    startInFlight_.reset();
    startDone->set_value();
  }
  if (!failure) co_return;

  // A cancelled connect changes neither the phase nor the failed marks, because the operation that
  // overtook it owns them now.
  if (controllerIsCancelled(failure)) {
    log_(std::string(kTag) + "connect for " + id + " was cancelled or replaced before it started; not started");
    co_return;
  }
  const std::string text = controllerRedactedText(failure);
  log_(std::string(kTag) + "connect threw for " + id + ": " + text + " (" + shell::errorTypeName(failure) + ")");
  connectFailed(entry, text, failure);
}

// recordOutcome closes the statistics record, so the disconnect that the cleanup runs a moment
// later does not count the same attempt as abandoned too.
void ActiveZaviraController::connectFailed(const tunnels::ZaviraEntry& entry, const std::string& errorText,
                                           std::exception_ptr error) {
  recordDiagnostic("connect", "ConnectFailed", errorText);
  recordOutcome(false, std::nullopt, std::string("ConnectFailed"));
  setPhase(PhaseFailed{entry, errorText, error});
  list_.markFailed(tunnels::entryId(entry), error);
  scheduleFailureCleanup();
}

void ActiveZaviraController::scheduleFailureCleanup() { runFailureCleanup(generation_); }

// Leaves PhaseFailed in place for 100 ms and then lets a disconnect bring the controller back to
// idle. If connect 7 failed and connect 8 begins within that time, 8 != 7 and the cleanup leaves
// the new attempt alone.
bridge::Future<void> ActiveZaviraController::runFailureCleanup(std::uint64_t generation) {
  const auto alive = alive_;
  auto waiting = timers_(kFailureCleanupDelay);
  co_await waiting;
  if (!*alive || generation != generation_) co_return;
  auto stopping = disconnect(false);
  co_await stopping;
}

// ---- disconnect ----

bridge::Future<void> ActiveZaviraController::disconnect(bool keepAnchor) { return runDisconnect(keepAnchor); }

// Without a session it cancels a connect that is under way; with one it stops the session and
// cleans up. The statistics record is closed first, because its id comes from the phase, which is
// about to change.
bridge::Future<void> ActiveZaviraController::runDisconnect(bool keepAnchor) {
  const auto alive = alive_;
  auto abandoning = abandonStatsSession();
  co_await abandoning;
  if (!*alive) co_return;

  if (!session_) {
    // Only an unfinished connect clears the anchor here. After PhaseFailed without a session the
    // anchor and `appState_` stay as they are.
    if (std::holds_alternative<PhaseConnecting>(phase_)) {
      if (!keepAnchor) writeAnchor(std::nullopt);
      appState_ = nullptr;
    }
    // Leaving PhaseConnecting is the cancel signal: the waiting connect sees it at its next check
    // and stops the session it may just have received.
    if (!idle()) setPhase(PhaseIdle{});
    // A core start under way ends first, so that its session is stopped
    // when this completes.
    if (startInFlight_) {
      auto starting = *startInFlight_;
      co_await starting;
    }
    co_return;
  }

  // Remembered, not raised: a connect that begins during the stop gets a higher number, and this
  // disconnect then leaves the cleanup to the one which that connect runs itself.
  const std::uint64_t generation = generation_;
  // The local pointer keeps the session alive during the stop and shows afterwards whether
  // `session_` still means the same one.
  std::shared_ptr<ZaviraSession> session = session_;
  if (const auto entry = phaseEntry(phase_)) setPhase(PhaseDisconnecting{*entry});
  std::exception_ptr failure;
  bool confirmed = true;
  try {
    auto stopping = settledWithin(timers_, session->disconnect(), disconnectConfirmLimit);
    confirmed = co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (!confirmed) {
    log_(std::string(kTag) + "the core did not confirm the disconnect within " +
         std::to_string(disconnectConfirmLimit.count()) + " s; the session is cleaned up without it");
  }

  if (generation == generation_) {
    if (eventSubscription_) eventSubscription_->cancel();
    eventSubscription_.reset();
    if (session_ == session) session_.reset();
    runningContent_.reset();
    // The arrow matters: these three calls empty the objects, which stay in place, whereas
    // `session_.reset()` above lets go of the session itself.
    proxies_->reset();
    trafficHistory_->reset();
    connections_->reset();
    // Has to come before the next line, because writeAnchor does nothing once `appState_` is null.
    if (!keepAnchor) writeAnchor(std::nullopt);
    appState_ = nullptr;
    if (!idle()) setPhase(PhaseIdle{});
  }
  // Thrown again only at the end, so the caller hears of the failed stop after the state has been
  // cleaned up.
  if (failure) std::rethrow_exception(failure);
}

// Settles at once unless a disconnect is running, otherwise at the first change to another phase.
bridge::Future<void> ActiveZaviraController::waitWhileDisconnecting() {
  if (!std::holds_alternative<PhaseDisconnecting>(phase_)) return shell::settledFuture();
  bridge::Promise<void> done;
  // The slot has to cut its own connection, but that handle exists only after connect() has
  // returned, so both share it through a pointer.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(this, &ActiveZaviraController::changed, this, [this, done, connection]() mutable {
    if (std::holds_alternative<PhaseDisconnecting>(phase_)) return;
    QObject::disconnect(*connection);
    done.set_value();
  });
  return done.future();
}

// ---- exit ----

bridge::Future<void> ActiveZaviraController::stopForExit(
    std::function<std::optional<bridge::Future<void>>()> corporateOff) {
  const auto alive = alive_;
  std::optional<bridge::Future<void>> corporate;
  if (corporateOff) {
    try {
      corporate = corporateOff();
    } catch (...) {
      log_(std::string(kTag) +
           "exit: switching the corporate connections off failed: " + shell::errorTypeName(std::current_exception()));
    }
  }
  if (corporate) {
    // The steps run one after the other with 5 s each, so both together hold the exit for about 10
    // s at most.
    auto switching = runExitStep("switching the corporate connections off", *corporate);
    co_await switching;
    if (!*alive) co_return;
  }
  // Tested after the first step and not before, as the tunnel may have stopped in the meantime.
  if (!std::holds_alternative<PhaseConnected>(phase_) && !std::holds_alternative<PhaseConnecting>(phase_)) co_return;
  auto stopping = runExitStep("the tunnel's disconnect", disconnect(/*keepAnchor=*/true));
  co_await stopping;
}

// The caller has started the step already; this only waits for it. A failure is logged by its type
// name alone and never thrown, so one failed step does not keep the next from running.
bridge::Future<void> ActiveZaviraController::runExitStep(std::string what, bridge::Future<void> step) {
  std::exception_ptr failure;
  bool settled = true;
  try {
    auto waiting = settledWithin(timers_, std::move(step), kExitStepLimit);
    settled = co_await waiting;
  } catch (...) {
    failure = std::current_exception();
  }
  // The exit goes on either way; the log says how each step left it.
  if (failure) {
    log_(std::string(kTag) + "exit: " + what + " failed: " + shell::errorTypeName(failure));
  } else if (!settled) {
    log_(std::string(kTag) + "exit: " + what + " did not end within 5 s; exiting without it");
  } else {
    log_(std::string(kTag) + "exit: " + what + " ended");
  }
}

// ---- leaving an automatic entry ----

bridge::Future<void> ActiveZaviraController::leaveAutomaticEntry() {
  // Callers that come while a run is going share its future, so one request does not start a
  // second switch.
  if (leaveRun_) return *leaveRun_;
  auto run = runLeaveAutomaticEntry();
  // A run that ended without waiting is returned directly; `leaveRun_` holds only runs that were
  // still going when they were stored.
  if (run.ready()) return run;
  leaveRun_ = run;
  const auto alive = alive_;
  run.then([this, alive](const bridge::Future<void>&) {
    if (*alive) leaveRun_.reset();
  });
  return run;
}

// Swaps a running automatic group for one concrete server. It does nothing when idle, failed or on
// a plain entry, and during a disconnect it just waits for the end.
bridge::Future<void> ActiveZaviraController::runLeaveAutomaticEntry() {
  const auto alive = alive_;
  const auto entry = phaseEntry(phase_);
  if (!entry || !tunnels::isAutoEntry(*entry)) co_return;
  if (std::holds_alternative<PhaseDisconnecting>(phase_)) {
    auto waiting = waitWhileDisconnecting();
    co_await waiting;
    co_return;
  }
  if (!std::holds_alternative<PhaseConnected>(phase_) && !std::holds_alternative<PhaseConnecting>(phase_)) co_return;
  const std::string autoId = tunnels::entryId(*entry);
  // Without the hook both hints are empty and the choice rests on the list and the group's id.
  const AutoMemberHint hint = autoMemberHintHook ? autoMemberHintHook(autoId) : AutoMemberHint{};
  const auto concrete = pickConcreteServer(list_.entries(), autoId, hint.runningMemberId, hint.lastGoodId);
  // With no concrete server to go to, the group is simply disconnected.
  if (!concrete) {
    auto stopping = disconnect(false);
    co_await stopping;
    co_return;
  }
  if (!*alive) co_return;
  // `appState_` is passed by value here, before the disconnect inside the connect sets the member
  // to null. The last false keeps preferAutoEntry from being asked, which could lead back to an
  // automatic entry.
  auto connecting = connect(*concrete, appState_, false, false, false);
  co_await connecting;
}

// ---- the auto-connect anchor ----

void ActiveZaviraController::writeAnchor(std::optional<std::string> id) {
  if (!appState_) return;
  // The pointer is copied because callers set `appState_` to null right after this call, long
  // before the queued write runs.
  AppStateModel* appState = appState_;
  const auto alive = alive_;
  // Outside the current call: the caller's state change comes first.
  QMetaObject::invokeMethod(
      this,
      [this, alive, appState, id] {
        if (*alive) runAnchorWrite(appState, id);
      },
      Qt::QueuedConnection);
}

// Nobody awaits this write, so a failure has to be caught and logged here or it would go
// unnoticed.
bridge::Future<void> ActiveZaviraController::runAnchorWrite(AppStateModel* appState, std::optional<std::string> id) {
  std::exception_ptr failure;
  try {
    auto writing = appState->setLastActiveZaviraId(std::move(id));
    co_await writing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_(std::string(kTag) + "writing the auto-connect anchor failed: " + controllerRedactedText(failure));
}

// ---- statistics ----

void ActiveZaviraController::recordOutcome(bool success, std::optional<std::int64_t> handshakeMs,
                                           std::optional<std::string> errorClass) {
  // The future is let go on purpose of speed of the phase change: callers do not wait until the
  // statistics are written.
  runRecordOutcome(success, handshakeMs, std::move(errorClass));
}

bridge::Future<void> ActiveZaviraController::runRecordOutcome(bool success, std::optional<std::int64_t> handshakeMs,
                                                              std::optional<std::string> errorClass) {
  if (!statsSessionOpen_) co_return;
  const auto id = activeZaviraId();
  if (!id) co_return;
  // Lowered before the first wait, so an attempt is recorded once: after a recorded handshake, a
  // later failure or disconnect finds the record closed. It is lowered even when no recorder is
  // set.
  statsSessionOpen_ = false;
  if (!statisticsRecorder) co_return;
  std::exception_ptr failure;
  try {
    if (success && statisticsRecorder->recordHandshake) {
      auto recording = statisticsRecorder->recordHandshake(handshakeMs, *id);
      co_await recording;
    } else if (!success && statisticsRecorder->recordFailure) {
      auto recording = statisticsRecorder->recordFailure(automatic_, errorClass.value_or(""), *id);
      co_await recording;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_(std::string(kTag) + "recording the connect outcome failed: " + shell::errorTypeName(failure));
}

// Counts an attempt that ended without a handshake or a failure. It runs at the start of every
// disconnect and does nothing once an outcome has been recorded. The id comes from the current
// phase, so it must be called before that changes.
bridge::Future<void> ActiveZaviraController::abandonStatsSession() {
  if (!statsSessionOpen_) co_return;
  statsSessionOpen_ = false;
  const auto id = activeZaviraId();
  if (!id || !statisticsRecorder || !statisticsRecorder->recordAbandoned) co_return;
  std::exception_ptr failure;
  try {
    auto recording = statisticsRecorder->recordAbandoned(automatic_, *id);
    co_await recording;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_(std::string(kTag) + "recording an abandoned connect failed: " + shell::errorTypeName(failure));
}

// The id is read at the time of the call and is empty when idle, so report a problem while the
// phase still names its entry.
void ActiveZaviraController::recordDiagnostic(const std::string& reason, const std::string& kind,
                                              const std::string& detail) {
  if (diagnosticHook) diagnosticHook(reason, kind, detail, activeZaviraId());
}

}  // namespace vexo::app::tunnels
