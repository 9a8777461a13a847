#include "app/diagnostics/recovery/server_change_reconnector.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "app/diagnostics/recovery/recovery_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::diagnostics {
namespace {

using namespace std::chrono_literals;
using recovery_testing::ScriptedHost;
using tunnels::ClashZaviraEntry;
using V = bridge::ReachVerdictKind;
using S = ServerRecoveryState;
namespace id = bridge::id;

const char* kGroupText = "proxies: [a, b]\nproxy-groups:\n  - name: PROXY\n    type: url-test\n    proxies: [a, b]\n";

// A server of subscription s1 (or of none).
ZaviraEntry server(const std::string& entryId, std::optional<std::string> subscription = std::string("s1"),
                   std::optional<std::string> itemKey = std::string("item")) {
  ClashZaviraEntry e;
  e.id = entryId;
  e.displayName = entryId;
  e.createdAt = tunnels::EntryTime{std::chrono::seconds{1}};
  e.subscriptionId = std::move(subscription);
  e.subscriptionItemKey = std::move(itemKey);
  return e;
}

class ServerChangeReconnectorTest : public ::testing::Test {
 protected:
  ServerChangeReconnectorTest() {
    core.answer(id::recovery_admit_ms, std::uint32_t{0});
    core.answer(id::recovery_may_reconnect, true);
    core.answer(id::recovery_same_proxy, true);
    core.answer(id::recovery_next_repeat_ms, std::optional<std::uint32_t>(300000));
    appState.tunEnabled = true;
    save(srv, "proxy A");
  }

  void save(const ZaviraEntry& e, const std::string& text) {
    auto saving = list.save(e, text);
    ASSERT_TRUE(testing::runUntil([&] { return saving.ready(); }));
  }
  void connectTo(const std::optional<ZaviraEntry>& e) {
    scripted.connected = e;
    scripted.changed();
  }
  void answerVerdict(std::size_t i, std::optional<V> verdict) {
    scripted.recoveries.at(i).set_value(verdict);
    testing::runPending();
  }
  void settle(const bridge::Future<void>& f) {
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
  }
  int ranCalls() const { return core.calls(id::recovery_ran); }
  // "key|outcome|byUser" of the last outcome told to the core.
  std::string lastRan() const {
    if (ranCalls() == 0) return "";
    const auto [k, outcome, byUser] = core.lastArgs<std::string, bridge::RecoveryOutcomeKind, bool>(id::recovery_ran);
    return k + "|" + std::string(bridge::enum_value_name(outcome)) + "|" + (byUser ? "1" : "0");
  }
  bool logged(const std::string& line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }

  shell::AppStateModelOptions options() {
    shell::AppStateModelOptions o;
    o.clock = clock;
    o.log = sink;
    return o;
  }

