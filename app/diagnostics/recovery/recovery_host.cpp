#include "app/diagnostics/recovery/recovery_host.hpp"

#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>
#include <variant>

#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::diagnostics {

RecoveryHost controllerRecoveryHost(tunnels::ActiveZaviraController& controller,
                                    imports::SubscriptionsModel* subscriptions, shell::AppStateModel& appState) {
  QPointer<tunnels::ActiveZaviraController> c(&controller);
  QPointer<imports::SubscriptionsModel> subs(subscriptions);
  QPointer<shell::AppStateModel> app(&appState);
  RecoveryHost h;
  h.connectedEntry = [c]() -> std::optional<ZaviraEntry> {
    if (!c) return std::nullopt;
    const auto* connected = std::get_if<tunnels::PhaseConnected>(&c->phase());
    if (connected == nullptr) return std::nullopt;
    return connected->entry;
  };
  h.tunnelAnswers = [c]() -> std::optional<bool> { return c ? c->healthy() : std::nullopt; };
  h.listenController = [c](std::function<void()> fn) -> std::function<void()> {
    if (!c) return [] {};
    auto connection = std::make_shared<QMetaObject::Connection>(
        QObject::connect(c.data(), &tunnels::ActiveZaviraController::changed, c.data(), std::move(fn)));
    return [connection] { QObject::disconnect(*connection); };
  };
  h.runningConfig = [c]() -> std::optional<std::string> {
    if (!c || !c->session()) return std::nullopt;
    return c->runningContent();
  };
  h.reachVerdict = [c] { return c ? c->reachVerdict() : readyFuture(std::optional<bridge::ReachVerdictKind>()); };
  h.directAnswers = [c] { return c ? c->directAnswers() : readyFuture(std::optional<bool>()); };
  h.reconnect = [c, app](const ZaviraEntry& entry, bool preferAutomaticEntry) {
    if (!c) return shell::settledFuture();
    return c->connect(entry, app.data(), /*automatic=*/true, /*isRecovery=*/true, preferAutomaticEntry);
  };
  h.refreshSubscription = [subs](const std::string& subscriptionId, const std::optional<std::string>& keepZaviraId,
                                 bool pastZavira) {
    if (!subs) return readyFuture(false);
    return subs->refresh(subscriptionId, keepZaviraId, pastZavira);
  };
  return h;
}

}  // namespace vexo::app::diagnostics
