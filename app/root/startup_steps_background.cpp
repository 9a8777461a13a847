/*
 * Fills the shared start-up context with the long-running helpers and, after the first frame, sets
 * them going. The early steps only build the reconnector and the connectivity watch;
 * startBackgroundServices starts them, launches the corporate connections and leaves the exit step
 * with the bridge. Callbacks keep a plain pointer to the context and look up its members when they
 * fire, so the context must outlive them, while a member set after the callback was made is still
 * seen. Missing members are skipped, which lets a partly filled context pass through.
 */
#include "app/root/startup_steps_background.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/core_bridge.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/report/problem_report.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/live_views.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_telemetry.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/connectivity_watch.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"
#include "app/tunnels/control/startup_side_tasks.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::shell::startup_background {

namespace {

void logLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

// The first caller without a clock puts the system clock into the context, so later callers share
// that one; a clock set beforehand, such as a test's manual one, is kept.
std::shared_ptr<common::Clock> clockOf(StartupContext& c) {
  if (!c.background_clock) c.background_clock = common::systemClock();
  return c.background_clock;
}

tunnels::NetworkKindsSource kindsOf(const StartupContext& c) {
  return c.network_kinds ? *c.network_kinds : tunnels::NetworkKindsSource{};
}

// Without an app state this returns an already settled future, so callers can chain on the result
// without a check of their own.
bridge::Future<void> storeCountry(StartupContext& c) {
  if (!c.app_state) return settledFuture();
  return tunnels::storeDeviceCountry(
      *c.app_state, [] { return tunnels::systemRegionCode(); }, logLine);
}

}  // namespace

// Builds but does not start. Without a controller or an app state c.reconnector stays null, and
// startBackgroundServices then passes over it.
bridge::Future<void> reconnectorStep(StartupContext& c) {
  if (!c.controller || !c.app_state) co_return;
  StartupContext* context = &c;
  // The reconnector reports (connected, ms) while countReconnect takes (ms, connected); the second
  // callback swaps them. A bool and an integer convert into each other silently, so a mix-up here
  // would still compile.
  c.reconnector = std::make_shared<tunnels::NetworkChangeReconnector>(
      tunnels::bindReconnectorController(*c.controller), *c.app_state, kindsOf(c),
      [context](const std::string& from, const std::string& to) { countNetworkChange(*context, from, to); },
      [context](bool connected, std::int64_t ms) { countReconnect(*context, ms, connected); }, clockOf(c), logLine);
  co_return;
}

bridge::Future<void> connectivityWatchStep(StartupContext& c) {
  StartupContext* context = &c;
  // Every change sends the problem reports queued while the network was down.
  c.connectivity_watch = std::make_shared<tunnels::ConnectivityWatch>(
      kindsOf(c), [context](const std::vector<tunnels::NetworkKind>&) -> bridge::Future<void> {
        // Looked up at each change, not when the watch is built, so uploads created by a later
        // step are still told.
        if (context->problem_report_uploads) context->problem_report_uploads->networkChanged();
        return settledFuture();
      });
  co_return;
}

bridge::Future<void> liveViewRegistryStep(StartupContext& c) {
  // A lifecycle already in the context is kept, and the platform's state is then not read at all.
  if (!c.lifecycle) {
    // The cast gives null when the process runs a plain QCoreApplication; with no windows to ask,
    // the app counts as active.
    const Qt::ApplicationState state = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                           ? QGuiApplication::applicationState()
                                           : Qt::ApplicationActive;
    // Qt reports inactive until the window has the focus: that is still a
    // visible app, and its first focus is no return to the foreground.
    c.lifecycle = std::make_shared<AppLifecycle>(state == Qt::ApplicationInactive ? Qt::ApplicationActive : state);
  }
  c.providers.provide(c.lifecycle);
  // The registry starts from the lifecycle's present visibility; later changes reach it only
  // through the handler that lifecycleListenerStep connects.
  c.live_views = std::make_shared<LiveViewRegistry>(c.lifecycle->visible());
  c.providers.provide(c.live_views);
  co_return;
}

bridge::Future<void> lifecycleListenerStep(StartupContext& c) {
  if (!c.lifecycle) co_return;
  StartupContext* context = &c;
  AppLifecycle* lifecycle = c.lifecycle.get();
  // The lifecycle is both sender and receiver, so the connection ends with it. The three targets
  // are checked on every change, as each may be absent from the context.
  QObject::connect(lifecycle, &AppLifecycle::changed, lifecycle, [context](Qt::ApplicationState state) {
    if (state == Qt::ApplicationHidden) uiTestLogLine(QStringLiteral("lifecycle: hidden"));
    if (state == Qt::ApplicationActive) uiTestLogLine(QStringLiteral("lifecycle: resumed"));
    if (context->live_views) context->live_views->setAppVisible(AppLifecycle::isVisibleState(state));
    if (context->geo_trigger) context->geo_trigger->onLifecycle(state);
    if (context->subscription_scheduler) context->subscription_scheduler->onLifecycle(state);
  });
  // The device country is stored again on each return to the foreground, since the region can
  // change while the app is away. Nothing waits for the result.
  QObject::connect(lifecycle, &AppLifecycle::resumed, lifecycle,
                   [context] { storeCountry(*context).then([](const bridge::Future<void>&) {}); });
  // Called after both connections are made, so a state change that following the window brings
  // about reaches the handlers. Without a root view it gets null.
  lifecycle->follow(c.root_view ? c.root_view->window() : nullptr);
  co_return;
}

