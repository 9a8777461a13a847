/*
 * Answers start-up questions about the running tunnel and the corporate connections and passes on
 * two commands, to the controller and to the core. The functions keep no state: each works from
 * the StartupContext it is given, and those that need the controller get it through controllerOf.
 * A missing model gives an empty result or a future that is already settled, so callers need no
 * check of their own.
 */
#include "app/root/startup_callbacks.hpp"

#include <variant>

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::shell {

namespace {

// The context's own controller wins over the one in the providers. The result can be null, and
// callers test for that.
std::shared_ptr<tunnels::ActiveZaviraController> controllerOf(const StartupContext& c) {
  return c.controller ? c.controller : c.providers.share<tunnels::ActiveZaviraController>();
}

}  // namespace

std::optional<std::uint16_t> localProxyPort(const tunnels::ActiveZaviraController* controller,
                                            const AppStateModel* appState) {
  if (!controller || !appState || !std::holds_alternative<tunnels::PhaseConnected>(controller->phase()))
    return std::nullopt;
  bool clash = false;
  // Without a running session the tunnel counts as not Clash, and the mixed port is still
  // returned.
  if (const auto session = controller->runningSession()) {
    try {
      clash = session->backendKind() == bridge::ZaviraBackendKind::clash;
    } catch (...) {
      clash = false;
    }
  }
  if (clash) return std::nullopt;
  const int port = appState->mixedProxyPort;
  // Checked before the narrowing cast, which would wrap: 70000 would turn into port 4464.
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> localProxyPort(const StartupContext& c) {
  // The temporary shared pointer lives until the call has returned, so the plain pointer stays
  // valid throughout.
  return localProxyPort(controllerOf(c).get(), c.app_state.get());
}

std::optional<std::string> zaviraToResume(const StartupContext& c) {
  const auto controller = controllerOf(c);
  if (!controller) return std::nullopt;
  // A reference into the controller, kept valid by the shared pointer held above.
  const auto& phase = controller->phase();
  if (!std::holds_alternative<tunnels::PhaseConnecting>(phase) &&
      !std::holds_alternative<tunnels::PhaseConnected>(phase))
    return std::nullopt;
  const auto entry = tunnels::phaseEntry(phase);
  if (!entry) return std::nullopt;
  return tunnels::entryId(*entry);
}

std::vector<std::string> corporateIdsToResume(const StartupContext& c) {
  const auto corporate = c.corporate ? c.corporate : c.providers.share<corporate::CorporateController>();
  if (!corporate || !c.app_state || !c.app_state->corporateConnectionsAvailable()) return {};
  std::vector<std::string> on;
  for (const auto& profile : corporate->connections())
    if (corporate->isSwitchedOn(profile.id)) on.push_back(profile.id);
  return on;
}

bridge::Future<void> disconnectKeepingLast(const StartupContext& c) {
  const auto controller = controllerOf(c);
  if (!controller) return settledFuture();
  return controller->disconnect(true);
}

bridge::Future<void> claimLinksChanged(const StartupContext& c, bool flag) {
  if (!c.api) return settledFuture();
  return c.api->setClashLinkHandler(flag);
}

}  // namespace vexo::app::shell
