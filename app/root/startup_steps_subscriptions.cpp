#include "app/root/startup_steps_subscriptions.hpp"

#include "app/tunnels/auto/auto_selection.hpp"

#include <memory>
#include <string_view>

#include "app/import/subscription.hpp"
#include "app/import/subscriptions_model.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/group_delay_test_action.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/store/refresh_plan.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell::startup_subscriptions {

namespace startup_subs_detail {

void logLine(const std::string& line) { uiLog(QString::fromStdString(line)); }

std::function<std::optional<std::string>()> activeIdOf(StartupContext& c) {
  std::weak_ptr<tunnels::ActiveZaviraController> controller = c.controller;
  return [controller]() -> std::optional<std::string> {
    const auto held = controller.lock();
    return held ? held->activeZaviraId() : std::nullopt;
  };
}

std::function<bool()> autoChoiceOf(StartupContext& c) {
  std::weak_ptr<AppStateModel> state = c.app_state;
  return [state] {
    const auto held = state.lock();
    return held && held->autoSelectOn();
  };
}

std::function<bridge::Future<void>()> listReloadOf(StartupContext& c) {
  std::weak_ptr<tunnels::ZaviraListModel> list = c.tunnel_list;
  return [list] {
    const auto held = list.lock();
    return held ? held->reload() : settledFuture();
  };
}

// The groups a subscription declares, read through the keeper's own file.
bridge::Future<std::vector<tunnels::DeclaredServerGroup>> declaredGroupsOf(
    std::shared_ptr<imports::SubscriptionsFile> file, std::string id) {
  auto reading = file->readById(id);
  const std::optional<imports::Subscription> record = co_await reading;
  std::vector<tunnels::DeclaredServerGroup> groups;
  if (!record) co_return groups;
  for (const auto& g : record->serverGroups) groups.push_back({g.id, g.name, g.memberItemKeys});
  co_return groups;
}

bridge::Future<std::vector<std::string>> keptGroupIdsOf(std::shared_ptr<imports::SubscriptionsFile> file,
                                                        std::string id) {
  auto reading = file->readById(id);
  const std::optional<imports::Subscription> record = co_await reading;
  std::vector<std::string> ids;
  if (!record) co_return ids;
  for (const auto& g : record->serverGroups) ids.push_back(g.id);
  for (const auto& k : record->knownGroupIds) ids.push_back(k);
  co_return ids;
}

}  // namespace startup_subs_detail

namespace ssd = startup_subs_detail;

std::string loadFailureLine(const std::exception_ptr& error) {
  std::string reason = errorTypeName(error);
  try {
    std::rethrow_exception(error);
  } catch (const imports::SubscriptionFormatError& e) {
    constexpr std::string_view kNotJson = "subscriptions.json is not JSON (at character ";
    const std::string_view what = e.what();
    if (what.starts_with(kNotJson)) {
      std::string_view offset = what.substr(kNotJson.size());
      offset = offset.substr(0, offset.find(')'));
      reason = "FormatException at character " + std::string(offset);
    }
  } catch (...) {
  }
  return "SubscriptionsModel: the subscriptions could not be read: " + reason;
}

bridge::Future<void> subscriptionsFileStep(StartupContext& c) {
  if (!c.secrets || !c.app_support) co_return;
  const std::filesystem::path file = *c.app_support / "subscriptions.json";
  c.subscriptions_file = std::make_shared<imports::SubscriptionsFile>([file] { return file; }, c.secrets);
  // The automatic entries only read a subscription's groups, through a file
  // of their own; every write goes through the model's.
  c.subscriptions_groups_file = std::make_shared<imports::SubscriptionsFile>([file] { return file; }, c.secrets);
}

bridge::Future<void> autoEntriesStep(StartupContext& c) {
  if (!c.api || !c.store || !c.subscriptions_groups_file) co_return;
  tunnels::AutoEntriesHost host;
  auto file = c.subscriptions_groups_file;
  host.declaredGroups = [file](const std::string& id) { return ssd::declaredGroupsOf(file, id); };
  host.keptGroupIds = [file](const std::string& id) { return ssd::keptGroupIdsOf(file, id); };
  host.activeZaviraId = ssd::activeIdOf(c);
  host.changed = ssd::listReloadOf(c);
  c.auto_entries = std::make_shared<tunnels::AutoEntries>(*c.store, *c.api, std::move(host));
  c.providers.provide(c.auto_entries);
}