// Gathers the inputs for tunnels::corporateAutoConnect: who was restored, who connects by itself
// and which other VPNs are on. The context is used again after the first co_await, so it must live
// until the future settles.
bridge::Future<void> startCorporateAtLaunch(StartupContext& c) {
  auto corporate = c.providers.share<corporate::CorporateController>();
  if (!corporate || !c.app_state) co_return;
  std::vector<std::string> otherVpns;
  if (c.other_vpn_at_start) {
    try {
      auto probing = *c.other_vpn_at_start;
      otherVpns = co_await probing;
    } catch (...) {
      otherVpns.clear();  // the probe logged its failure; nothing is held back
    }
  }
  tunnels::CorporateAutoConnectInputs in;
  // Restored ids count only when there is both a verdict and a record; otherwise the list stays
  // empty and no connection is brought back for an update.
  if (c.update_resume.verdict != UpdateResumeVerdict::none && c.update_resume.record)
    in.updateResumeIds = c.update_resume.record->corporateIds;
  if (c.gpu_relaunch_marker) in.graphicsRelaunchIds = c.gpu_relaunch_marker->corporateIds;
  for (const auto& profile : corporate->connections()) in.profiles.push_back({profile.id, profile.autoConnect});
  in.corporateAvailable = c.app_state->corporateConnectionsAvailable();
  // True only if the resumed update also recorded a tunnel id; a record that holds nothing but
  // corporate ids leaves it false.
  in.resumeCarriesTunnel = c.update_resume.verdict != UpdateResumeVerdict::none && c.update_resume.record &&
                           c.update_resume.record->zaviraId.has_value();
  in.otherActiveVpns = [otherVpns] { return otherVpns; };
  // Held weakly, so the notice callback does not prolong the hold's life; if the hold is gone, the
  // names are dropped.
  std::weak_ptr<OtherVpnStartHold> hold = c.other_vpn_hold;
  in.otherVpnNotice = [hold](const std::vector<std::string>& names, const std::vector<std::string>& leftOff) {
    if (auto held = hold.lock()) held->hold(names, std::set<std::string>(leftOff.begin(), leftOff.end()));
  };
  std::weak_ptr<corporate::CorporateController> weak = corporate;
  // The auto-connect hands over a predicate on ids, which is applied here to the controller's
  // connections. If the controller has gone meanwhile, the step counts as done.
  in.autoConnect = [weak](std::function<bool(const std::string&)> chosen) -> bridge::Future<void> {
    const auto held = weak.lock();
    if (!held) return settledFuture();
    return held->switchOnWhere([chosen](const corporate::CorporateConnection& r) { return chosen(r.id); });
  };
  in.log = logLine;
  std::exception_ptr failure;
  try {
    auto connecting = tunnels::corporateAutoConnect(std::move(in));
    co_await connecting;
  } catch (...) {
    // The failure is logged and not rethrown: start-up goes on without these connections.
    failure = std::current_exception();
  }
  if (failure) logLine("corporate auto-connect: failed (" + errorTypeName(failure) + ")");
}

bridge::Future<void> stopForExit(StartupContext& c) {
  if (!c.controller) co_return;
  StartupContext* context = &c;
  // The controller runs the exit and gets the corporate switch-off as a callback. An empty
  // optional tells it there is no corporate controller, as opposed to a future that is still to be
  // awaited.
  auto stopping = c.controller->stopForExit([context]() -> std::optional<bridge::Future<void>> {
    auto corporate = context->providers.share<corporate::CorporateController>();
    if (!corporate) return std::nullopt;
    return corporate->switchAllOff();
  });
  try {
    co_await stopping;
  } catch (...) {
    // every step logged its own failure
  }
}

void startBackgroundServices(StartupContext& c) {
  // A second call (a second first frame) starts nothing.
  if (c.background_started) return;
  // Set before anything is started, so a call that comes in while the services are starting also
  // returns at once.
  c.background_started = true;
  // The empty continuation drops the outcome: nothing here waits for the country, and the services
  // below start without it.
  storeCountry(c).then([](const bridge::Future<void>&) {});
  if (c.reconnector) c.reconnector->start().then([](const bridge::Future<void>&) {});
  if (c.connectivity_watch) c.connectivity_watch->start();
  if (c.subscription_scheduler) c.subscription_scheduler->start();
  if (c.update_controller) (void)c.update_controller->start();
  startCorporateAtLaunch(c).then([](const bridge::Future<void>&) {});
  // The desktop program quits by ending the Qt loop; the connections go
  // down before the process does, and before the bridge stops delivering
  // the core's replies (the disconnect waits for one). The context keeps
  // the step, so none outlives the context it refers to.
  StartupContext* context = &c;
  c.quit_step = bridge::CoreBridge::instance().setQuitStep([context] { return stopForExit(*context); });
  uiLog(QStringLiteral("startup: background services started"));
}

}  // namespace vexo::app::shell::startup_background
