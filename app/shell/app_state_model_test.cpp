/*
 * Drives an AppStateModel against a scripted FakeCoreApi and a ManualClock, so timed steps move
 * only when a test advances the clock. A typical test scripts answers, failures or panics by call
 * id, calls load() or a setter, runs until the returned future is ready, then compares model
 * fields, core call counts, logged lines and the number of changed notices. The fixture builds a
 * new core and model for each test, so call counts start at zero. The region flag lives outside
 * the model, so the fixture's destructor resets it.
 */
#include "app/shell/app_state_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;
using Strings = std::vector<std::string>;

class AppStateModelTest : public ::testing::Test {
 protected:
  AppStateModelTest() {
    AppStateModelOptions options;
    options.clock = clock;
    options.log = [this](const std::string& line) { logs.push_back(line); };
    // Both callbacks read the fixture when they are called, not when the model is built, so a test
    // can set logonEntry later and the next load sees it.
    options.readLogonEntry = [this] { return logonEntry; };
    model = std::make_unique<AppStateModel>(core.api(), options);
    QObject::connect(model.get(), &AppStateModel::changed, [this] { ++notifications; });
  }
  // The flag is set through a free function, not through the model, so it would outlast a test
  // that turned it on and change the corporate switch in later tests.
  ~AppStateModelTest() override { setRegionBlocksCorporate(false); }

  // The calls a load needs answered besides get_app_state.
  void answerLoadDefaults() {
    // These answers describe an elevated process without autostart support. A test that needs
    // something else answers the same id again after this call.
    core.answer(id::get_kill_switch_state, bridge::KillSwitchState{});
    core.answer(id::reach_defaults, bridge::ReachDefaults{});
    core.answer(id::autostart_supported, false);
    core.answer(id::check_admin, true);
  }
  // Waits for success or failure alike, so callers check failed() themselves. ASSERT_TRUE returns
  // from the enclosing function on failure, which is why this helper has to return void.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  // The values differ from what a new model holds, so a field that load() forgot to copy would
  // show: the log level is debug instead of info, tun is off instead of on, and the port is 7891
  // instead of 7890.
  static bridge::AppState storedState() {
    bridge::AppState s;
    s.routing_enabled = false;
    s.active_preset_id = "p1";
    s.log_level = bridge::LogLevel::debug;
    s.auto_connect_on_launch = true;
    s.last_active_zavira_id = "t1";
    s.tun_enabled = false;
    s.mixed_port = 7891;
    s.lan_proxy_mode = bridge::LanProxyMode::always;
    s.lan_proxy_auth = bridge::LanProxyAuth{"alice", "s3cret-pass"};
    s.default_dns = {bridge::DirectMode::custom, {"1.1.1.1"}, {"9.9.9.9"}};
    s.experiments = {true, true, false};
    s.reach_probe.country = "DE";
    return s;
  }

  // The model is declared last and so destroyed first, while the core, clock, logs and counter
  // that it or its callbacks refer to still exist.
  FakeCoreApi core;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<std::string> logonEntry;
  std::vector<std::string> logs;
  int notifications = 0;
  std::unique_ptr<AppStateModel> model;
};

