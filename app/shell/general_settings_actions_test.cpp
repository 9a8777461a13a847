/*
 * Drives the settings actions against a fake core, a hand-moved clock and a host widget, then
 * compares the model, the core calls, the log lines and the notice shown. A test first sets the
 * model's fields and the core's answer, failure or hold, then starts an action and waits for its
 * future before checking. An action takes its values from the model, so the fields must be set
 * before it starts. Time moves only through the clock's advance, which is why notices, the delayed
 * save and the poll can be checked to the millisecond. Calls already begun still need the event
 * loop, run by the settle helper, runUntil or runPending.
 */
#include "app/shell/general_settings_actions.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/action_host_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/connections_texts.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Wraps the text in the error type the fake core fails with, so a test can look for its own words
// in a notice or log line, or check that they are absent.
bridge::WgError coreFailure(const std::string& text) { return bridge::WgError{bridge::WgError::Clash{text}}; }

// Gives an already answered future, for callbacks that have to return one. The value is set before
// the future is handed out, so the action under test has nothing to wait for.
template <class T>
bridge::Future<T> answerNow(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

// Shared setup: a model on the fake core and the host's clock. The base class needs its leading
// colons, because a plain "testing" inside this namespace finds the app's own test helpers first.
class GeneralSettingsActionsTest : public ::testing::Test {
 protected:
  GeneralSettingsActionsTest() {
    AppStateModelOptions options;
    options.clock = host.clock();
    // The model logs into the same vector that many tests hand to their action as its log. A check
    // for exactly one line therefore also proves that the model added none of its own.
    options.log = [this](const std::string& line) { logs.push_back(line); };
    // Answers none, so the model takes no logon entry from the machine the tests run on.
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    model = std::make_unique<AppStateModel>(core.api(), options);
    // Connected after construction, so a signal sent by the constructor is not counted. Writing a
    // public field directly raises no count either; tests rely on that when they prepare values.
    QObject::connect(model.get(), &AppStateModel::changed, [this] { ++notifications; });
  }
  // Waits until the future is ready, whether it holds a value or an error, so callers check
  // failed() themselves. A timeout is a fatal failure that leaves only this helper; the calling
  // test goes on.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }

  testing::ActionHost host;
  FakeCoreApi core;
  std::vector<std::string> logs;
  int notifications = 0;
  // Declared last and so destroyed first: its callbacks write to the logs and the counter, and it
  // uses the core and the clock above. Moving it up would let it outlive them.
  std::unique_ptr<AppStateModel> model;
};

TEST_F(GeneralSettingsActionsTest, AResetDropsTheEditWaitingForItsSave) {
  // The two lists differ from each other and from the edit, so swapped lists or a leftover edit
  // would show in the checks below.
  core.answer(id::reset_default_dns, bridge::DefaultDns{bridge::DirectMode::network, {"8.8.8.8"}, {"9.9.9.9"}});
  // A direct write, with no signal. It makes the reset's mode a real change and leaves the
  // notification count at zero.
  model->dnsDirectMode = bridge::DirectMode::custom;
  // Starts the delayed save and does not wait for it; the reset has to come while that save is
  // still due.
  model->setDnsServers(Strings{"1.2.3.4"}, std::nullopt);
  auto reset = resetDnsToDefaults(model.get(), std::nullopt);
  settle(reset);
  ASSERT_FALSE(reset.failed());
  // One second is well past the 400 ms delay, so a timer that had survived the reset would have
  // fired by now.
  host.clock()->advance(1s);
  // Lets a call started by such a timer reach the fake core before the calls are counted; without
  // it a zero count would prove less.
  testing::runPending();
  // The edit's 400 ms save never ran: nothing overwrites the defaults.
  EXPECT_EQ(core.calls(id::set_default_dns), 0);
  EXPECT_EQ(core.calls(id::reset_default_dns), 1);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
  EXPECT_EQ(model->dnsDirectServers, Strings{"8.8.8.8"});
  EXPECT_EQ(model->dnsRemoteServers, Strings{"9.9.9.9"});
  EXPECT_EQ(notifications, 2);  // the edit, the reset
}

TEST_F(GeneralSettingsActionsTest, AResetWaitsForTheSaveUnderWayAndRefreshesTheWatcher) {
  // Keeps the save unanswered until release(), which gives the reset something to wait for.
  auto held = core.hold(id::set_default_dns);
  core.answer(id::reset_default_dns, bridge::DefaultDns{bridge::DirectMode::network, {}, {"9.9.9.9"}});
  auto saving = model->setDnsDirectMode(bridge::DirectMode::custom, Strings{"1.1.1.1"});
  int refreshes = 0;
  DirectDnsWatch watch;
  watch.refresh = [&] {
    ++refreshes;
    return settledFuture();
  };
  auto reset = resetDnsToDefaults(model.get(), watch);
  testing::runPending();
  EXPECT_EQ(core.calls(id::reset_default_dns), 0);  // the save first
  // The save has to be waiting at the hold before it is released. The zero count above is taken
  // earlier, while the save is still open.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  held.release();
  settle(reset);
  EXPECT_EQ(core.calls(id::reset_default_dns), 1);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
  // The save had custom mode with 1.1.1.1. The reset's empty list must win, which it does only
  // when its answer is stored after the save's.
  EXPECT_TRUE(model->dnsDirectServers.empty());
  EXPECT_EQ(refreshes, 1);
}

// Runs the switch to custom servers for three pairs of stored and watched lists, then the way back
// to the network's DNS.
TEST_F(GeneralSettingsActionsTest, TheCustomModeTakesTheWatchersServersOnlyForAnEmptyList) {
  struct Case {
    const char* name;
    Strings stored;
    // None stands for a watcher that has had no status yet, which differs from a status with an
    // empty list.
    std::optional<Strings> watched;
    Strings expected;
  };
  const Case cases[] = {
      {"empty list, watcher status", {}, Strings{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {"own list kept", {"1.1.1.1"}, Strings{"10.0.0.1"}, {"1.1.1.1"}},
      {"watcher without status", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is shared by the rounds and each one ends in custom mode. Without going back to
    // network here, the next switch could find the mode unchanged and send nothing.
    model->dnsDirectMode = bridge::DirectMode::network;
    model->dnsDirectServers = c.stored;
    int refreshes = 0;
    DirectDnsWatch watch;
    // The callbacks hold references to this round's locals, so the switch is settled before the
    // round ends.
    watch.lastServers = [&] { return c.watched; };
    watch.refresh = [&] {
      ++refreshes;
      return settledFuture();
    };
    auto switching = switchDirectDnsMode(model.get(), false, watch);
    settle(switching);
    EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::custom);
    EXPECT_EQ(model->dnsDirectServers, c.expected);
    auto [direct, remote, mode] = core.lastArgs<Strings, Strings, bridge::DirectMode>(id::set_default_dns);
    EXPECT_EQ(direct, c.expected);
    EXPECT_EQ(mode, bridge::DirectMode::custom);
    EXPECT_EQ(refreshes, 1);
  }
  // Without a watcher the switch still completes; there is just no refresh.
  auto back = switchDirectDnsMode(model.get(), true, std::nullopt);
  settle(back);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
}

// Covers the model's own recheck: a yes or no from the core is taken as it is, and a failed call
// counts as having the rights.
TEST_F(GeneralSettingsActionsTest, RecheckingTheRightsTakesTheAnswerOrAssumesThem) {
  struct Case {
    const char* name;
    std::optional<bool> answer;  // none: the call fails
    bool expected;
  };
  const Case cases[] = {{"elevated", true, true}, {"not elevated", false, false}, {"call fails", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the opposite value so that every round is a change. For "call fails" the field
    // goes from false to true, which gives the one notification expected below.
    model->isAdministrator = !c.expected;
    if (c.answer) {
      core.answer(id::check_admin, *c.answer);
    } else {
      core.fail(id::check_admin, coreFailure("no"));
    }
    // The counter runs on over the rounds, so each compares with its own starting count.
    const int before = notifications;
    auto checking = model->recheckAdministrator();
    settle(checking);
    EXPECT_EQ(checking.get(), c.expected);
    EXPECT_EQ(model->isAdministrator, c.expected);
    EXPECT_EQ(notifications, before + 1);
  }
}

TEST_F(GeneralSettingsActionsTest, AFailedAutostartChangeIsToldForFourSecondsAndKeepsTheValue) {
  model->autostartSupported = true;
  model->autostartEnabled = false;
  // The error text carries a URL with a token in its path. The notice may report the failure but
  // must not show that part.
  core.fail(id::set_autostart, coreFailure("denied by https://corp.example/secret-token"));
  auto switching = switchStartAtLogon(host.element(), model.get(), true);
  settle(switching);
  // The core call failed, yet the action's future does not: the failure was caught and turned into
  // the notice.
  ASSERT_FALSE(switching.failed());
  const auto text = host.shownText();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->startsWith("Autostart change failed: ")) << text->toStdString();
  EXPECT_FALSE(text->contains("secret-token")) << text->toStdString();
  EXPECT_FALSE(model->autostartEnabled);
  // 3999 ms and then 1 ms make up the 4000 ms of kSettingsNoticeDuration, so the pair pins the
  // exact moment the notice goes.
  host.clock()->advance(3999ms);
  EXPECT_TRUE(host.shownText().has_value());
  host.clock()->advance(1ms);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(GeneralSettingsActionsTest, AFailureAfterTheScreenWentShowsNothing) {
  model->autostartSupported = true;
  auto held = core.hold(id::set_autostart);
  auto switching = switchStartAtLogon(host.element(), model.get(), true);
  // The call has to be under way before the widget closes. Only then does the failure arrive after
  // a wait, where the action must look at its widget again.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  host.closeElement();
  held.releaseWithError(coreFailure("denied"));
  settle(switching);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(GeneralSettingsActionsTest, TheBypassControlsApplyTheListWithTheFlag) {
  // Text and flag both start from known values: the switch to false is a real change, and
  // "*.local" must come back from the model, since the switch passes no text.
  model->systemProxyBypass = "*.local";
  model->systemProxyBypassLocal = true;
  // The local switch: the stored list with the new flag, then applied live.
  auto local = switchBypassLocal(host.element(), model.get(), false);
  settle(local);
  auto [text, flag] = core.lastArgs<std::string, bool>(id::set_system_proxy_bypass);
  EXPECT_EQ(text, "*.local");
  EXPECT_FALSE(flag);
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 1);
  // The list row: no answer changes nothing; an answer keeps the flag.
  std::vector<std::string> asked;
  auto none = editBypassList(host.element(), model.get(), [&](std::string current) {
    asked.push_back(current);
    return answerNow<std::optional<std::string>>(std::nullopt);
  });
  settle(none);
  // Still the one save made by the local switch, so a dialog closed without an answer sent
  // nothing.
  EXPECT_EQ(core.calls(id::set_system_proxy_bypass), 1);
  auto edit = editBypassList(host.element(), model.get(), [&](std::string current) {
    asked.push_back(current);
    return answerNow<std::optional<std::string>>(std::string("10.*"));
  });
  settle(edit);
  // Both dialogs were given "*.local": the first gave no answer, so the stored list had not moved
  // when the second opened.
  EXPECT_EQ(asked, (Strings{"*.local", "*.local"}));
  auto [text2, flag2] = core.lastArgs<std::string, bool>(id::set_system_proxy_bypass);
  EXPECT_EQ(text2, "10.*");
  // The dialog answers only text; the flag is the false stored by the switch before it.
  EXPECT_FALSE(flag2);
  EXPECT_EQ(model->systemProxyBypass, "10.*");
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 2);
  EXPECT_FALSE(host.shownText().has_value());
  // A refused list: told, and the stored one stays.
  core.fail(id::set_system_proxy_bypass, coreFailure("bad list"));
  auto refused = applySystemProxyBypass(host.element(), model.get(), "###", false);
  settle(refused);
  const auto shown = host.shownText();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->startsWith("Couldn't save bypass list: ")) << shown->toStdString();
  EXPECT_EQ(model->systemProxyBypass, "10.*");
  // Still two, one for each save that worked. A refused list must not be applied to the running
  // system proxy.
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 2);
}

TEST_F(GeneralSettingsActionsTest, AFailedResetIsCaughtLoggedAndToldAndSkipsTheRefresh) {
  // A list that differs from what a reset might bring, so the check at the end can tell that the
  // stored servers were kept.
  model->dnsRemoteServers = Strings{"1.1.1.1"};
  core.fail(id::reset_default_dns, coreFailure("refused at https://dns.example/tok-123"));
  int refreshes = 0;
  DirectDnsWatch watch;
  watch.refresh = [&] {
    ++refreshes;
    return settledFuture();
  };
  auto pressing = pressResetDnsToDefaults(host.element(), model.get(), watch,
                                          [this](const std::string& l) { logs.push_back(l); });
  settle(pressing);
  ASSERT_FALSE(pressing.failed());  // never reaches the loop's handler
  const auto text = host.shownText();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->startsWith("Couldn't save: ")) << text->toStdString();
  EXPECT_FALSE(text->contains("tok-123"));
  // One line in all, from the action's log and the model's together, so the failure is not
  // reported twice.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("DnsSettingsSection: resetting DNS to defaults failed: ")) << logs[0];
  // The token is kept out of the log as well as out of the notice; the two texts are checked
  // separately.
  EXPECT_EQ(logs[0].find("tok-123"), std::string::npos) << logs[0];
  EXPECT_EQ(model->dnsRemoteServers, Strings{"1.1.1.1"});
  EXPECT_EQ(refreshes, 0);
}

