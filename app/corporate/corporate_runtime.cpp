// The corporate-only runtime: an engine run of its own for the corporate
// connections while no main tunnel runs. Started on demand, watched until
// it reports connected, stepped aside for a main connect, stopped (one stop
// after the other, each waiting at most 15 s) when nothing needs it, and
// brought back when it or the main tunnel went away while connections
// still want it. Also switch-off, which ends in that stop.
#include <QPointer>

#include <utility>

#include "app/bridge/core_api.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::corporate {

namespace corporate_runtime_detail {

bridge::CorpState offState() { return bridge::CorpState{bridge::CorpState::Off{}}; }

// For callbacks that hold a plain `this`: they ask here before touching a member, and go on only
// if the flag still exists and is still true.
bool liveAgain(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

// Settles when `work` does, also when it failed (its own code logged that).
bridge::Future<void> ended(std::optional<bridge::Future<void>> work) {
  // The future is taken by value, so the member it was copied from may be reset during the wait.
  // Without work there is nothing to wait for.
  if (!work) co_return;
  try {
    co_await *work;
  } catch (...) {
  }
}

}  // namespace corporate_runtime_detail

using namespace corporate_runtime_detail;

bridge::CorpFailure CorporateController::runtimeFailure() const {
  // A runtime that went away without leaving an error is reported as NoRuntime.
  return lastRuntimeFailure_.value_or(bridge::CorpFailure{bridge::CorpFailure::NoRuntime{}});
}

bridge::Future<void> CorporateController::delay(std::chrono::milliseconds by) {
  bridge::Promise<void> done;
  clock_->schedule(by, [done]() mutable { done.set_value(); });
  return done.future();
}

// Steady means idle or connected, with no main connect announced. Between `beforeMainConnect` and
// the controller's next connecting, connected or failed phase the controller may still look idle,
// which is why the handover flag is asked first.
bool CorporateController::mainZaviraSteady() const {
  if (handoverPending_) return false;
  return controller_.idle() || std::holds_alternative<tunnels::PhaseConnected>(controller_.phase());
}

// Ends at the first steady state or when the limit passes, and does not say which; callers look at
// the phase again afterwards.
bridge::Future<void> CorporateController::waitForSteadyZavira() {
  if (mainZaviraSteady()) co_return;
  bridge::Promise<void> steady;
  const QMetaObject::Connection listening = QObject::connect(&controller_, &tunnels::ActiveZaviraController::changed,
                                                             this, [this, steady]() mutable {
                                                               if (mainZaviraSteady()) steady.set_value();
                                                             });
  // A limit passed ends the wait without an error.
  const auto timer = clock_->schedule(limits_.steadyMainTunnel, [steady]() mutable { steady.set_value(); });
  // If the controller is destroyed during the wait, Qt drops the connection along with its context
  // object and the timer alone ends the wait. The timer touches only the promise, and `self`
  // guards the cancel.
  QPointer<CorporateController> self(this);
  co_await steady.future();
  QObject::disconnect(listening);
  if (self) clock_->cancel(timer);
}

// True means an engine is there for corporate connections, either this runtime or the connected
// main tunnel. A second attempt is made only when a main connect got in the way of the first; a
// runtime that failed by itself is not retried here.
bridge::Future<bool> CorporateController::ensureRuntime() {
  QPointer<CorporateController> self(this);
  lastRuntimeFailure_.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (runtimeUp_) co_return true;
    co_await waitForSteadyZavira();
    if (!self) co_return false;
    if (std::holds_alternative<tunnels::PhaseConnected>(controller_.phase())) co_return true;  // the main engine
    if (!controller_.idle()) co_return false;
    if (co_await awaitRuntime()) co_return true;
    if (!self) co_return false;
    if (!handoverPending_ && !std::holds_alternative<tunnels::PhaseConnecting>(controller_.phase())) co_return false;
  }
  co_return false;
}

// Joins whatever is under way: waits out a pending stop, shares a pending start or begins one,
// then waits until the runtime is connected or gone. Callers that overlap therefore end up with
// the same runtime.
bridge::Future<bool> CorporateController::awaitRuntime() {
  QPointer<CorporateController> self(this);
  if (pendingStop_) {
    co_await ended(pendingStop_);
    if (!self) co_return false;
  }
  if (!runtime_) {
    // Asked again because a main connect may have begun while the stop was awaited.
    if (handoverPending_ || !controller_.idle()) co_return false;
    if (!pendingStart_) {
      auto start = startRuntime();
      // A start that has already ended is not stored, since nobody needs to wait for it;
      // `runtime_` below tells whether it worked.
      if (!start.ready()) {
        pendingStart_ = start;
        std::weak_ptr<bool> alive = alive_;
        start.then([this, alive](const bridge::Future<void>&) {
          if (!liveAgain(alive)) return;
          pendingStart_.reset();
          notifyIfLive();
        });
      }
      notifyIfLive();
    }
    if (pendingStart_) {
      co_await ended(pendingStart_);
      if (!self) co_return false;
    }
  }
  if (runtime_ && cameUpFuture_) {
    // Copied first, because `detachRuntime` resets the member while callers still wait on it; they
    // then get false.
    auto up = *cameUpFuture_;
    const bool cameUp = co_await up;
    co_return cameUp;
  }
  co_return false;
}