// Every answer is scripted here instead of through answerLoadDefaults(), so that the kill switch,
// admin, autostart and reach values can be told apart from the defaults.
TEST_F(AppStateModelTest, LoadCopiesTheStoredStateAndAppliesTheLogLevel) {
  core.answer(id::get_app_state, storedState());
  core.answer(id::get_kill_switch_state,
              bridge::KillSwitchState{true, bridge::AllowLanMode::always, bridge::NetworkProfile::private_});
  core.answer(id::check_admin, false);
  core.answer(id::reach_defaults, bridge::ReachDefaults{{"g"}, {"d"}});
  core.answer(id::autostart_supported, true);
  core.answer(id::is_autostart_enabled, true);
  auto load = model->load();
  settle(load);
  ASSERT_FALSE(load.failed());
  EXPECT_TRUE(model->stateRead);
  EXPECT_TRUE(model->routingEnabled);  // the stored false is not read
  EXPECT_EQ(model->activePresetId, "p1");
  EXPECT_EQ(model->coreLogLevel, bridge::LogLevel::debug);
  EXPECT_FALSE(model->tunEnabled);
  EXPECT_EQ(model->mixedProxyPort, 7891);
  EXPECT_EQ(model->lanProxyUser, "alice");
  EXPECT_EQ(model->lanProxyPassword, "s3cret-pass");
  EXPECT_EQ(model->dnsDirectServers, Strings{"1.1.1.1"});
  EXPECT_TRUE(model->experimentCorporateConnections);
  EXPECT_TRUE(model->killSwitchEnabled);
  EXPECT_EQ(model->networkProfile, bridge::NetworkProfile::private_);
  EXPECT_FALSE(model->isAdministrator);
  EXPECT_TRUE(model->autostartEnabled);
  EXPECT_EQ(model->reachDefaults.global, Strings{"g"});
  // The country comes from the state that was just read, so reach_defaults has to be asked after
  // get_app_state has answered.
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::reach_defaults)), "DE");
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::LogLevel>(id::set_log_level)), bridge::LogLevel::debug);
  // One notice covers the whole load, however many fields it changes.
  EXPECT_EQ(notifications, 1);
  // Not elevated: the logon entry is not refreshed.
  EXPECT_EQ(core.calls(id::set_autostart), 0);
}

// Covers three paths: an equal value makes no call, a new value is stored once the core takes it,
// and a failed call keeps the old value.
TEST_F(AppStateModelTest, TheAutoConnectAnchorIsSentOnlyWhenItChanges) {
  // A new model has no anchor, so nullopt is already the current value and neither the core nor
  // the listeners hear of it.
  auto same = model->setLastActiveZaviraId(std::nullopt);
  settle(same);
  EXPECT_EQ(core.calls(id::set_last_active_zavira_id), 0);
  EXPECT_EQ(notifications, 0);
  auto set = model->setLastActiveZaviraId("t1");
  settle(set);
  EXPECT_EQ(core.calls(id::set_last_active_zavira_id), 1);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::optional<std::string>>(id::set_last_active_zavira_id)), "t1");
  EXPECT_EQ(model->lastActiveZaviraId, "t1");
  EXPECT_EQ(notifications, 1);
  core.fail(id::set_last_active_zavira_id, bridge::WgError{bridge::WgError::ZaviraInit{"no"}});
  auto failed = model->setLastActiveZaviraId(std::nullopt);
  settle(failed);
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(model->lastActiveZaviraId, "t1");  // kept when the core did not take it
}

// get_app_state is the one call whose failure fails the whole load. The fields keep their
// construction values, stateRead stays false and listeners hear nothing, so callers can tell
// defaults from stored values.
TEST_F(AppStateModelTest, LoadThatFailsInGetAppStateKeepsTheConstructionValues) {
  core.panic(id::get_app_state, "down");
  auto load = model->load();
  settle(load);
  EXPECT_TRUE(load.failed());
  EXPECT_FALSE(model->stateRead);
  EXPECT_EQ(model->mixedProxyPort, 7890);
  EXPECT_EQ(model->coreLogLevel, bridge::LogLevel::info);
  EXPECT_TRUE(model->tunEnabled);
  EXPECT_EQ(notifications, 0);
}