TEST_F(GeneralSettingsActionsTest, KillSwitchControlsLogTheirFailuresAndKeepTheStoredValues) {
  // Each stored value differs from the one asked for below, so a value stored in spite of its
  // failure would show.
  model->killSwitchEnabled = false;
  model->allowLanMode = bridge::AllowLanMode::never;
  model->networkProfile = bridge::NetworkProfile::private_;
  core.fail(id::set_kill_switch_enabled, coreFailure("no rights"));
  core.fail(id::set_allow_lan_mode, coreFailure("no rights"));
  core.fail(id::get_kill_switch_state, coreFailure("no network"));
  // The three actions are started one after the other before any is waited for. The checks of the
  // log lines by index expect the failures in that same order.
  auto killing = switchKillSwitch(model.get(), true, [this](const std::string& l) { logs.push_back(l); });
  auto lan = chooseAllowLanMode(model.get(), bridge::AllowLanMode::always,
                                [this](const std::string& l) { logs.push_back(l); });
  auto poll = pollNetworkProfile(model.get(), [this](const std::string& l) { logs.push_back(l); });
  settle(killing);
  settle(lan);
  settle(poll);
  EXPECT_FALSE(killing.failed());
  EXPECT_FALSE(lan.failed());
  EXPECT_FALSE(poll.failed());
  EXPECT_FALSE(model->killSwitchEnabled);
  EXPECT_EQ(model->allowLanMode, bridge::AllowLanMode::never);
  EXPECT_EQ(model->networkProfile, bridge::NetworkProfile::private_);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_TRUE(logs[0].starts_with("KillSwitchSettings: turning the kill switch on failed: ")) << logs[0];
  EXPECT_TRUE(logs[1].starts_with("KillSwitchSettings: setting the LAN mode failed: ")) << logs[1];
  EXPECT_TRUE(logs[2].starts_with("KillSwitchSettings: reading the network failed: ")) << logs[2];
  // No value moved, so the model must stay silent; controls that redraw on its signal have nothing
  // new to show.
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(GeneralSettingsActionsTest, TheNetworkProfileNotifiesOnlyWhenItMovedAndThePollRuleHolds) {
  model->networkProfile = bridge::NetworkProfile::public_;
  // The core answers the profile the model already holds, so this read must pass without a signal.
  // The second answer goes from public to domain and gives the single notification.
  core.answer(id::get_kill_switch_state,
              bridge::KillSwitchState{true, bridge::AllowLanMode::auto_, bridge::NetworkProfile::public_});
  auto same = pollNetworkProfile(model.get(), {});
  settle(same);
  EXPECT_EQ(notifications, 0);
  core.answer(id::get_kill_switch_state,
              bridge::KillSwitchState{true, bridge::AllowLanMode::auto_, bridge::NetworkProfile::domain});
  auto moved = pollNetworkProfile(model.get(), {});
  settle(moved);
  EXPECT_EQ(model->networkProfile, bridge::NetworkProfile::domain);
  EXPECT_EQ(notifications, 1);
  // Both conditions are needed: the kill switch on and the LAN mode automatic. The two lines after
  // this one each take one of them away.
  EXPECT_TRUE(pollsNetworkProfile(true, bridge::AllowLanMode::auto_));
  EXPECT_FALSE(pollsNetworkProfile(false, bridge::AllowLanMode::auto_));
  EXPECT_FALSE(pollsNetworkProfile(true, bridge::AllowLanMode::always));
}

TEST_F(GeneralSettingsActionsTest, TurnTunOnConnectsOnlyAfterTheSwitchAndNeverThrows) {
  struct Case {
    const char* name;
    bool tunFails;
    int connects;
  };
  for (const Case& c : {Case{"switch works", false, 1}, Case{"switch fails", true, 0}}) {
    SCOPED_TRACE(c.name);
    // The round that works leaves TUN on; going back to off makes the next switch a change again.
    model->tunEnabled = false;
    // Each round sets the core's reply anew, so a failure set in one round cannot carry over into
    // another.
    if (c.tunFails) core.fail(id::set_tun_enabled, coreFailure("helper missing"));
    else core.answerNothing(id::set_tun_enabled);
    int connects = 0;
    // Lines from an earlier round would spoil the count at the end of this one.
    logs.clear();
    auto turning = turnTunOnAndConnect(
        model.get(),
        [&] {
          ++connects;
          return settledFuture();
        },
        [this](const std::string& l) { logs.push_back(l); });
    settle(turning);
    EXPECT_FALSE(turning.failed());
    EXPECT_EQ(connects, c.connects);
    // A failed call leaves the stored value off, so "switch fails" ends with TUN off, no connect
    // and one log line.
    EXPECT_EQ(model->tunEnabled, !c.tunFails);
    EXPECT_EQ(logs.size(), c.tunFails ? 1u : 0u);
  }
}

TEST_F(GeneralSettingsActionsTest, TheLanProxySaveSendsPairsOnlyAndNeverLogsThePassword) {
  // A user without a password sends and stores no credentials.
  auto half = saveLanProxy(host.element(), model.get(), bridge::LanProxyMode::always, std::string("alice"),
                           std::nullopt, {});
  settle(half);
  EXPECT_TRUE(half.get());
  // The mode still goes through: a half-filled pair drops only the credentials, not the save.
  auto [mode, auth] = core.lastArgs<bridge::LanProxyMode, std::optional<bridge::LanProxyAuth>>(id::set_lan_proxy);
  EXPECT_EQ(mode, bridge::LanProxyMode::always);
  EXPECT_FALSE(auth.has_value());
  EXPECT_FALSE(model->lanProxyUser.has_value());
  // A failing save: "Couldn't save: {a}", the stored values kept, no log
  // line with the user or the password.
  core.fail(id::set_lan_proxy, coreFailure("port taken"));
  // Mode and credentials are both new here, so the check that the mode is still "always" shows
  // that nothing of a refused save was stored.
  auto failing = saveLanProxy(host.element(), model.get(), bridge::LanProxyMode::auto_, std::string("alice"),
                              std::string("s3cret-pass"), [this](const std::string& l) { logs.push_back(l); });
  settle(failing);
  EXPECT_FALSE(failing.get());
  const auto text = host.shownText();
  ASSERT_TRUE(text.has_value());
  // The core's own reason is passed on to the user, after the fixed start of the message.
  EXPECT_TRUE(text->startsWith("Couldn't save: ") && text->contains("port taken")) << text->toStdString();
  EXPECT_EQ(model->lanProxyMode, bridge::LanProxyMode::always);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(logs[0].find("alice"), std::string::npos);
}

TEST_F(GeneralSettingsActionsTest, AReachListEqualToTheStoredOneMakesNoCall) {
  // All four parts of the probe are filled, so one lost while a single list is replaced would show
  // in the comparison below.
  model->reachProbe = bridge::ReachProbe{{"a.example"}, {"b.example"}, std::string("RU"), true};
  auto same = storeReachList(model.get(), ReachListSide::global, Strings{"a.example"}, {});
  settle(same);
  EXPECT_EQ(core.calls(id::set_reach_probe), 0);
  // An empty list is a value like any other: it differs from the stored {"b.example"}, so it is
  // sent and not taken as "no change".
  auto other = storeReachList(model.get(), ReachListSide::domestic, Strings{}, {});
  settle(other);
  EXPECT_EQ(core.calls(id::set_reach_probe), 1);
  auto [sent] = core.lastArgs<bridge::ReachProbe>(id::set_reach_probe);
  // Only the domestic list is replaced; the global list, the "RU" text and the flag come from the
  // stored probe.
  EXPECT_EQ(sent, (bridge::ReachProbe{{"a.example"}, {}, std::string("RU"), true}));
}

TEST_F(GeneralSettingsActionsTest, AHappImportOfBlanksFailsAsEmptyAndNotesCountInTheNotice) {
  int imports = 0;
  // Checks the text it is given, so the spaces and the line break around the input below must be
  // gone before the importer runs.
  HappImporter importer = [&](std::string text) {
    ++imports;
    EXPECT_EQ(text, "happ://routing/abc");
    return answerNow(bridge::HappImportResult{"happ-1", {"dns", "fakeip"}});
  };
  auto blank = importHappText("  \n\t ", importer);
  settle(blank);
  ASSERT_TRUE(blank.failed());
  EXPECT_EQ(errorText(blank.error()), kHappInputEmpty);
  // The blank text is turned down before the importer is called, so nothing reaches the import
  // itself.
  EXPECT_EQ(imports, 0);
  auto good = importHappText("  happ://routing/abc \n", importer);
  settle(good);
  ASSERT_FALSE(good.failed());
  // Kept in a local of its own because the reference below points into it.
  const auto catalogue = ::vexo::app::testing::testCatalogue();
  const auto& t = *catalogue;
  // The notice gives the number of notes, here "dns" and "fakeip", so 2, and not their names. With
  // no notes the second sentence is left out.
  EXPECT_EQ(happImportedText(t, good.get()), QStringLiteral("Imported \"happ-1\". 2 Happ-specific fields ignored."));
  EXPECT_EQ(happImportedText(t, bridge::HappImportResult{"happ-1", {}}), QStringLiteral("Imported \"happ-1\"."));
}

TEST_F(GeneralSettingsActionsTest, TheRoutingIssuesSnackHidesOnlyOnTheRoutingPage) {
  EXPECT_FALSE(routingIssuesSnackShows([] { return true; }, {}));
  EXPECT_TRUE(routingIssuesSnackShows([] { return false; }, {}));
  // The return type has to be written out: a lambda that only throws would be deduced as void and
  // would not fit a function that returns bool. A failing check counts as "not on the page", so
  // the issues still get shown.
  EXPECT_TRUE(routingIssuesSnackShows([]() -> bool { throw std::logic_error("no router"); },
                                      [this](const std::string& l) { logs.push_back(l); }));
  ASSERT_EQ(logs.size(), 1u);
  // Only the start and the end of the line are compared; the type name between them is left open.
  EXPECT_TRUE(logs[0].starts_with("[routing-issues] the route check failed (")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with("); the snackbar shows")) << logs[0];
}

TEST_F(GeneralSettingsActionsTest, TheNetworkProfilePollRunsEvery5sOnlyWhileKillSwitchAndAutoLan) {
  model->killSwitchEnabled = true;
  model->allowLanMode = bridge::AllowLanMode::auto_;
  core.answer(id::get_kill_switch_state,
              bridge::KillSwitchState{true, bridge::AllowLanMode::auto_, bridge::NetworkProfile::private_});
  // Held by a pointer so that the test can end the poll halfway. The constructor starts it for the
  // model's current values; no update() is needed first.
  auto poll = std::make_unique<NetworkProfilePoll>(model.get(), host.clock(), [](const std::string&) {});
  // The first read is due at once but still goes through the clock, so even an advance of zero is
  // needed to set it off.
  host.clock()->advance(0ms);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::get_kill_switch_state) == 1; }));
  // 4999 ms after the first read there must be no second one; the single millisecond below
  // completes the 5 s and brings it.
  host.clock()->advance(4999ms);
  testing::runPending();
  EXPECT_EQ(core.calls(id::get_kill_switch_state), 1);
  host.clock()->advance(1ms);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::get_kill_switch_state) == 2; }));
  model->allowLanMode = bridge::AllowLanMode::always;
  // Writing the field directly tells the poll nothing; update() makes it look at the values again
  // and stop its timer.
  poll->update();
  EXPECT_FALSE(poll->running());
  // Ten seconds would hold two more reads if the timer were still running.
  host.clock()->advance(10s);
  testing::runPending();
  EXPECT_EQ(core.calls(id::get_kill_switch_state), 2);
  model->allowLanMode = bridge::AllowLanMode::auto_;
  poll->update();
  EXPECT_TRUE(poll->running());
  // The restarted poll has a read due that the clock has not yet reached. Destroying the poll must
  // cancel it, so the count stays at 2 although the clock moves on by 10 s.
  poll.reset();  // the section went
  host.clock()->advance(10s);
  testing::runPending();
  EXPECT_EQ(core.calls(id::get_kill_switch_state), 2);
}