// Ends once the session exists, not once it is connected; that is what `cameUp_` reports. A failed
// start does not throw: it leaves `runtime_` empty and the reason in `lastRuntimeFailure_`.
bridge::Future<void> CorporateController::startRuntime() {
  QPointer<CorporateController> self(this);
  std::optional<tunnels::ZaviraSession> started;
  std::exception_ptr failure;
  try {
    started = co_await launcher_->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    log_("[CorporateController] the corporate-only runtime did not start: " +
         diagnostics::errorLogText(failure).toStdString());
    lastRuntimeFailure_ = corpErrorFailure(failure);
    co_return;
  }
  const tunnels::ZaviraSession handle = *started;
  runtime_ = handle;
  runtimeUp_ = false;
  cameUp_ = std::make_shared<bridge::Promise<bool>>();
  cameUpFuture_ = cameUp_->future();
  lastRuntimeFailure_.reset();
  controller_.connections()->reset();
  runtimeFedConnections_ = false;

  auto events = handle.events();
  // The callbacks carry their own handle, so an event that arrives after this runtime was replaced
  // can be told apart and dropped.
  runtimeEvents_ = events.listen(
      [self, handle](const bridge::ZaviraEvent& event) {
        if (self) self->onRuntimeEvent(handle, event);
      },
      [self, handle](std::exception_ptr error) {
        if (!self || !error) return;
        self->log_("[CorporateController] the corporate-only runtime's events failed: " +
                   diagnostics::errorLogText(error).toStdString());
        self->runtimeEnded(handle);
      });

  std::weak_ptr<bool> alive = alive_;
  comeUpTimer_ = clock_->schedule(limits_.runtimeComeUp, [this, alive, handle] {
    if (!liveAgain(alive)) return;
    comeUpTimer_.reset();
    // Nothing to do if the runtime is gone, was replaced by another, or has connected in the
    // meantime.
    if (!runtime_ || !(*runtime_ == handle) || runtimeUp_) return;
    log_("[CorporateController] the corporate-only runtime did not come up within 20 s");
    lastRuntimeFailure_ = bridge::CorpFailure{bridge::CorpFailure::NoRuntime{}};
    runtimeEnded(handle);
  });
}

void CorporateController::onRuntimeEvent(const tunnels::ZaviraSession& handle, const bridge::ZaviraEvent& event) {
  if (!runtime_ || !(*runtime_ == handle)) return;  // an old runtime's event
  if (const auto* state = std::get_if<bridge::ZaviraEvent::StateChanged>(&event.value)) {
    if (state->field0 == bridge::ZaviraState::connected) {
      // A repeated connected report changes nothing.
      if (runtimeUp_) return;
      runtimeUp_ = true;
      if (comeUpTimer_) clock_->cancel(*std::exchange(comeUpTimer_, std::nullopt));
      if (cameUp_) cameUp_->set_value(true);
    } else if (state->field0 == bridge::ZaviraState::disconnected) {
      runtimeEnded(handle);
    }
  } else if (const auto* tick = std::get_if<bridge::ZaviraEvent::StatsTick>(&event.value)) {
    // Ticks before the connect or without a connection list are skipped. The flag records that the
    // shared list now holds this runtime's data and must be cleared with it.
    if (!runtimeUp_ || !tick->field0.connections) return;
    runtimeFedConnections_ = true;
    controller_.connections()->merge(tick->field0.connections->connections, clock_->now());
  } else if (const auto* error = std::get_if<bridge::ZaviraEvent::Error>(&event.value)) {
    const QString text = diagnostics::redactUrls(QString::fromStdString(error->field0));
    log_("[CorporateController] the corporate-only runtime failed: " + text.toStdString());
    // Set before `runtimeEnded`, which wakes the waiting callers with false; they then find the
    // reason here. An error after the connect is only logged.
    if (!runtimeUp_) lastRuntimeFailure_ = bridge::CorpFailure{bridge::CorpFailure::Protocol{text.toStdString()}};
    runtimeEnded(handle);
  }
}