// Unlike get_app_state, these two calls are optional steps: their failures leave the load
// successful and stateRead true.
TEST_F(AppStateModelTest, LoadGoesOnPastALogLevelAndAnAdminFailure) {
  answerLoadDefaults();
  core.answer(id::get_app_state, storedState());
  core.fail(id::set_log_level, bridge::WgError{bridge::WgError::ZaviraInit{"bad level"}});
  core.panic(id::check_admin, "no token");
  auto load = model->load();
  settle(load);
  ASSERT_FALSE(load.failed());
  EXPECT_TRUE(model->stateRead);
  // A failed admin check is not taken as "not an administrator": the field still reads true
  // afterwards.
  EXPECT_TRUE(model->isAdministrator);
  // Only the log level failure is logged; the failed admin check adds no line.
  ASSERT_EQ(logs.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // error text after it open.
  EXPECT_EQ(logs[0].rfind("AppStateModel: applying log level LogLevel.debug failed: ", 0), 0u) << logs[0];
  // The stored state carries a LAN proxy password, which must not reach the log even when a step
  // of the load fails.
  for (const auto& line : logs) EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
}

// With autostart supported and enabled in an elevated process, the logon entry's text decides. No
// entry gives no refresh, an entry with --autostart gives none, and an entry without it gives one
// set_autostart call.
TEST_F(AppStateModelTest, AutostartTaskIsRefreshedOnlyWhenItLacksTheOption) {
  struct Case {
    std::optional<std::string> entry;
    int refreshes;
  };
  for (const Case& c :
       {Case{std::nullopt, 0}, Case{"Exec=\"/opt/vexo\" --autostart\n", 0}, Case{"Exec=\"/opt/vexo\"\n", 1}}) {
    answerLoadDefaults();
    core.answer(id::get_app_state, bridge::AppState{});
    // Has to follow answerLoadDefaults(), which answers false for the same id.
    core.answer(id::autostart_supported, true);
    core.answer(id::is_autostart_enabled, true);
    core.answer(id::check_admin, true);
    // The cases share one core, whose counter keeps growing, so each case compares the difference
    // from its own start.
    const int before = core.calls(id::set_autostart);
    logonEntry = c.entry;
    auto load = model->load();
    settle(load);
    // Runs what is still queued after the load, so that a refresh sent late is counted as well.
    testing::runPending();
    EXPECT_EQ(core.calls(id::set_autostart) - before, c.refreshes) << c.entry.value_or("<none>");
  }
}

// The field follows is_autostart_enabled, not the requested value: true is asked for, the core
// reads back false, and false is stored.
TEST_F(AppStateModelTest, SetAutostartStoresWhatTheCoreReadsBack) {
  model->autostartSupported = true;
  core.answer(id::is_autostart_enabled, false);
  auto set = model->setAutostart(true);
  settle(set);
  EXPECT_EQ(core.calls(id::set_autostart), 1);
  EXPECT_FALSE(model->autostartEnabled);

  // Without support the setter settles without calling the core, so the count stays at the 1 from
  // the first half.
  model->autostartSupported = false;
  auto ignored = model->setAutostart(true);
  settle(ignored);
  EXPECT_EQ(core.calls(id::set_autostart), 1);
}

TEST_F(AppStateModelTest, AFailedSetterLeavesTheFieldAndTheListeners) {
  // The setter calls the core first and changes the field only on success, so a failure needs no
  // rollback and sends no notice.
  core.fail(id::set_tun_enabled, bridge::WgError{bridge::WgError::ZaviraInit{"no"}});
  auto set = model->setTunEnabled(false);
  settle(set);
  EXPECT_TRUE(set.failed());
  EXPECT_TRUE(model->tunEnabled);
  EXPECT_EQ(notifications, 0);
  // Equal values skip the core, except where the core must always hear it.
  auto same = model->setTunEnabled(true);
  settle(same);
  // Still the one call from the failed attempt: tun is already on, so asking for true again sends
  // nothing.
  EXPECT_EQ(core.calls(id::set_tun_enabled), 1);
  auto routing = model->setRoutingEnabled(true);
  settle(routing);
  EXPECT_EQ(core.calls(id::set_routing_enabled), 1);
}

// Each callback records how many set_experiment_auto_select calls the core has had so far, which
// turns the order into data: "before:0" ran ahead of the call and "after:off:1" behind it.
TEST_F(AppStateModelTest, AutoSelectOffLeavesAutomaticModeFirstAndReportsAfter) {
  // Set directly on the field, so that turning it off is a real change and no earlier core call
  // disturbs the counts.
  model->experimentAutoSelect = true;
  std::vector<std::string> order;
  model->beforeAutoSelectOff = [&] {
    order.push_back("before:" + std::to_string(core.calls(id::set_experiment_auto_select)));
    return settledFuture();
  };
  model->onAutoSelectChanged = [&](bool on) {
    order.push_back(std::string("after:") + (on ? "on" : "off") + ":" +
                    std::to_string(core.calls(id::set_experiment_auto_select)));
    return settledFuture();
  };
  auto off = model->setExperimentAutoSelect(false);
  settle(off);
  EXPECT_EQ(order, (Strings{"before:0", "after:off:1"}));
  EXPECT_FALSE(model->experimentAutoSelect);
}

// Builds its own model because platformSupported is an option given at construction. It shares the
// fixture's core, so the zero count covers this model's calls.
TEST_F(AppStateModelTest, AutoSelectOnIsANoOpOnAnUnsupportedPlatform) {
  AppStateModelOptions options;
  options.platformSupported = false;
  AppStateModel unsupported(core.api(), options);
  auto on = unsupported.setExperimentAutoSelect(true);
  settle(on);
  EXPECT_EQ(core.calls(id::set_experiment_auto_select), 0);
  EXPECT_FALSE(unsupported.experimentAutoSelect);
}

// The region blocks only the way in. Someone who already has the switch on can still turn it off,
// and that call does reach the core.
TEST_F(AppStateModelTest, CorporateSwitchIsRefusedOnlyWhenTurningOnInABlockedRegion) {
  setRegionBlocksCorporate(true);
  auto on = model->setExperimentCorporateConnections(true);
  settle(on);
  EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), 0);
  // Stands for a value that was turned on before the block; the setter has just refused to produce
  // it.
  model->experimentCorporateConnections = true;
  EXPECT_FALSE(model->corporateConnectionsAvailable());
  auto off = model->setExperimentCorporateConnections(false);
  settle(off);
  EXPECT_EQ(core.calls(id::set_experiment_corporate_connections), 1);
  EXPECT_FALSE(model->experimentCorporateConnections);
}

