/*
 * Fills the provider tree with a factory for direct-DNS watchers, a balancer members model and a
 * connection test model. The factory keeps a raw pointer to the start-up context and reads the
 * network kinds, the starter and the lifecycle from it at each create, so the context has to
 * outlive the factory's use. All watchers share one fan-out, which is hooked to the connectivity
 * source once, by the first create that finds a source.
 */
#include "app/root/startup_steps_on_demand.hpp"

#include <QObject>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/shell/app_lifecycle.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/balancer_members_model.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"
#include "app/tunnels/control/startup_side_tasks.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::shell::startup_on_demand {

namespace startup_on_demand_detail {

// The connectivity source takes listeners for good; this one listener hands
// every change to the watchers alive at the time.
struct ConnectivityFanOut {
  // Ordered by key, so listeners are told in the order they were added.
  std::map<int, std::function<void()>> listeners;
  int next = 0;
  bool attached = false;

  // The caller passes the pointer that owns this object, and the returned remover holds it weakly:
  // it may run after the fan-out is gone, and a second run erases nothing. Keys are not reused:
  // after adding 0 and 1 and removing 0, the next listener gets 2, so an old remover cannot take
  // out a newer listener.
  std::function<void()> add(const std::shared_ptr<ConnectivityFanOut>& self, std::function<void()> fn) {
    const int key = next++;
    listeners.emplace(key, std::move(fn));
    std::weak_ptr<ConnectivityFanOut> weak = self;
    return [weak, key] {
      if (const auto held = weak.lock()) held->listeners.erase(key);
    };
  }
  void notify() {
    // A copy: a watcher may go while it is told.
    std::vector<std::function<void()>> now;
    for (const auto& [key, fn] : listeners) now.push_back(fn);
    // A listener added during this round is first told at the next change.
    for (const auto& fn : now) fn();
  }
};

}  // namespace startup_on_demand_detail

namespace sodd = startup_on_demand_detail;

void provideOnDemandModels(StartupContext& c) {
  if (!c.api) return;
  StartupContext* context = &c;
  auto fanOut = std::make_shared<sodd::ConnectivityFanOut>();
  auto factory = std::make_shared<tunnels::DirectDnsStatusFactory>();
  factory->create = [context, fanOut](QObject* parent) {
    StartupContext& ctx = *context;
    // Without a source yet the flag stays false, and a later create tries again.
    if (!fanOut->attached && ctx.network_kinds && ctx.network_kinds->listen) {
      fanOut->attached = true;
      std::weak_ptr<sodd::ConnectivityFanOut> weak = fanOut;
      // Each change counts, whatever it says.
      ctx.network_kinds->listen([weak](std::vector<tunnels::NetworkKind>) {
        if (const auto held = weak.lock()) held->notify();
      });
    }
    tunnels::DirectDnsStatusWatcher::Calls calls;
    // Held weakly, so an open watcher does not keep the starter alive; once it is gone, the report
    // counts as done and an awaiting caller goes on.
    std::weak_ptr<tunnels::ZaviraStarter> starter = ctx.starter;
    calls.reportDnsContext = [starter]() -> bridge::Future<void> {
      if (const auto held = starter.lock()) return held->reportDnsContext();
      return settledFuture();
    };
    const bridge::CoreApi* api = ctx.api;
    calls.readStatus = [api] { return api->directDnsStatus(); };
    // This strong reference keeps the fan-out alive with the watcher's calls; the source's own
    // listener holds it only weakly.
    calls.listenConnectivity = [fanOut](std::function<void()> fn) { return fanOut->add(fanOut, std::move(fn)); };
    QPointer<AppLifecycle> lifecycle = ctx.lifecycle.get();
    calls.listenResume = [lifecycle](std::function<void()> fn) -> std::function<void()> {
      // The caller gets a remover it can call even when there was nothing to listen to.
      if (!lifecycle) return [] {};
      // The lifecycle is sender and context object at once, so the connection ends with it.
      const QMetaObject::Connection connection = QObject::connect(lifecycle.data(), &AppLifecycle::resumed,
                                                                  lifecycle.data(), std::move(fn));
      return [connection] { QObject::disconnect(connection); };
    };
    return new tunnels::DirectDnsStatusWatcher(std::move(calls), uiLogSink(), common::systemClock(), parent);
  };
  c.providers.provide(std::move(factory));

  // The balancer members of standalone engine tunnels, with their tests.
  if (c.store) {
    c.providers.provide(std::make_shared<tunnels::BalancerMembersModel>(
        tunnels::BalancerMembersModel::storedContent(*c.store), tunnels::BalancerMembersModel::coreMembers(*c.api),
        tunnels::BalancerMembersModel::coreDelayStream(*c.api)));
  }
  // The connection test of the tunnel page: not running, no result.
  c.providers.provide(std::make_shared<tunnels::ConnectionTestModel>());
}

}  // namespace vexo::app::shell::startup_on_demand