bridge::Future<void> autoGroupStep(StartupContext& c) {
  if (!c.api || !c.store || !c.tunnel_list) co_return;
  std::weak_ptr<tunnels::ZaviraListModel> list = c.tunnel_list;
  c.auto_group = std::make_shared<tunnels::AutoGroupModel>(*c.api, *c.store, [list] {
    const auto held = list.lock();
    return held ? held->entries() : std::vector<tunnels::ZaviraEntry>{};
  });
  c.providers.provide(c.auto_group);
  c.member_delay_tester = std::make_shared<tunnels::MemberDelayTester>(
      tunnels::MemberDelayTester::throwAwayEngine(*c.api), tunnels::MemberDelayTester::storedContent(*c.store));
  c.providers.provide(c.member_delay_tester);
}

namespace {

bridge::Future<void> syncForMarks(std::weak_ptr<tunnels::AutoEntries> entries, std::string subscriptionId,
                                  std::optional<std::string> keepId, bool autoChoiceOn) {
  const auto held = entries.lock();
  if (!held) co_return;
  auto syncing = held->syncSubscription(std::move(subscriptionId), std::move(keepId), autoChoiceOn);
  co_await syncing;
}

}  // namespace

void routeAutoGroupEvents(StartupContext& c) {
  if (!c.controller || !c.auto_group) return;
  tunnels::ActiveZaviraController& controller = *c.controller;
  std::weak_ptr<tunnels::AutoGroupModel> group = c.auto_group;
  // The model first (it holds a group's events until its members are
  // read), then whatever else the event went to.
  auto others = std::move(controller.autoGroupEventHook);
  controller.autoGroupEventHook = [group, others = std::move(others)](const bridge::AutoGroupEvent& event) {
    if (const auto held = group.lock()) held->routeEvent(event);
    if (others) others(event);
  };
  // The running tunnel's groups: which member an automatic entry runs on.
  const auto proxies = controller.proxies();
  if (proxies)
    QObject::connect(proxies.get(), &tunnels::ZaviraProxiesModel::changed, c.auto_group.get(),
                     [group, model = std::weak_ptr<tunnels::ZaviraProxiesModel>(proxies)] {
                       const auto held = group.lock();
                       const auto source = model.lock();
                       if (!held || !source || held->runningSnapshot() == source->engineSnapshot()) return;
                       held->setRunningSnapshot(source->engineSnapshot());
                     });
  // The first look at an automatic entry measures its members once, the
  // way the servers card's test does; its notice only goes to the log.
  std::weak_ptr<tunnels::ActiveZaviraController> running = c.controller;
  std::weak_ptr<tunnels::MemberDelayTester> tester = c.member_delay_tester;
  std::shared_ptr<const texts::AppLocalizations> catalogue = c.texts;
  c.auto_group->setFirstMeasurement([running, group, tester,
                                     catalogue](const tunnels::ZaviraEntry& entry) -> bridge::Future<void> {
    const auto controllerHeld = running.lock();
    const auto groupHeld = group.lock();
    if (!controllerHeld || !groupHeld) return settledFuture();
    const auto testerHeld = tester.lock();
    tunnels::GroupTestSources sources = tunnels::groupTestSourcesOf(*controllerHeld, *groupHeld, testerHeld.get(), {});
    tunnels::GroupTestPage page{
        .setBusy = {},
        .shown = [] { return true; },
        .notice = [](const QString& text) { uiLog(QStringLiteral("auto group: first measurement: ") + text); },
        .texts = catalogue.get()};
    return tunnels::testGroupMembers(entry, std::move(sources), std::move(page));
  });
  // Leaving an automatic entry lands on the member it runs on, else on its
  // last good one.
  controller.autoMemberHintHook = [group](const std::string& autoId) {
    tunnels::ActiveZaviraController::AutoMemberHint hint;
    if (const auto held = group.lock()) {
      hint.runningMemberId = held->runningMemberOf(autoId);
      hint.lastGoodId = held->cachedLastGood(autoId);
    }
    return hint;
  };
}