// A changed server list alone does not need new defaults, since they depend on the country. The
// first probe keeps the country unset and makes no reach_defaults call; the second changes it to
// "RU" and makes one.
TEST_F(AppStateModelTest, ReachDefaultsAreReadAgainOnlyWhenTheCountryChanges) {
  core.answer(id::reach_defaults, bridge::ReachDefaults{{"x"}, {}});
  bridge::ReachProbe probe;
  probe.country = std::nullopt;
  probe.global = {"a"};
  auto same = model->setReachProbe(probe);
  settle(same);
  EXPECT_EQ(core.calls(id::reach_defaults), 0);
  probe.country = "RU";
  auto changed = model->setReachProbe(probe);
  settle(changed);
  EXPECT_EQ(core.calls(id::reach_defaults), 1);
  EXPECT_EQ(model->reachDefaults.global, Strings{"x"});
}

// Each edit restarts the 400 ms delay. The edits come at 0, 100 and 200 ms, so nothing is saved at
// 599 ms and one save goes out at 600 ms.
TEST_F(AppStateModelTest, ThreeDnsEditsSaveOnce400msAfterTheLast) {
  using std::chrono::milliseconds;
  model->setDnsServers(Strings{"1.1.1.1"}, std::nullopt);
  clock->advance(milliseconds(100));
  model->setDnsServers(Strings{"1.1.1.1", "8.8.8.8"}, std::nullopt);
  clock->advance(milliseconds(100));
  // nullopt leaves that list as it is, which is why the save below still holds both direct servers
  // from the second edit.
  model->setDnsServers(std::nullopt, Strings{"9.9.9.9"});
  // Listeners hear of each edit at once; only the save is delayed.
  EXPECT_EQ(notifications, 3);
  clock->advance(milliseconds(399));
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_default_dns), 0);
  clock->advance(milliseconds(1));
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_default_dns) == 1; }));
  // Goes well past any delay left over from the earlier edits, to show that they were replaced and
  // not just postponed.
  clock->advance(milliseconds(1000));
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_default_dns), 1);
  const auto [direct, remote, mode] = core.lastArgs<Strings, Strings, bridge::DirectMode>(id::set_default_dns);
  EXPECT_EQ(direct, (Strings{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(remote, Strings{"9.9.9.9"});
  EXPECT_EQ(mode, bridge::DirectMode::network);
}

// dispose() sends a waiting save instead of dropping it, and cancels the delay, so letting the 400
// ms run out afterwards does not save a second time.
TEST_F(AppStateModelTest, DisposeBeforeTheDelaySavesOnce) {
  model->setDnsServers(Strings{"1.1.1.1"}, std::nullopt);
  model->dispose();
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_default_dns) == 1; }));
  clock->advance(std::chrono::milliseconds(1000));
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_default_dns), 1);
}

