#pragma once
// What the two recoveries read of the tunnel controller and ask of it and
// of the subscriptions. Start-up binds it to the ActiveZaviraController and
// the SubscriptionsModel (controllerRecoveryHost); tests script it. Every
// member may be missing: a missing reader answers none, a missing action
// does nothing.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::imports {
class SubscriptionsModel;
}
namespace vexo::app::tunnels {
class ActiveZaviraController;
}

namespace vexo::app::diagnostics {

using tunnels::ZaviraEntry;

struct RecoveryHost {
  // The entry of the controller's connected phase; none in any other phase.
  std::function<std::optional<ZaviraEntry>()> connectedEntry;
  // The answering flag: true once traffic passes, false after the tunnel
  // stopped answering, none before a verdict.
  std::function<std::optional<bool>()> tunnelAnswers;
  // Calls the function after every change of the controller until the
  // returned function is called.
  std::function<std::function<void()>(std::function<void()>)> listenController;
  // The configuration the running tunnel was started with; none without a
  // tunnel handle.
  std::function<std::optional<std::string>()> runningConfig;
  // ActiveZaviraController.reachVerdict / directAnswers.
  std::function<bridge::Future<std::optional<bridge::ReachVerdictKind>>()> reachVerdict;
  std::function<bridge::Future<std::optional<bool>>()> directAnswers;
  // A connect made by a recovery (system-started, keeping the server's
  // recovery counts); preferAutomaticEntry lets the controller pick the
  // subscription's automatic entry instead.
  std::function<bridge::Future<void>(const ZaviraEntry& entry, bool preferAutomaticEntry)> reconnect;
  // SubscriptionsModel.refresh: true when fetched and applied; fails when
  // the refresh threw.
  std::function<bridge::Future<bool>(const std::string& subscriptionId, const std::optional<std::string>& keepZaviraId,
                                     bool pastZavira)>
      refreshSubscription;
};

using shell::readyFuture;

// The host over the running controller, the subscriptions model (none: no
// refresh answers) and the app state the reconnects use.
RecoveryHost controllerRecoveryHost(tunnels::ActiveZaviraController& controller,
                                    imports::SubscriptionsModel* subscriptions, shell::AppStateModel& appState);

}  // namespace vexo::app::diagnostics