TEST_F(GeneralSettingsActionsTest, ACopyPutsTheTextOnTheClipboardAndTellsItFor2s) {
  copyWithNotice(host.element(), QStringLiteral("192.168.1.5:7890"));
  // The clipboard belongs to the whole application, not to the host, so it is read back through
  // Qt.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("192.168.1.5:7890"));
  const auto text = host.shownText();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, QStringLiteral("Copied 192.168.1.5:7890 to clipboard"));
  // Exactly kCopyNoticeDuration, half as long as the settings notices stay.
  host.clock()->advance(2s);
  EXPECT_FALSE(host.shownText().has_value());
}

// In Arabic the notice is mirrored and the copied address stays whole: the
// text isolates it (U+2068 … U+2069), so its digits and ':' keep their order
// inside the right-to-left sentence. Until the Arabic texts are there the
// notice reads English, with no isolates.
TEST_F(GeneralSettingsActionsTest, ACopiedAddressStaysWholeInTheMirroredArabicNotice) {
  const QString address = QStringLiteral("192.168.1.5:7890");
  const std::shared_ptr<const texts::AppLocalizations> arabic = texts::catalogueForLocale(
      QLocale(QStringLiteral("ar")));
  // The same notice in both languages means the Arabic catalogue still falls back to English. The
  // test adapts to that and needs no change once the texts arrive.
  const bool arabicTexts = texts::copiedToClipboard(*arabic, address) !=
                           texts::copiedToClipboard(*texts::catalogueForLocale(QLocale(QStringLiteral("en"))), address);
  const QString isolated = QChar(0x2068) + address + QChar(0x2069);
  // One messenger per grabbed screen, kept here so that each lives on after the function that
  // builds its screen has returned.
  std::vector<std::unique_ptr<ScaffoldMessenger>> messengers;
  std::vector<std::pair<QString, Qt::LayoutDirection>> shown;
  std::vector<testing::GrabLook> looks;
  // The look's apply function is copied into the lambda, as the lambda runs only later, during the
  // grab, when the loop variable is gone.
  for (const testing::GrabLook& look : themeGrabLooks()) {
    // The notice comes once the look is on, so it takes the look's colours.
    looks.push_back({look.name, [&, apply = look.apply](QWidget* root) {
                       apply(root);
                       copyWithNotice(root->findChild<QWidget*>(QStringLiteral("copy-source")), address);
                       // The last messenger is the one of the screen being grabbed, since the
                       // builder below adds it before the look is put on.
                       QWidget* bar = messengers.back()->currentWidget();
                       ASSERT_NE(bar, nullptr);
                       shown.emplace_back(bar->findChild<QLabel*>(QStringLiteral("snackBarContent"))->text(),
                                          bar->layoutDirection());
                     }});
  }
  const std::array sizes{QSize(480, 240)};
  const QStringList files = testing::grabScreensIn(
      QStringLiteral("ar"), QStringLiteral("copied-address-notice"),
      [&]() -> QWidget* {
        auto* root = new QWidget;
        // The texts are attached to the root before any notice is shown, so that the notice is
        // built from the Arabic catalogue.
        provideLocalizedTexts(root, arabic);
        (new QWidget(root))->setObjectName(QStringLiteral("copy-source"));
        messengers.push_back(std::make_unique<ScaffoldMessenger>(root, host.clock()));
        // The app-wide key is pointed at this screen's messenger, because copyWithNotice takes no
        // messenger and would otherwise show its text in the host's.
        appScaffoldMessengerKey().attach(messengers.back().get());
        return root;
      },
      looks, sizes);
  // Puts the fixture's messenger back under the app-wide key before the local ones are destroyed
  // at the end of the test.
  appScaffoldMessengerKey().attach(&host.messenger());
  // Two looks at one size make two files, and each look adds one entry to the notices collected.
  EXPECT_EQ(files.size(), 2);
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& [text, direction] : shown) {
    EXPECT_EQ(direction, Qt::RightToLeft);
    EXPECT_TRUE(text.contains(address)) << text.toStdString();
    // The isolates are expected exactly when the Arabic text is in use; the plain address must be
    // there in either case.
    EXPECT_EQ(text.contains(isolated), arabicTexts) << text.toStdString();
  }
}