// Runs once per runtime: `detachRuntime` empties `runtime_`, so a disconnected event following an
// error no longer matches the handle.
void CorporateController::runtimeEnded(const tunnels::ZaviraSession& handle) {
  if (!runtime_ || !(*runtime_ == handle)) return;
  // Read before detaching, which clears it. Only a runtime that had been up is brought back from
  // here; one that never connected is left to those waiting for it.
  const bool wasUp = runtimeUp_;
  auto events = detachRuntime();
  // The stop is queued before the restore, so that `awaitRuntime` finds it pending and does not
  // start a new engine beside the old one.
  scheduleRuntimeStop(handle, std::move(events));
  bool waiting = false;
  for (const auto& id : wantedOn_)
    if (!switchingOn_.contains(id)) waiting = true;
  if (wasUp && waiting && !handoverPending_ && controller_.idle()) restoreRuntime();
}

bridge::Future<void> CorporateController::restoreRuntime() {
  // While everything is being switched off, a runtime that ends must not be started again.
  if (switchAllOffDepth_ > 0) co_return;
  QPointer<CorporateController> self(this);
  lastRuntimeFailure_.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (co_await awaitRuntime()) co_return;
    if (!self) co_return;
    // No second attempt, and no failed state, when nothing wants the runtime any more or the main
    // tunnel is taking over.
    if (!hasCorporateWork() || handoverPending_ || !controller_.idle()) co_return;
  }
  const bridge::CorpFailure failure = runtimeFailure();
  // Connections still being switched on are left to their own switch-on: with a and b wanted and b
  // switching on, only a becomes Failed.
  for (const auto& id : wantedOn_)
    if (!switchingOn_.contains(id)) localStates_[id] = bridge::CorpState{bridge::CorpState::Failed{failure}};
  notifyIfLive();
}

// Forgets the runtime at once but hands its event subscription to the caller, to be cancelled
// after the stop. Events until then fail the handle check and do nothing.
std::optional<bridge::Subscription> CorporateController::detachRuntime() {
  runtime_.reset();
  runtimeUp_ = false;
  // The list is shared with the main tunnel, so it is cleared only if this runtime filled it.
  if (runtimeFedConnections_) {
    runtimeFedConnections_ = false;
    controller_.connections()->reset();
  }
  if (comeUpTimer_) clock_->cancel(*std::exchange(comeUpTimer_, std::nullopt));
  if (cameUp_) cameUp_->set_value(false);  // nothing once it completed
  cameUp_.reset();
  cameUpFuture_.reset();
  return std::exchange(runtimeEvents_, std::nullopt);
}

// Chains the stop behind the one before it and makes it the pending one, so waiting for the last
// stop also waits for those before it.
bridge::Future<void> CorporateController::scheduleRuntimeStop(tunnels::ZaviraSession handle,
                                                              std::optional<bridge::Subscription> events) {
  std::optional<bridge::Future<void>> earlier = pendingStop_;
  const std::uint64_t generation = ++stopGeneration_;
  // The lambda captures nothing on purpose: its closure is gone when this function returns, while
  // a coroutine's parameters live on in its own frame.
  auto chained = [](QPointer<CorporateController> self, std::optional<bridge::Future<void>> earlier,
                    tunnels::ZaviraSession handle, std::optional<bridge::Subscription> events) -> bridge::Future<void> {
    co_await ended(std::move(earlier));
    if (self) {
      co_await self->stopRuntime(std::move(handle), std::move(events));
    } else if (events) {
      events->cancel();
    }
  };
  auto stop = chained(QPointer<CorporateController>(this), std::move(earlier), std::move(handle), std::move(events));
  // Stored before the callback is attached, so a stop that has already ended is still cleared by
  // it.
  pendingStop_ = stop;
  std::weak_ptr<bool> alive = alive_;
  stop.then([this, alive, generation](const bridge::Future<void>&) {
    // Only the newest stop may clear the member. With stops 1 and 2 queued, the end of 1 finds
    // generation 2 and leaves `pendingStop_` in place for 2.
    if (!liveAgain(alive) || stopGeneration_ != generation) return;
    pendingStop_.reset();
    notifyIfLive();
  });
  return stop;
}

bridge::Future<void> CorporateController::stopRuntime(tunnels::ZaviraSession handle,
                                                      std::optional<bridge::Subscription> events) {
  // Copied because the controller may be destroyed during the wait; after it, no member is
  // touched.
  const shell::LogSink log = log_;
  std::exception_ptr failure;
  bool confirmed = true;
  try {
    const tunnels::TimerFactory timers = tunnels::clockTimers(clock_);
    auto stopping = tunnels::settledWithin(timers, handle.disconnect(), limits_.runtimeStop);
    // False when the limit passed first. That and an error are logged but not thrown, so the next
    // stop in the chain can go on.
    confirmed = co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!confirmed) log("[CorporateController] the core did not confirm the corporate-only runtime stopped within 15 s");
  if (failure)
    log("[CorporateController] stopping the corporate-only runtime failed: " +
        diagnostics::errorLogText(failure).toStdString());
  if (events) events->cancel();
}