// The initial servers are only a starting point: they fill an empty list, but never replace
// servers that are already there. A mode change is saved without moving the clock, unlike server
// edits.
TEST_F(AppStateModelTest, CustomDirectModeTakesInitialServersOnlyForAnEmptyList) {
  auto first = model->setDnsDirectMode(bridge::DirectMode::custom, Strings{"10.0.0.1"});
  settle(first);
  EXPECT_EQ(model->dnsDirectServers, Strings{"10.0.0.1"});
  EXPECT_EQ(core.calls(id::set_default_dns), 1);
  auto second = model->setDnsDirectMode(bridge::DirectMode::custom, Strings{"10.0.0.2"});
  settle(second);
  EXPECT_EQ(model->dnsDirectServers, Strings{"10.0.0.1"});
}

// Both saves fail here. Each is logged and its future still succeeds, so the second save runs
// although the first one failed.
TEST_F(AppStateModelTest, AFailedDnsSaveIsLoggedAndTheChainGoesOn) {
  core.fail(id::set_default_dns, bridge::WgError{bridge::WgError::ZaviraInit{"bad"}});
  auto first = model->setDnsDirectMode(bridge::DirectMode::custom, Strings{"10.0.0.1"});
  auto second = model->setDnsDirectMode(bridge::DirectMode::network, std::nullopt);
  settle(second);
  EXPECT_FALSE(first.failed());
  EXPECT_EQ(core.calls(id::set_default_dns), 2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].rfind("AppStateModel: saving default DNS failed: ", 0), 0u);
}

// The setter takes an int, so -1 and 65536 arrive as they are and can be refused instead of
// wrapping to a valid port. The loops test both ends: 0 and 65536 fail, 1 and 65535 pass.
TEST_F(AppStateModelTest, AMixedPortOutside1To65535IsRefusedBeforeTheCore) {
  for (const int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    auto set = model->setMixedPort(port);
    settle(set);
    EXPECT_TRUE(set.failed());
  }
  EXPECT_EQ(core.calls(id::set_mixed_port), 0);
  EXPECT_EQ(model->mixedProxyPort, 7890);
  EXPECT_EQ(notifications, 0);
  for (const int port : {1, 65535}) {
    auto set = model->setMixedPort(port);
    settle(set);
    EXPECT_FALSE(set.failed()) << port;
    EXPECT_EQ(model->mixedProxyPort, port);
  }
  EXPECT_EQ(core.calls(id::set_mixed_port), 2);
}

// errorText replaces the whole address up to the next space, query included, because a
// subscription address can carry a token there.
TEST_F(AppStateModelTest, LoggedErrorsNameNoSourceUrl) {
  EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("fetch https://h.example/sub?token=s3cret failed"))),
            "fetch <url> failed");
}

}  // namespace
}  // namespace vexo::app::shell
