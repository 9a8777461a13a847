#include "app/corporate/corporate_controller.hpp"

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"

#include <QPointer>

namespace vexo::app::corporate {

bridge::Future<std::vector<bridge::CorpProfile>> NoCorporateConnections::readSorted() {
  bridge::Promise<std::vector<bridge::CorpProfile>> none;
  none.set_value();
  return none.future();
}

CorporateController::CorporateController(ActiveZaviraController& controller, AppStateModel& appState,
                                         std::shared_ptr<DnsContextHooks> dnsHooks,
                                         std::unique_ptr<CorporateConnectionsFile> file)
    : controller_(controller),
      appState_(appState),
      dnsHooks_(std::move(dnsHooks)),
      file_(std::move(file)),
      mainTunnelIdle_(controller.idle()),
      offered_(appState.corporateConnectionsAvailable()),
      profileSource_(std::make_shared<NoCorporateConnections>()) {
  QObject::connect(&controller_, &ActiveZaviraController::changed, this, [this] { onControllerChanged(); });
  QObject::connect(&appState_, &AppStateModel::changed, this, [this] { onAppStateChanged(); });
  // Corporate work in progress settles before the main tunnel connects.
  // The hook may outlive this controller (the tunnel's controller is made
  // first and released last): then there is nothing to wait for.
  controller_.beforeConnectHook = [self = QPointer<CorporateController>(this)] {
    return self ? self->beforeMainConnect() : shell::settledFuture();
  };
}

void CorporateController::setProfileSource(std::shared_ptr<CorporateProfileSource> source) {
  profileSource_ = source ? std::move(source) : std::make_shared<NoCorporateConnections>();
}

bool CorporateController::subscribeEvents(bridge::Stream<bridge::CorpEvent> events) {
  if (eventSubscription_ || disposed_) return false;
  QPointer<CorporateController> self(this);
  eventSubscription_ = events.listen(
      [self](const bridge::CorpEvent& event) {
        if (self) self->onCorpEvent(event);
      },
      [self](std::exception_ptr error) {
        if (!self || !error) return;
        self->log_("[CorporateController] corporate events failed: " + shell::errorText(error));
      });
  return true;
}

void CorporateController::onCorpEvent(const bridge::CorpEvent& event) {
  if (disposed_) return;
  states_[event.id] = event.state;
  notifyIfLive();
}

bridge::Future<void> CorporateController::beforeMainConnect() {
  mainConnectPending_ = true;
  QPointer<CorporateController> self(this);
  if (pendingRuntimeStart_) {
    auto start = *pendingRuntimeStart_;
    co_await start;
    if (!self) co_return;
  }
  if (pendingSave_) {
    auto save = *pendingSave_;
    co_await save;
    if (!self) co_return;
  }
  // An operation queued while we waited extends the chain: wait again.
  for (;;) {
    auto tail = operationsTail_;
    co_await tail;
    if (!self) co_return;
    if (operationsTail_.ready()) break;
  }
}

void CorporateController::dispose() {
  disposed_ = true;
  if (eventSubscription_) eventSubscription_->cancel();
}

void CorporateController::onControllerChanged() {
  const auto& phase = controller_.phase();
  const bool idle = controller_.idle();
  // The main connect got going, or the phase fell back to idle without it:
  // either way it is no longer pending.
  if (std::holds_alternative<tunnels::PhaseConnecting>(phase) || std::holds_alternative<tunnels::PhaseConnected>(phase) ||
      (idle && !mainTunnelIdle_))
    mainConnectPending_ = false;
  if (idle == mainTunnelIdle_) return;
  mainTunnelIdle_ = idle;
  emit changed();
}

void CorporateController::onAppStateChanged() { refreshAvailability(); }

void CorporateController::refreshAvailability() {
  const bool offered = appState_.corporateConnectionsAvailable();
  if (offered == offered_) return;
  offered_ = offered;
  notifyIfLive();
}

bridge::Future<void> CorporateController::switchAllOff() {
  QPointer<CorporateController> self(this);
  std::vector<std::string> live;
  for (const auto& [id, state] : states_)
    if (!std::holds_alternative<bridge::CorpState::Off>(state.value)) live.push_back(id);
  for (const std::string& id : live) {
    if (!self) co_return;
    if (!self->switchOffCall_) break;
    std::exception_ptr failure;
    try {
      auto switching = self->switchOffCall_(id);
      co_await switching;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && self) self->log_("[CorporateController] switching " + id + " off failed: " + shell::errorText(failure));
  }
  if (!self) co_return;
  if (self->pendingSave_) {
    auto save = *self->pendingSave_;
    co_await save;
    if (!self) co_return;
  }
  auto tail = self->operationsTail_;
  co_await tail;
}

bridge::Future<void> CorporateController::setExperimentEnabled(bool flag) {
  QPointer<CorporateController> self(this);
  AppStateModel* appState = &appState_;
  if (!flag) {
    auto switching = switchAllOff();
    co_await switching;
    if (!self) co_return;
  }
  auto storing = appState->setExperimentCorporateConnections(flag);
  co_await storing;
  if (self) self->refreshAvailability();
}

bridge::Future<void> switchCorporateConnections(CorporateController* controller, AppStateModel& appState, bool flag) {
  if (controller) return controller->setExperimentEnabled(flag);
  return appState.setExperimentCorporateConnections(flag);
}

}  // namespace vexo::app::corporate