TEST_F(GeneralSettingsActionsTest, TheHappDialogStaysOpenOnAFailureAndClosesWithTheNotice) {
  // Records what the action does to its dialog. The busy values are kept as a list, since their
  // order matters and not just the last one.
  struct Dialog {
    std::vector<bool> busy;
    std::optional<QString> error;
    int closes = 0;
  };
  // The controls refer to the Dialog they are given, so it has to stay in scope until the import
  // has settled.
  auto controlsOf = [&](Dialog& d) {
    HappDialogControls c;
    c.dialog = host.element();
    c.setBusy = [&d](bool b) { d.busy.push_back(b); };
    c.setError = [&d](std::optional<QString> e) { d.error = std::move(e); };
    c.close = [&d] { ++d.closes; };
    return c;
  };
  HappImporter importer = [](std::string) { return answerNow(bridge::HappImportResult{"happ-2", {"a", "b"}}); };
  Dialog blank;
  auto failing = runHappImport(controlsOf(blank), " \t ", importer);
  settle(failing);
  ASSERT_FALSE(failing.failed());
  EXPECT_EQ(blank.closes, 0);
  // Busy goes on, then off again after the failure; left on, the open dialog could not show that
  // it is ready for another try.
  EXPECT_EQ(blank.busy, (std::vector<bool>{true, false}));
  ASSERT_TRUE(blank.error.has_value());
  EXPECT_TRUE(blank.error->contains("input is empty")) << blank.error->toStdString();
  // The failure belongs in the dialog's error line alone, so no notice appears beside it.
  EXPECT_FALSE(host.shownText().has_value());

  Dialog good;
  auto importing = runHappImport(controlsOf(good), "happ://routing/x", importer);
  settle(importing);
  // Closed once, and the notice is shown through the app's messenger, so it can outlast the
  // dialog.
  EXPECT_EQ(good.closes, 1);
  EXPECT_EQ(host.shownText(), QStringLiteral("Imported \"happ-2\". 2 Happ-specific fields ignored."));
}

}  // namespace
}  // namespace vexo::app::shell
