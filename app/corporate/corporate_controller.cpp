// The corporate controller's records, switch-on, the core's events and the
// statistics counts.
#include "app/corporate/corporate_controller.hpp"

#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/bridge/core_api.hpp"
#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/diagnostics/statistics/day_statistics.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::corporate {

namespace corporate_controller_detail {

template <class T>
bool holds(const bridge::CorpState& state) {
  return std::holds_alternative<T>(state.value);
}

// True only when both levels match: the state is Failed and the failure inside it is
// UntrustedCertificate. A connection that failed for another reason gives false, so pinServerKey
// leaves its state alone.
bool failedOnUntrustedCertificate(const bridge::CorpState& state) {
  const auto* failed = std::get_if<bridge::CorpState::Failed>(&state.value);
  return failed != nullptr && std::holds_alternative<bridge::CorpFailure::UntrustedCertificate>(failed->failure.value);
}

bridge::CorpState off() { return bridge::CorpState{bridge::CorpState::Off{}}; }
bridge::CorpState failedWith(bridge::CorpFailure failure) {
  return bridge::CorpState{bridge::CorpState::Failed{std::move(failure)}};
}

template <class List>
bool listed(const List& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace corporate_controller_detail

using namespace corporate_controller_detail;

// The starter pointer is copied into the coroutine, so nothing after the first await reads the
// launcher. The DNS context report has to finish before the connect call, and a failure in it
// means no runtime is started.
bridge::Future<tunnels::ZaviraSession> CorporateRuntimeLauncher::start() {
  tunnels::ZaviraStarter* starter = starter_;
  co_await starter->reportDnsContext();
  auto handle = co_await starter->api().connectCorporateOnly(true);
  co_return tunnels::ZaviraSession(std::move(handle));
}

// A null launcher, clock or log falls back to its default here. The idle flag and the availability
// are captured as starting values; onSettingsChanged later compares against the latter. No record
// is read yet: connections_ stays empty until load or setConnections.
CorporateController::CorporateController(tunnels::ActiveZaviraController& controller, shell::AppStateModel& appState,
                                         std::unique_ptr<CorporateConnectionsFile> file,
                                         std::shared_ptr<CorporateRuntimeLauncher> launcher,
                                         std::shared_ptr<common::Clock> clock, shell::LogSink log,
                                         CorporateLimits limits)
    : controller_(controller),
      appState_(appState),
      file_(std::move(file)),
      launcher_(launcher ? std::move(launcher) : std::make_shared<CorporateRuntimeLauncher>(controller.starter())),
      clock_(clock ? std::move(clock) : common::systemClock()),
      log_(log ? std::move(log) : shell::defaultLogSink()),
      limits_(limits),
      presenterFactory_([](shell::Router* root) { return std::make_shared<DialogSignInPresenter>(root); }),
      mainZaviraIdle_(controller.idle()),
      available_(appState.corporateConnectionsAvailable()) {
  // With `this` as context object Qt drops both connections when the controller is destroyed; the
  // handles are kept so that dispose can drop them earlier.
  controllerListener_ = QObject::connect(&controller_, &tunnels::ActiveZaviraController::changed, this,
                                         [this] { onControllerChanged(); });
  settingsListener_ = QObject::connect(&appState_, &shell::AppStateModel::changed, this,
                                       [this] { onSettingsChanged(); });
  // The hook may outlive this controller (the tunnel's controller is made
  // first and released last): then there is nothing to wait for.
  controller_.beforeConnectHook = BeforeConnectHook{this};
}

// A null `self` yields an already settled future, so a main tunnel connect goes ahead at once when
// the controller is gone.
bridge::Future<void> CorporateController::BeforeConnectHook::operator()() const {
  return self ? self->beforeMainConnect() : shell::settledFuture();
}

// Clears the flag that timer and statistics callbacks check, then cancels the timers and streams
// still present. It does not settle the corporate work; only dispose starts that.
CorporateController::~CorporateController() {
  *alive_ = false;
  if (channelTimer_) clock_->cancel(*channelTimer_);
  if (comeUpTimer_) clock_->cancel(*comeUpTimer_);
  if (eventSubscription_) eventSubscription_->cancel();
  if (runtimeEvents_) runtimeEvents_->cancel();
}

// ---- what the screens read ----

const CorporateConnection* CorporateController::profileById(const std::string& id) const {
  // The result points into connections_, which load, reload and setConnections replace as a whole.
  // Don't keep it across a co_await: copy the record first or look it up again.
  for (const auto& c : connections_)
    if (c.id == id) return &c;
  return nullptr;
}

// A local entry hides the core's state for as long as it exists. With a local Connecting and a
// live Off the screens see Connecting; once the local entry is erased they see Off.
bridge::CorpState CorporateController::stateOf(const std::string& id) const {
  if (const auto it = localStates_.find(id); it != localStates_.end()) return it->second;
  if (const auto it = liveStates_.find(id); it != liveStates_.end()) return it->second;
  return off();
}

bool CorporateController::tunModeOn() const { return appState_.tunEnabled; }

// An empty stored string counts as no password. A secure store failure ends up in the returned
// future, and callers such as switchOnWhere must handle it.
bridge::Future<bool> CorporateController::hasSavedPassword(std::string id) {
  const auto saved = file_->readSavedPassword(id);
  co_return saved.has_value() && !saved->empty();
}

// Any exception from the call becomes "no stats", which countChannels reads as "channel not known
// yet" and tries again later.
std::optional<bridge::CorpStats> CorporateController::corpStats(const std::string& id) const {
  try {
    return controller_.starter().api().corpStats(id);
  } catch (...) {
    return std::nullopt;
  }
}

// Does not notify: callers finish their group of changes and then call notifyIfLive themselves.
void CorporateController::setLocal(const std::string& id, bridge::CorpState state) {
  localStates_[id] = std::move(state);
}

// ---- start-up ----

bridge::Future<void> CorporateController::load() {
  // The controller may be destroyed while the read is pending. Each coroutine here keeps such a
  // QPointer and checks it after an await before touching members again.
  QPointer<CorporateController> self(this);
  auto sorted = co_await file_->readSorted();
  if (!self) co_return;
  connections_ = std::move(sorted);
  // A second load refreshes the records but does not subscribe twice. A failed read throws before
  // this point, so a later successful load can still subscribe.
  if (!eventSubscription_ && !disposed_) {
    auto events = controller_.starter().api().corpEvents();
    eventSubscription_ = events.listen(
        [self](const bridge::CorpEvent& event) {
          if (self) self->onCorpEvent(event);
        },
        [self](std::exception_ptr error) {
          if (self && error)
            self->log_("[CorporateController] corporate events failed: " +
                       diagnostics::errorLogText(error).toStdString());
        });
  }
  notifyIfLive();
}

// The flag is set before anything else, so from here on notifyIfLive is silent and onCorpEvent
// returns at once. Repeated calls do nothing. Settling comes last and is not awaited.
void CorporateController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  QObject::disconnect(controllerListener_);
  QObject::disconnect(settingsListener_);
  // Another controller may have installed its own hook since.
  if (const auto* hook = controller_.beforeConnectHook.target<BeforeConnectHook>(); hook && hook->self == this)
    controller_.beforeConnectHook = nullptr;
  if (eventSubscription_) std::exchange(eventSubscription_, std::nullopt)->cancel();
  if (runtimeEvents_) runtimeEvents_->cancel();
  if (channelTimer_) clock_->cancel(*std::exchange(channelTimer_, std::nullopt));
  if (comeUpTimer_) clock_->cancel(*comeUpTimer_);
  (void)settle();
}

// ---- records ----

bridge::Future<void> CorporateController::reload() {
  // The list is replaced only after the whole file was read; on a read failure the old records
  // stay and no change is announced.
  QPointer<CorporateController> self(this);
  auto sorted = co_await file_->readSorted();
  if (!self) co_return;
  connections_ = std::move(sorted);
  notifyIfLive();
}

// The record is not patched into connections_ but read back from the file, so the list keeps the
// file's content and its createdAt order. If the upsert fails, the reload is skipped and the list
// stays as it was.
bridge::Future<void> CorporateController::replaceConnection(CorporateConnection record) {
  QPointer<CorporateController> self(this);
  co_await file_->upsert(std::move(record));
  if (!self) co_return;
  co_await reload();
}

bridge::Future<void> CorporateController::saveConnection(CorporateConnection record,
                                                         std::optional<std::string> password) {
  // Three cases: remember off deletes the saved password, remember on with a password stores it,
  // and remember on without one leaves the saved password untouched. This happens before the
  // record is written, so a secure store failure stops the save and the file keeps the old record.
  if (!record.rememberPassword) {
    file_->setSavedPassword(record.id, std::nullopt);
  } else if (password) {
    file_->setSavedPassword(record.id, std::move(password));
  }
  co_await replaceConnection(std::move(record));
}

bridge::Future<void> CorporateController::pinServerKey(std::string id, std::string pin) {
  // An unknown id is ignored. The pinned copy is made before the first await because the reload
  // replaces the vector that `current` points into.
  const CorporateConnection* current = profileById(id);
  if (current == nullptr) co_return;
  CorporateConnection pinned = current->copyWith({.serverPin = pin});
  QPointer<CorporateController> self(this);
  co_await replaceConnection(std::move(pinned));
  if (!self) co_return;
  // The failure can sit in either map. Erasing the local entry reveals the core's state, and if
  // that is the same failure a local Off covers it until the core's next event for this id.
  if (failedOnUntrustedCertificate(stateOf(id))) {
    localStates_.erase(id);
    // The core's state still names the old failure: show off.
    if (failedOnUntrustedCertificate(stateOf(id))) setLocal(id, off());
  }
  notifyIfLive();
}

bridge::Future<void> CorporateController::deleteConnection(std::string id) {
  QPointer<CorporateController> self(this);
  if (wantedOn_.contains(id) || switchingOn_.contains(id)) {
    co_await switchOff(id);
    if (!self) co_return;
  }
  // Failures of the remove and of the reload are held back, so that the list and the states are
  // brought up to date before the caller sees an error.
  std::exception_ptr failure;
  try {
    co_await file_->remove(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // Also after a failure the file may be written already (the saved password
  // could not be deleted): show what it holds now.
  std::exception_ptr reloadFailure;
  try {
    co_await reload();
  } catch (...) {
    reloadFailure = std::current_exception();
  }
  if (!self) co_return;
  // The states go only when the record is really gone from the reloaded list. If the write failed
  // and the record is still there, it keeps its state.
  if (profileById(id) == nullptr) {
    liveStates_.erase(id);
    localStates_.erase(id);
    notifyIfLive();
  }
  // If both steps failed, the remove's error is the one reported.
  if (failure) std::rethrow_exception(failure);
  if (reloadFailure) std::rethrow_exception(reloadFailure);
}

bridge::Future<void> CorporateController::setCorporateExperiment(bool on) {
  QPointer<CorporateController> self(this);
  shell::AppStateModel* appState = &appState_;
  if (!on) {
    co_await switchAllOff();
    if (!self) co_return;
  }
  co_await appState->setExperimentCorporateConnections(on);
  // Called directly as well as through the model's signal. If the signal already ran, availability
  // is unchanged and the call returns without a second notification.
  if (self) self->onSettingsChanged();
}

// ---- switch-on ----

bridge::Future<void> CorporateController::switchOn(std::string id, std::shared_ptr<CorpSignInPresenter> presenter) {
  // One attempt runs per id. A second call only puts the id back among the wanted ones, which the
  // running attempt checks after its awaits; the second call's presenter is not used.
  if (switchingOn_.contains(id)) {
    wantedOn_.insert(id);  // the running attempt goes on
    co_return;
  }
  if (profileById(id) == nullptr) co_return;
  // Without TUN mode nothing is started and the id is not added to wantedOn_. The try still counts
  // as a sign-in and as a failed one, so the two counters stay comparable.
  if (!tunModeOn()) {
    setLocal(id, failedWith({bridge::CorpFailure::TunRequired{}}));
    countStatistic("signIns");
    countStatistic("signInFailures", "tun_required");
    notifyIfLive();
    co_return;
  }
  // Remembers whether the id was wanted before this attempt. A failed first attempt removes the id
  // from wantedOn_, while a failed repeat, say after SignInRequired, leaves it wanted.
  const bool wasWanted = wantedOn_.contains(id);
  if (wasWanted) {
    const auto state = stateOf(id);
    if (holds<bridge::CorpState::Connecting>(state) || holds<bridge::CorpState::Connected>(state) ||
        holds<bridge::CorpState::Reconnecting>(state))
      co_return;
  }
  if (!presenter) presenter = std::make_shared<HeadlessSignInPresenter>();
  // Both sets and the local Connecting are in place before listeners are notified. While the id is
  // in switchingOn_, onCorpEvent does not erase its local state, so core events can't replace what
  // the attempt shows.
  switchingOn_.insert(id);
  wantedOn_.insert(id);
  setLocal(id, bridge::CorpState{bridge::CorpState::Connecting{}});
  countStatistic("signIns");
  notifyIfLive();
  QPointer<CorporateController> self(this);
  std::exception_ptr failure;
  try {
    co_await connectAfterSignIn(id, presenter, wasWanted);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  switchingOn_.erase(id);
  if (failure) {
    // Whatever escaped, the connection must not stay "connecting" and wanted
    // with nothing running: it ends failed.
    log_("[CorporateController] sign-in of " + id + " failed: " + diagnostics::errorLogText(failure).toStdString());
    // An id that is no longer wanted shows Off instead of an error for something the user has
    // given up.
    setLocal(id, wantedOn_.contains(id) ? failedWith(corpErrorFailure(failure)) : off());
    if (!wasWanted) wantedOn_.erase(id);
  }
  notifyIfLive();
  // The attempt may have brought up a runtime that no connection needs now.
  co_await stopRuntimeWhenIdle();
}

// Runs one attempt: runtime, sign-in, password choice, connect. Each await can let the id drop out
// of wantedOn_, so that set is consulted again before a result is shown, and the last block undoes
// a connection nobody wants any more.
bridge::Future<void> CorporateController::connectAfterSignIn(std::string id,
                                                             std::shared_ptr<CorpSignInPresenter> presenter,
                                                             bool wasWanted) {
  QPointer<CorporateController> self(this);
  const bool ok = co_await ensureRuntime();
  if (!self) co_return;
  // Starts out as the runtime's failure. When the runtime does not come up, signIn is skipped and
  // this value takes the same counting and Failed branch as a failed sign-in.
  CorpSignInOutcome outcome{CorpSignInOutcome::Failed{runtimeFailure()}};
  if (ok) {
    outcome = co_await signIn(id, presenter);
    if (!self) co_return;
  }
  countSignInOutcome(outcome);

  if (const auto* signedIn = std::get_if<CorpSignInOutcome::SignedIn>(&outcome.value)) {
    co_await keepPasswordChoice(id, *signedIn);
    if (!self) co_return;
    // Looked up only after the password choice was kept, since the record may have been replaced
    // or deleted during the awaits. Without a record, or when no longer wanted, no connect is
    // sent.
    const CorporateConnection* record = profileById(id);
    if (record != nullptr && wantedOn_.contains(id)) {
      std::exception_ptr connectFailure;
      try {
        // Built inside the try so that a record which can't be turned into a profile also ends as
        // a Failed state.
        const bridge::CorpProfile profile = record->toProfile();
        auto connecting = controller_.starter().api().corpConnect(profile, true);
        co_await connecting;
      } catch (...) {
        connectFailure = std::current_exception();
      }
      if (!self) co_return;
      if (!connectFailure) {
        localStates_.erase(id);  // from now on the core's states show
      } else if (wantedOn_.contains(id)) {
        setLocal(id, failedWith(corpErrorFailure(connectFailure)));
        // A first attempt whose connect failed ends here, without the disconnect below. An id that
        // was wanted before stays wanted and shows the failure.
        if (!wasWanted) {
          wantedOn_.erase(id);
          co_return;
        }
      }
    }
    // From here the core may hold the connection, so the final block must disconnect it if it is
    // unwanted. Example: the id leaves wantedOn_ while corpConnect is pending and the connect then
    // succeeds; this flag makes the disconnect run even on a first attempt.
    wasWanted = true;
  } else if (std::holds_alternative<CorpSignInOutcome::Ended>(outcome.value)) {
    // An ended sign-in has four results: no longer wanted shows Off; a headless presenter that was
    // asked a question shows SignInRequired; an id wanted before falls back to the core's own
    // state; a first attempt becomes Off and unwanted.
    const auto* headless = dynamic_cast<const HeadlessSignInPresenter*>(presenter.get());
    if (!wantedOn_.contains(id)) {
      setLocal(id, off());
    } else if (headless != nullptr && headless->questionAsked()) {
      setLocal(id, bridge::CorpState{bridge::CorpState::SignInRequired{}});
      if (!wasWanted) wantedOn_.erase(id);
    } else if (wasWanted) {
      localStates_.erase(id);
    } else {
      setLocal(id, off());
      wantedOn_.erase(id);
    }
  } else {
    const auto& failed = std::get<CorpSignInOutcome::Failed>(outcome.value);
    setLocal(id, wantedOn_.contains(id) ? failedWith(failed.failure) : off());
    if (!wasWanted) wantedOn_.erase(id);
  }

  if (!wantedOn_.contains(id) && wasWanted) {
    co_await disconnectInCore(id);
    if (!self) co_return;
    setLocal(id, off());
  }
}

bridge::Future<void> CorporateController::switchOnWhere(ConnectionFilter filter) {
  if (!available_) co_return;
  QPointer<CorporateController> self(this);
  std::vector<std::string> collected;
  // A copy, because the awaits in the loop let connections_ be replaced, which would invalidate
  // the iteration.
  const std::vector<CorporateConnection> records = connections_;
  for (const auto& record : records) {
    if (filter && !filter(record)) continue;
    bool saved = false;
    if (record.rememberPassword) {
      try {
        saved = co_await hasSavedPassword(record.id);
      } catch (...) {
        saved = false;  // a locked keyring: the connection asks for a sign-in
      }
      if (!self) co_return;
    }
    if (saved) {
      collected.push_back(record.id);
    } else if (!wantedOn_.contains(record.id) && !switchingOn_.contains(record.id)) {
      // Only idle connections are marked; one already wanted or in the middle of an attempt keeps
      // its state.
      setLocal(record.id, bridge::CorpState{bridge::CorpState::SignInRequired{}});
    }
  }
  notifyIfLive();
  std::vector<bridge::Future<void>> running;
  // switchOn is called for each id before the first is awaited. Every attempt gets its own
  // presenter because questionAsked is read per attempt; a shared one would mix up the answers.
  for (const auto& id : collected) running.push_back(switchOn(id, std::make_shared<HeadlessSignInPresenter>()));
  for (auto& one : running) {
    try {
      co_await one;
    } catch (...) {
      // switchOn records its own failures in the states
    }
  }
}

bridge::Future<void> CorporateController::switchOnMany(std::vector<std::string> ids) {
  // The set removes duplicates, and ids without a record match nothing: for {"a", "a", "x"} with
  // only "a" on file, "a" is tried once. The lambda owns the set, as the filter is still used
  // after this function has returned.
  std::set<std::string> wanted(ids.begin(), ids.end());
  return switchOnWhere([wanted = std::move(wanted)](const CorporateConnection& c) { return wanted.contains(c.id); });
}

CorporateController::ConnectionFilter CorporateController::autoConnectFilter(bool restrict, std::set<std::string> ids) {
  // With `restrict` and an empty set nothing matches; without `restrict` the ids are ignored and
  // autoConnect alone decides.
  return [restrict, ids = std::move(ids)](const CorporateConnection& c) {
    return c.autoConnect && (!restrict || ids.contains(c.id));
  };
}

void CorporateController::resumeSignIn(const std::string& id, shell::Router* rootRouter) {
  // The notice can be acted on late, so the state is checked again: a connection that has
  // recovered or been switched off in the meantime is left alone.
  if (!holds<bridge::CorpState::SignInRequired>(stateOf(id)) || rootRouter == nullptr || !presenterFactory_) return;
  auto presenter = presenterFactory_(rootRouter);
  if (!presenter) return;
  switchOn(id, std::move(presenter));
}

// ---- the core's events ----

void CorporateController::onCorpEvent(const bridge::CorpEvent& event) {
  if (disposed_) return;
  std::optional<bridge::CorpState> previous;
  // The old state is copied before it is overwritten; the counting and the check below both need
  // the transition, not just the new state.
  if (const auto it = liveStates_.find(event.id); it != liveStates_.end()) previous = it->second;
  liveStates_[event.id] = event.state;
  countStateChange(event.id, previous, event.state);
  if (!switchingOn_.contains(event.id)) localStates_.erase(event.id);
  // True only on entering SignInRequired. Connected then SignInRequired gives true, while a
  // repeated SignInRequired gives false and no second signal.
  const bool fellToSignIn = holds<bridge::CorpState::SignInRequired>(event.state) &&
                            !(previous && holds<bridge::CorpState::SignInRequired>(*previous));
  if (!disposed_ && fellToSignIn && wantedOn_.contains(event.id) && !switchingOn_.contains(event.id))
    emit signInNeeded(QString::fromStdString(event.id));
  notifyIfLive();
}

void CorporateController::onSettingsChanged() {
  // The model's signal covers other settings too; only a flip of the availability is passed on.
  const bool available = appState_.corporateConnectionsAvailable();
  if (available == available_) return;
  available_ = available;
  notifyIfLive();
}

// ---- statistics ----

void CorporateController::countStatistic(std::string counter, std::optional<std::string> key) {
  if (!statistics_) return;
  if (key) {
    // The statistics counters accept only the keys of their fixed lists.
    const bool known = counter == "signInFailures" ? listed(diagnostics::kCorporateFailureKinds, *key)
                       : counter == "ends"         ? listed(diagnostics::kCorporateEndReasons, *key)
                       : counter == "channels"     ? listed(diagnostics::kCorporateChannels, *key)
                                                   : false;
    if (!known) return;
  }
  // A recorder that throws directly is turned into a failed future, so both kinds of failure reach
  // the one handler below and neither disturbs the caller.
  bridge::Future<void> counting = shell::settledFuture();
  try {
    counting = key ? statistics_->countKeyed(std::move(counter), std::move(*key))
                   : statistics_->count(std::move(counter));
  } catch (...) {
    counting = bridge::Future<void>::failure(std::current_exception());
  }
  // The handler captures the flag and a copy of the log sink instead of `this`, because counting
  // may finish after the controller is destroyed.
  std::weak_ptr<bool> alive = alive_;
  shell::LogSink log = log_;
  counting.then([alive, log](const bridge::Future<void>& done) {
    if (!done.failed() || alive.expired() || !*alive.lock()) return;
    log("[CorporateController] counting for the statistics failed: " +
        diagnostics::errorLogText(done.error()).toStdString());
  });
}

void CorporateController::countSignInOutcome(const CorpSignInOutcome& outcome) {
  if (std::holds_alternative<CorpSignInOutcome::SignedIn>(outcome.value)) {
    countStatistic("signedIn");
  } else if (const auto* ended = std::get_if<CorpSignInOutcome::Ended>(&outcome.value)) {
    // A cancel by the user has its own counter and is not a failure; the other three reasons count
    // under "signInFailures" with a key.
    switch (ended->reason) {
      case CorpSignInEnd::user:
        countStatistic("signInsCancelled");
        break;
      case CorpSignInEnd::refused:
        countStatistic("signInFailures", "auth");
        break;
      case CorpSignInEnd::untrusted:
        countStatistic("signInFailures", "untrusted_cert");
        break;
      case CorpSignInEnd::keyChanged:
        countStatistic("signInFailures", "pin_mismatch");
        break;
    }
  } else {
    countStatistic("signInFailures", corporateFailureKind(std::get<CorpSignInOutcome::Failed>(outcome.value).failure));
  }
}

void CorporateController::countSessionEnd(const std::string& id, const std::string& reason) {
  // Only a session that was counted as connected can end. An attempt that fails before connecting
  // is not an end, and a second end event for the same session finds nothing to erase.
  if (!countedSessions_.erase(id)) return;
  channelPending_.erase(id);
  countStatistic("ends", reason);
}

// Counts transitions so that one session gives one "connected" and at most one end. Connected,
// Reconnecting, Connected, Reconnecting, Failed counts "connected" once, "reconnects" twice and
// one end, "gave_up". Without the Reconnecting just before it, Failed counts as "failed".
void CorporateController::countStateChange(const std::string& id, const std::optional<bridge::CorpState>& previous,
                                           const bridge::CorpState& now) {
  if (holds<bridge::CorpState::Failed>(now)) {
    countSessionEnd(id, previous && holds<bridge::CorpState::Reconnecting>(*previous) ? "gave_up" : "failed");
  } else if (holds<bridge::CorpState::SignInRequired>(now)) {
    countSessionEnd(id, "session_expired");
  } else if (holds<bridge::CorpState::Reconnecting>(now)) {
    if (countedSessions_.contains(id) && previous && holds<bridge::CorpState::Connected>(*previous))
      countStatistic("reconnects");
  } else if (holds<bridge::CorpState::Connected>(now)) {
    if (!countedSessions_.contains(id)) {
      countedSessions_.insert(id);
      channelPending_.insert(id);
      countStatistic("connected");
    }
    scheduleChannelCount();
  } else if (holds<bridge::CorpState::Off>(now)) {
    countSessionEnd(id, "switched_off");
  }
}

void CorporateController::scheduleChannelCount() {
  if (!statistics_) return;
  // Counts at once and must come before the timer check, since countChannels may cancel and clear
  // the timer. A timer that is already running is kept rather than doubled.
  const bool waiting = countChannels();
  if (channelTimer_ || disposed_) return;
  if (waiting) armChannelTimer();
}

void CorporateController::armChannelTimer() {
  std::weak_ptr<bool> alive = alive_;
  channelTimer_ = clock_->schedule(limits_.channelRetry, [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // Cleared first because this timer has fired: otherwise countChannels could try to cancel it,
    // and scheduleChannelCount would take it for a running one.
    channelTimer_.reset();
    const bool waiting = countChannels();
    if (waiting && !disposed_) armChannelTimer();  // the timer repeats
  });
}

bool CorporateController::countChannels() {
  // A copy, as ids are erased from channelPending_ inside the loop.
  const std::set<std::string> pending = channelPending_;
  bool stillWaiting = false;
  for (const auto& id : pending) {
    const auto it = liveStates_.find(id);
    // An id that isn't connected stays pending but does not keep the timer going; its next
    // Connected event starts the counting again.
    if (it == liveStates_.end() || !holds<bridge::CorpState::Connected>(it->second)) continue;
    const auto stats = corpStats(id);
    const auto key = stats ? corpChannelKey(stats->channel) : std::nullopt;
    if (!key) {
      stillWaiting = true;
      continue;
    }
    // Taken out of the pending set so that a session's channel is counted once, however many
    // Connected events follow.
    channelPending_.erase(id);
    countStatistic("channels", *key);
  }
  if (!stillWaiting && channelTimer_) clock_->cancel(*std::exchange(channelTimer_, std::nullopt));
  return stillWaiting;
}

}  // namespace vexo::app::corporate