void installAutoSelectHooks(StartupContext& c) {
  if (!c.app_state) return;
  std::weak_ptr<tunnels::ActiveZaviraController> controller = c.controller;
  // Single flight: the controller hands a second caller the run under way.
  c.app_state->beforeAutoSelectOff = [controller]() -> bridge::Future<void> {
    const auto held = controller.lock();
    return held ? held->leaveAutomaticEntry() : settledFuture();
  };
  std::weak_ptr<tunnels::AutoEntries> entries = c.auto_entries;
  c.app_state->onAutoSelectChanged = [entries, activeId = ssd::activeIdOf(c)](bool flag) -> bridge::Future<void> {
    const auto held = entries.lock();
    return held ? held->syncAll(activeId(), flag) : settledFuture();
  };
}

bridge::Future<void> autoGroupHooksStep(StartupContext& c) {
  routeAutoGroupEvents(c);
  installAutoSelectHooks(c);
  if (!c.auto_group || !c.auto_entries) co_return;
  std::weak_ptr<tunnels::AutoEntries> entries = c.auto_entries;
  c.auto_group->setMarksWriter(
      [entries, activeId = ssd::activeIdOf(c), autoChoice = ssd::autoChoiceOf(c)](const std::string& subscriptionId) {
        return syncForMarks(entries, subscriptionId, activeId(), autoChoice());
      });
}

bridge::Future<void> subscriptionsModelStep(StartupContext& c) {
  if (!c.api || !c.store || !c.auto_entries || !c.subscriptions_file) co_return;
  imports::SubscriptionsModelHost host;
  host.autoEntriesOn = ssd::autoChoiceOf(c);
  host.activeZaviraId = ssd::activeIdOf(c);
  host.zavirasChanged = ssd::listReloadOf(c);
  std::weak_ptr<tunnels::AutoGroupModel> group = c.auto_group;
  host.autoSynced = [group](const std::string& id, const imports::AutoEntriesSyncResult& result) {
    if (const auto held = group.lock()) held->subscriptionRefreshed(id, !result.changedIds.empty());
  };
  host.moveMarks = [group](const std::string& autoId, const tunnels::MovedItemKeys& moved) -> bridge::Future<void> {
    const auto held = group.lock();
    return held ? held->moveMarks(autoId, moved) : settledFuture();
  };
  // The routing hook and the deletion hook are installed by the
  // subscription routing when it is built (setHost).
  imports::SubscriptionsModelOptions options;
  options.log = ssd::logLine;
  c.subscriptions = std::make_shared<imports::SubscriptionsModel>(
      c.subscriptions_file, c.secrets, *c.store, *c.auto_entries, *c.api, std::move(host), std::move(options));
  c.providers.provide(c.subscriptions);
  // Not awaited: the screens show the list when it is there.
  auto loading = c.subscriptions->load();
  loading.then([](const bridge::Future<void>& f) {
    if (!f.failed()) return;
    try {
      f.get();
    } catch (...) {
      ssd::logLine(loadFailureLine(std::current_exception()));
    }
  });
  co_return;
}

bridge::Future<void> throttledAutoSync(StartupContext& c) {
  if (!c.auto_entries || !c.app_state) return settledFuture();
  return tunnels::syncAutoEntriesAtStart(*c.auto_entries, *c.app_state, ssd::activeIdOf(c)(), /*throttled=*/true,
                                         ssd::logLine);
}

bridge::Future<void> refreshSchedulerStep(StartupContext& c) {
  if (!c.subscriptions) co_return;
  std::weak_ptr<imports::SubscriptionsModel> model = c.subscriptions;
  StartupContext* context = &c;
  // Created here, started after the first frame (startBackgroundServices).
  c.subscription_scheduler = std::make_shared<imports::SubscriptionRefreshScheduler>(
      [model](std::optional<std::string> keep) {
        const auto held = model.lock();
        return held ? held->refreshAll(std::move(keep)) : settledFuture();
      },
      ssd::activeIdOf(c), [] { return settledFuture(); }, [context] { return throttledAutoSync(*context); },
      ssd::logLine, c.background_clock);
  c.providers.provide(c.subscription_scheduler);
  co_return;
}

}  // namespace vexo::app::shell::startup_subscriptions
