#include "app/tunnels/control/group_delay_test_action.hpp"

#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_proxies_model.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::tunnels {

GroupTestSources groupTestSourcesOf(ActiveZaviraController& controller, AutoGroupModel& groups,
                                    MemberDelayTester* tester,
                                    std::function<std::optional<bridge::ZaviraHandle>()> corporateHandle) {
  GroupTestSources sources;
  sources.isConnectedEntry = [&controller](const ZaviraEntry& entry) {
    return isConnectedEntry(entryId(entry), controller.activeZaviraId(), controller.runningSession() != nullptr);
  };
  sources.runningSession = [&controller] { return controller.runningSession(); };
  sources.testRunningGroup = [&controller](std::shared_ptr<ZaviraSession> session, std::string group) {
    return controller.proxies()->testAutoGroupMembers(std::move(session), std::move(group));
  };
  sources.tunnelHandle = [&controller,
                          corporate = std::move(corporateHandle)]() -> std::optional<bridge::ZaviraHandle> {
    if (const auto session = controller.runningSession()) return session->handle();
    if (corporate) return corporate();
    return std::nullopt;
  };
  sources.groups = &groups;
  sources.tester = tester;
  return sources;
}

bridge::Future<void> testGroupMembers(ZaviraEntry entry, GroupTestSources sources, GroupTestPage page) {
  if (sources.isConnectedEntry && sources.isConnectedEntry(entry)) {
    const auto session = sources.runningSession ? sources.runningSession() : nullptr;
    if (session == nullptr || !sources.testRunningGroup) co_return;
    if (page.setBusy) page.setBusy(true);
    std::exception_ptr failure;
    try {
      auto testing = sources.testRunningGroup(session, "PROXY");
      co_await testing;
    } catch (...) {
      failure = std::current_exception();
    }
    if (page.setBusy && (!page.shown || page.shown())) page.setBusy(false);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  const auto subscription = std::visit([](const auto& e) { return e.subscriptionId; }, entry);
  if (sources.tester == nullptr || sources.groups == nullptr || !subscription) co_return;
  auto input = sources.groups->memberTestInput(entry);
  MemberDelayTester::TunnelProbe probe;
  if (sources.tunnelHandle)
    if (auto handle = sources.tunnelHandle()) probe = MemberDelayTester::throughTunnel(std::move(*handle));
  std::exception_ptr failure;
  try {
    auto testing = sources.tester->testMembers(*subscription, std::move(input.first), std::move(probe),
                                               std::move(input.second));
    co_await testing;
    if (const auto results = sources.tester->results(*subscription)) {
      std::vector<bridge::SubscriptionDelay> delays;
      for (const auto& [name, delay] : *results) delays.push_back(delay);
      auto recording = sources.groups->recordPings(entry, delays);
      co_await recording;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || (page.shown && !page.shown())) co_return;
  if (page.notice && page.texts != nullptr)
    page.notice(texts::latencyTestFailed(*page.texts, common::userErrorText(*page.texts, failure)));
}

}  // namespace vexo::app::tunnels
