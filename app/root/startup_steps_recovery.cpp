/*
 * Builds the server recovery and ties it to the tunnel controller. Trouble reported by the
 * controller passes through its hook to one of two recoveries, chosen by the kind of entry, and
 * each connect is noted in the core. The context owns the recoveries, while hooks and screen
 * callbacks hold them weakly and turn into no-ops once they are gone. The controller, the store
 * and the app state have to exist before the step runs, or it stops after providing the statuses.
 */
#include "app/root/startup_steps_recovery.hpp"

#include <memory>
#include <string>
#include <utility>

#include <QString>

#include "app/bridge/core_api.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/diagnostics/recovery/server_recovery.hpp"
#include "app/diagnostics/recovery/recovery_host.hpp"
#include "app/diagnostics/recovery/server_change_reconnector.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell::startup_recovery {

namespace {

using diagnostics::ServerRecovery;
using diagnostics::ServerChangeReconnector;

// The recovery card's reach of the recovery of automatic entries.
tunnels::ServerRecoveryHooks flowHooks(std::weak_ptr<ServerRecovery> flow) {
  tunnels::ServerRecoveryHooks hooks;
  hooks.run = [flow](const tunnels::ZaviraEntry& entry, bool byUser) {
    const auto held = flow.lock();
    // With the recovery gone the caller still gets a finished future to await; likewise the next
    // hook answers false and the last one does nothing.
    return held ? held->run(entry, byUser) : settledFuture();
  };
  hooks.exhausted = [flow](const std::string& id) {
    const auto held = flow.lock();
    return held && held->stateOf(id) == diagnostics::AutoNoLiveState::exhausted;
  };
  hooks.setIdle = [flow](const std::string& id) {
    if (const auto held = flow.lock()) held->setState(id, diagnostics::AutoNoLiveState::idle);
  };
  return hooks;
}

// The connect hook: every connect tells the core whether it was a
// recovery's (which keeps the server's recovery counts).
void installConnectHook(tunnels::ActiveZaviraController& controller, const bridge::CoreApi& api) {
  // Taken out before the hook is replaced, so an earlier hook is chained and not lost. Running the
  // step twice would chain this hook onto itself and note each connect twice.
  auto previous = std::move(controller.connectRequestHook);
  // The core is captured by reference, so it has to outlive the controller's use of this hook.
  controller.connectRequestHook = [previous = std::move(previous), &api](const std::string& id, bool isRecovery) {
    if (previous) previous(id, isRecovery);
    // A failure to take the note is logged and goes no further, so it cannot stop the connect that
    // is under way.
    try {
      api.recoveryNoteStart(id, isRecovery);
    } catch (...) {
      uiLog(QStringLiteral("[ServerRecovery] the core did not take the start of a connect: ") +
            diagnostics::errorLogText(std::current_exception()));
    }
  };
}

// The server-trouble hook: an automatic entry goes to the recovery of
// automatic entries; any other entry, unless the network itself is down, to
// the server-change reconnector (which leaves what it does not handle alone).
void installServerTroubleHook(tunnels::ActiveZaviraController& controller,
                              std::weak_ptr<ServerChangeReconnector> recovery, std::weak_ptr<ServerRecovery> flow) {
  auto previous = std::move(controller.troubleHook);
  controller.troubleHook = [previous = std::move(previous), recovery, flow](const tunnels::ZaviraEntry& entry,
                                                                            tunnels::ZaviraTrouble reason) {
    if (previous) previous(entry, reason);
    // Checked before the network test, so an automatic entry reaches its recovery even with
    // noInternet. The return stands outside the lock check: without that recovery the entry is
    // dropped and not handed to the reconnector.
    if (tunnels::isAutoEntry(entry)) {
      if (const auto held = flow.lock()) held->onNoLive(tunnels::entryId(entry));
      return;
    }
    if (reason == tunnels::ZaviraTrouble::noInternet) return;
    if (const auto held = recovery.lock()) held->recover(entry, false);
  };
}

}  // namespace

bridge::Future<void> serverRecoveryStep(StartupContext& c) {
  // Provided before the check below, so screens find the status map even when no recovery can be
  // built; it then has no retry action.
  c.recovery_states = std::make_shared<diagnostics::RecoveryStatusMap>();
  c.providers.provide(c.recovery_states);
  if (!c.api || !c.controller || !c.store || !c.app_state) co_return;

  // The subscriptions go in as a pointer that may be null, as the check above does not cover them.
  const diagnostics::RecoveryHost host = diagnostics::controllerRecoveryHost(*c.controller, c.subscriptions.get(),
                                                                             *c.app_state);
  c.server_change_reconnector = std::make_shared<ServerChangeReconnector>(host, *c.store, *c.recovery_states,
                                                                          *c.app_state, *c.api);
  std::weak_ptr<ServerChangeReconnector> recovery = c.server_change_reconnector;
  // Weak, so the status map, which the provider tree also holds, does not keep the reconnector
  // alive.
  c.recovery_states->setRetryAction([recovery](const std::string& serverId) {
    if (const auto held = recovery.lock()) held->retryServerRecovery(serverId);
  });

  // Without the auto group or the tunnel list no recovery of automatic entries is built here, and
  // plain servers still get theirs.
  if (c.auto_group && c.tunnel_list) {
    c.server_recovery = std::make_shared<ServerRecovery>(host, *c.app_state, *c.auto_group, *c.tunnel_list, *c.store,
                                                         *c.api);
    c.providers.provide(c.server_recovery);
    std::weak_ptr<ServerRecovery> flow = c.server_recovery;
    c.auto_group->setNoLiveHandler([flow](const std::string& key) {
      if (const auto held = flow.lock()) held->onNoLive(key);
    });
    c.providers.provide(std::make_shared<tunnels::ServerRecoveryHooks>(flowHooks(flow)));
  }

  installConnectHook(*c.controller, *c.api);
  // Comes after the recovery is built, since the weak pointer is taken from the context's pointer
  // at this moment. If that is null, trouble of automatic entries ends in the hook without action.
  installServerTroubleHook(*c.controller, recovery, c.server_recovery);
  co_return;
}

}  // namespace vexo::app::shell::startup_recovery
