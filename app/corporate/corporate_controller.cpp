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

void CorporateController::onAppStateChanged() {
  const bool offered = appState_.corporateConnectionsAvailable();
  if (offered == offered_) return;
  offered_ = offered;
  emit changed();
}

}  // namespace vexo::app::corporate