// A pending start is waited for first, since it would otherwise produce a running engine after the
// stop. Then the runtime is stopped, and stops queued by others are waited for.
bridge::Future<void> CorporateController::settle() {
  QPointer<CorporateController> self(this);
  if (pendingStart_) {
    co_await ended(pendingStart_);
    if (!self) co_return;
  }
  if (runtime_) {
    const tunnels::ZaviraSession handle = *runtime_;
    auto events = detachRuntime();
    co_await scheduleRuntimeStop(handle, std::move(events));
    if (!self) co_return;
  }
  std::optional<std::uint64_t> waited;
  // A stop queued during the wait raises the generation and is waited for too. The comparison ends
  // the loop when the same stop is still stored although it has ended, its callback not having
  // cleared it yet.
  while (pendingStop_ && waited != stopGeneration_) {
    waited = stopGeneration_;
    auto stopping = *pendingStop_;
    co_await stopping;
    if (!self) co_return;
  }
}

bridge::Future<void> CorporateController::stopRuntimeWhenIdle() {
  // One connection switched off must not take the runtime from others, nor from group loads under
  // way.
  if (!hasCorporateWork() && groupLoads_ == 0) co_await settle();
}

bridge::Future<void> CorporateController::beforeMainConnect() {
  // Set before the wait, so that the runtime ending now is not restored and no new one is started
  // until the main connect has shown its phase.
  handoverPending_ = true;
  co_await settle();
}

void CorporateController::onControllerChanged() {
  const bool idleNow = controller_.idle();
  // Only the change to idle counts; later signals while still idle do not ask for another restore.
  const bool becameIdle = idleNow && !mainZaviraIdle_;
  mainZaviraIdle_ = idleNow;
  const auto& phase = controller_.phase();
  if (std::holds_alternative<tunnels::PhaseConnecting>(phase) ||
      std::holds_alternative<tunnels::PhaseConnected>(phase) || std::holds_alternative<tunnels::PhaseFailed>(phase))
    handoverPending_ = false;
  // Comes after the flag is cleared, so a failed main connect that leaves the controller idle
  // brings the runtime back.
  if (becameIdle && !handoverPending_ && hasCorporateWork()) restoreRuntime();
}

// ---- switch-off ----

bridge::Future<void> CorporateController::switchOff(std::string id) {
  // Removed first, so that nothing below or beside this call counts the connection as wanted.
  wantedOn_.erase(id);
  if (switchingOn_.contains(id)) {
    notifyIfLive();  // the switch-on under way sees it and ends
    co_return;
  }
  countSessionEnd(id, "switched_off");
  // Shown as off before the core has answered; a core error is only logged and does not turn the
  // state back.
  localStates_[id] = offState();
  notifyIfLive();
  QPointer<CorporateController> self(this);
  co_await disconnectInCore(id);
  if (!self) co_return;
  co_await stopRuntimeWhenIdle();
}

bridge::Future<void> CorporateController::disconnectInCore(std::string id) {
  QPointer<CorporateController> self(this);
  std::exception_ptr failure;
  // The error stays here, so `switchOff` goes on to stop the runtime even if the core refused.
  try {
    co_await controller_.starter().api().corpDisconnect(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && failure)
    log_("[CorporateController] switching " + id + " off failed: " + diagnostics::errorLogText(failure).toStdString());
}

bridge::Future<void> CorporateController::switchAllOff() {
  QPointer<CorporateController> self(this);
  // A counter, not a flag, because calls may overlap: restoring stays blocked until the last one
  // is done.
  ++switchAllOffDepth_;
  // Copied because `switchOff` erases from `wantedOn_`. Those only switching on are added once:
  // wanted a and b with b and c switching on gives a, b, c.
  std::vector<std::string> ids(wantedOn_.begin(), wantedOn_.end());
  for (const auto& id : switchingOn_)
    if (!wantedOn_.contains(id)) ids.push_back(id);
  std::exception_ptr failure;
  try {
    for (const auto& id : ids) {
      co_await switchOff(id);
      if (!self) co_return;
    }
    // Stops the runtime whatever else still uses it, unlike the idle check inside `switchOff`.
    co_await settle();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  --switchAllOffDepth_;
  // Thrown on only after the counter is lowered; otherwise one error would block restoring for
  // good.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vexo::app::corporate