  const ZaviraEntry srv = server("srv");
  QTemporaryDir dir;
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  tunnels::ZaviraStore store{[this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; },
                             secrets};
  testing::FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::vector<std::string> logLines;
  shell::LogSink sink = [this](const std::string& line) { logLines.push_back(line); };
  shell::AppStateModel appState{core.api(), options()};
  tunnels::ZaviraListModel list{store, clock};
  RecoveryStatusMap states;
  ScriptedHost scripted;
  ServerChangeReconnector recovery{scripted.host(), store, states, appState, core.api(), clock, sink};
};

TEST_F(ServerChangeReconnectorTest, OnlyPlainSubscriptionServersAreEligible) {
  save(server("alone", std::nullopt), "proxy");
  save(server("auto-s1", "s1", "vexo-auto"), "proxy");
  save(server("grouped"), kGroupText);
  save(tunnels::store_testing::wireGuard("wg"), "[Interface]");
  const struct {
    ZaviraEntry entry;
    bool eligible;
  } cases[] = {
      {srv, true},
      {server("alone", std::nullopt), false},
      {server("auto-s1", "s1", "vexo-auto"), false},
      {server("grouped"), false},
      {server("unsaved"), false},
      {tunnels::store_testing::wireGuard("wg"), false},
  };
  for (const auto& c : cases) {
    auto asking = recovery.isEligible(c.entry);
    ASSERT_TRUE(testing::runUntil([&] { return asking.ready(); }));
    EXPECT_EQ(asking.get(), c.eligible) << tunnels::entryId(c.entry);
  }
}

// One run after the verdict: what the refresh and the stored entry lead to.
struct RecoverCase {
  const char* name;
  std::optional<V> verdict;
  bool refreshed;
  bool storedRemoved;  // the refresh marked the entry as gone from the subscription
  bool storedDeleted;  // the refresh deleted it
  bool sameProxy;
  bool mayReconnect;
  // expected
  std::string ran;  // outcome told to the core
  S state;
  bool reconnected;
  bool repeat;
};

void PrintTo(const RecoverCase& c, std::ostream* os) { *os << c.name; }

class ServerRecoverRunTest : public ServerChangeReconnectorTest, public ::testing::WithParamInterface<RecoverCase> {};

const RecoverCase kRecoverCases[] = {
    {"SameProxy", V::servers, true, false, false, true, true, "notAnswering", S::notAnswering, false, true},
    {"SameProxyWhitelisted", V::whitelist, true, false, false, true, true, "whitelist", S::whitelist, false, true},
    {"RefreshFailed", V::servers, false, false, false, false, true, "notAnswering", S::notAnswering, false, true},
    {"RefreshFailedWhitelisted", V::whitelist, false, false, false, false, true, "whitelist", S::whitelist, false,
     true},
    {"NoVerdict", std::nullopt, true, false, false, true, true, "notAnswering", S::notAnswering, false, true},
    {"RemovedFromTheSubscription", V::servers, true, true, false, false, true, "gone", S::gone, false, true},
    {"DeletedByTheRefresh", V::whitelist, true, false, true, false, true, "gone", S::gone, false, true},
    {"ChangedProxyReconnects", V::servers, true, false, false, false, true, "reconnect", S::idle, true, false},
    {"ChangedProxyBeyondTheLimit", V::servers, true, false, false, false, false, "notAnswering", S::notAnswering, false,
     true},
    {"NoInternet", V::noInternet, true, false, false, false, true, "noInternet", S::noInternet, false, false},
};

TEST_P(ServerRecoverRunTest, DecidesFromTheVerdictAndTheRefreshedEntry) {
  const RecoverCase& c = GetParam();
  scripted.running = std::string("proxy A");
  scripted.refreshAnswers = {c.refreshed};
  core.answer(id::recovery_same_proxy, c.sameProxy);
  core.answer(id::recovery_may_reconnect, c.mayReconnect);
  if (c.storedRemoved) {
    ZaviraEntry removed = srv;
    std::get<ClashZaviraEntry>(removed).removedFromSubAt = tunnels::EntryTime{std::chrono::seconds{2}};
    save(removed, "proxy B");
  } else if (c.storedDeleted) {
    auto removing = list.remove("srv");
    settle(removing);
  } else {
    save(srv, "proxy B");
  }
  connectTo(srv);
  auto running = recovery.runRecovery(srv, false);
  EXPECT_TRUE(recovery.busy());
  answerVerdict(0, c.verdict);
  settle(running);
  EXPECT_FALSE(running.failed());
  EXPECT_FALSE(recovery.busy());
  EXPECT_EQ(lastRan(), "srv|" + c.ran + "|0");
  EXPECT_EQ(ranCalls(), 1);
  EXPECT_EQ(states.statusOf("srv"), c.state);
  // A noInternet verdict refreshes nothing; every other run refreshes once,
  // past the tunnel (TUN mode is on), keeping the server.
  EXPECT_EQ(scripted.refreshes,
            c.verdict == V::noInternet ? std::vector<std::string>{} : std::vector<std::string>{"s1|srv|past"});
  EXPECT_EQ(scripted.reconnects, c.reconnected ? std::vector<std::string>{"srv|0"} : std::vector<std::string>{});
  EXPECT_EQ(logged("[ServerRecovery] srv: the server changed, reconnecting to it"), c.reconnected);
  EXPECT_EQ(recovery.hasRepeatTimer(), c.repeat);
  EXPECT_EQ(core.calls(id::recovery_next_repeat_ms), c.repeat ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, ServerRecoverRunTest, ::testing::ValuesIn(kRecoverCases),
                         [](const ::testing::TestParamInfo<RecoverCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ServerChangeReconnectorTest, TheFirstFetchGoesThroughTheTunnelWithTunModeOff) {
  appState.tunEnabled = false;
  connectTo(srv);
  auto running = recovery.runRecovery(srv, false);
  answerVerdict(0, V::servers);
  settle(running);
  EXPECT_EQ(scripted.refreshes, std::vector<std::string>{"s1|srv|through"});
}

TEST_F(ServerChangeReconnectorTest, AdmissionRunsAtOnceOrAfterTheCoresDelay) {
  connectTo(srv);
  core.answer(id::recovery_admit_ms, std::uint32_t{2500});
  auto dead = recovery.recover(srv, false);
  settle(dead);
  EXPECT_TRUE(recovery.hasAdmitTimer());
  EXPECT_TRUE(scripted.recoveries.empty());
  EXPECT_EQ(recovery.lastSeen(), "srv");
  const auto [key, byUser] = core.lastArgs<std::string, bool>(id::recovery_admit_ms);
  EXPECT_EQ(key, "srv");
  EXPECT_FALSE(byUser);
  clock->advance(2499ms);
  EXPECT_TRUE(scripted.recoveries.empty());
  clock->advance(1ms);
  ASSERT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_FALSE(recovery.hasAdmitTimer());

  // While that run is busy every trigger is dropped, a user's too.
  core.answer(id::recovery_admit_ms, std::uint32_t{0});
  auto again = recovery.recover(srv, true);
  settle(again);
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  EXPECT_EQ(core.calls(id::recovery_admit_ms), 1);
  answerVerdict(0, V::servers);
  ASSERT_TRUE(testing::runUntil([&] { return !recovery.busy(); }));
  EXPECT_EQ(lastRan(), "srv|notAnswering|0");
}

TEST_F(ServerChangeReconnectorTest, ANotEligibleServerAsksNothing) {
  save(server("grouped"), kGroupText);
  connectTo(server("grouped"));
  auto dead = recovery.recover(server("grouped"), false);
  settle(dead);
  EXPECT_EQ(core.calls(id::recovery_admit_ms), 0);
  EXPECT_TRUE(scripted.recoveries.empty());
}

TEST_F(ServerChangeReconnectorTest, TheRetryRunsAtOnceForTheConnectedServerOnly) {
  save(server("other"), "proxy C");
  connectTo(srv);
  recovery.retryServerRecovery("other");
  testing::runPending();
  EXPECT_EQ(core.calls(id::recovery_admit_ms), 0);

  core.answer(id::recovery_admit_ms, std::uint32_t{0});  // the core answers 0 for a user at once
  recovery.retryServerRecovery("srv");
  ASSERT_TRUE(testing::runUntil([&] { return scripted.recoveries.size() == 1; }));
  const auto [key, byUser] = core.lastArgs<std::string, bool>(id::recovery_admit_ms);
  EXPECT_TRUE(byUser);
  answerVerdict(0, V::servers);
  ASSERT_TRUE(testing::runUntil([&] { return !recovery.busy(); }));
  EXPECT_EQ(lastRan(), "srv|notAnswering|1");
}

TEST_F(ServerChangeReconnectorTest, TheRepeatComesBackAsASystemTrigger) {
  connectTo(srv);
  auto running = recovery.runRecovery(srv, true);
  answerVerdict(0, V::servers);
  settle(running);
  ASSERT_TRUE(recovery.hasRepeatTimer());
  clock->advance(299999ms);
  testing::runPending();
  EXPECT_EQ(scripted.recoveries.size(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(testing::runUntil([&] { return scripted.recoveries.size() == 2; }));
  const auto [key, byUser] = core.lastArgs<std::string, bool>(id::recovery_admit_ms);
  EXPECT_FALSE(byUser);
}

TEST_F(ServerChangeReconnectorTest, AnotherServerOrAnAnsweringTunnelCancelsTheTimersAndClearsTheState) {
  connectTo(srv);
  auto running = recovery.runRecovery(srv, false);
  answerVerdict(0, V::servers);
  settle(running);
  ASSERT_EQ(states.statusOf("srv"), S::notAnswering);
  ASSERT_TRUE(recovery.hasRepeatTimer());

  scripted.answers = true;  // the tunnel answers again
  scripted.changed();
  EXPECT_FALSE(recovery.hasRepeatTimer());
  EXPECT_EQ(states.statusOf("srv"), S::idle);

  scripted.answers = false;
  auto second = recovery.runRecovery(srv, false);
  answerVerdict(1, V::whitelist);
  settle(second);
  ASSERT_EQ(states.statusOf("srv"), S::whitelist);
  save(server("other"), "proxy C");
  connectTo(server("other"));
  EXPECT_FALSE(recovery.hasRepeatTimer());
  EXPECT_EQ(states.statusOf("srv"), S::idle);
  EXPECT_EQ(recovery.lastSeen(), "other");
  clock->advance(1h);
  EXPECT_EQ(scripted.recoveries.size(), 2u);
}

TEST_F(ServerChangeReconnectorTest, LeavingTheServerDuringARunReportsNothing) {
  connectTo(srv);
  auto running = recovery.runRecovery(srv, false);
  connectTo(std::nullopt);
  answerVerdict(0, V::servers);
  settle(running);
  EXPECT_EQ(ranCalls(), 0);
  EXPECT_TRUE(scripted.refreshes.empty());
  EXPECT_EQ(states.statusOf("srv"), S::idle);
  EXPECT_FALSE(recovery.busy());

  // A recover for a server that is not connected does nothing at all.
  auto other = recovery.runRecovery(server("other"), false);
  settle(other);
  EXPECT_EQ(scripted.recoveries.size(), 1u);
}

TEST_F(ServerChangeReconnectorTest, AThrowingRefreshClearsBusyAndIsLoggedWithoutItsAddress) {
  RecoveryHost host = scripted.host();
  host.refreshSubscription = [](const std::string&, const std::optional<std::string>&, bool) {
    return bridge::Future<bool>::failure(
        std::make_exception_ptr(std::runtime_error("fetch https://sub.example.com/t/SECRET failed")));
  };
  ServerChangeReconnector throwing{host, store, states, appState, core.api(), clock, sink};
  connectTo(srv);
  auto dead = throwing.recover(srv, false);
  ASSERT_TRUE(testing::runUntil([&] { return scripted.recoveries.size() == 1; }));
  answerVerdict(0, V::servers);
  settle(dead);
  EXPECT_FALSE(dead.failed());
  EXPECT_FALSE(throwing.busy());
  EXPECT_EQ(states.statusOf("srv"), S::refreshing);  // left as the run last set it
  EXPECT_TRUE(logged("[ServerRecovery] srv: the recovery failed: fetch <url> failed"));
  EXPECT_TRUE(std::none_of(logLines.begin(), logLines.end(),
                           [](const std::string& l) { return l.find("SECRET") != std::string::npos; }));
}

}  // namespace
}  // namespace vexo::app::diagnostics
