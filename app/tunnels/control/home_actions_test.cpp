/*
 * Runs the home screen's actions against a controller rig whose core is scripted, and checks what
 * the user and the core would notice. A fixture test first queues the core's answers, events or
 * holds, then calls the action, settles the returned future and reads the controller's phase, the
 * core's call counts and the snack bar text. Where a dialog is expected, the test waits for it and
 * clicks or pops it before settling, because the action's future depends on that answer. The
 * ConnectPressTest cases check the pure decision and naming functions without the rig.
 */
#include "app/tunnels/control/home_actions.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using namespace std::chrono_literals;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;
using store_testing::settle_models;
using store_testing::wireGuard;

using action_testing::answered;

// Every test gets a new rig, host widget and launcher, so call counts start at zero and no tunnel
// runs until the test connects one.
class HomeActionsTest : public ::testing::Test {
 protected:
  // Builds a new context on each call, holding plain pointers to the fixture's members. Recovery
  // hooks and the automatic group model stay unset; a test that needs them fills them in on its
  // own copy.
  HomeActionContext context() {
    HomeActionContext c;
    c.controller = &r.controller;
    c.appState = &r.appState;
    c.links = &links;
    c.messenger = &ui.key;
    c.confirmSwitch = [this](QWidget*, const ZaviraEntry& running, const ZaviraEntry& pressed) {
      // Written as running->pressed, so pressing b while a runs records "a->b". A swapped argument
      // order would show up here.
      asked.push_back(entryId(running) + "->" + entryId(pressed));
      // The answer is read when the question is asked, so a test can change switchAnswer between
      // two presses.
      return answered(switchAnswer);
    };
    return c;
  }
  // The lookup's result is dereferenced directly, so the id must be one the rig's list holds, such
  // as "a" or "b".
  const ZaviraEntry& entry(const std::string& entryId) const { return *r.list.entryById(entryId); }

  // Brings tunnel a up, for the tests that need a running one. The connected event is queued
  // before the connect so that it is there when the controller listens for it.
  void connectA() {
    r.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
    auto connecting = r.controller.connect(entry("a"), &r.appState, false);
    r.settle(connecting);
    // The settled connect call alone does not prove the phase, which follows from the streamed
    // event, so the helper waits for the phase itself.
    ASSERT_TRUE(runUntil([&] { return std::holds_alternative<PhaseConnected>(r.controller.phase()); }));
  }
  // Runs the pending work after the future has settled, so that the expectations see its effects
  // too.
  void settle(const bridge::Future<void>& f) {
    settle_models(f);
    runPending();
  }
  std::string snackText() const { return ui.snackText(); }
  // Counts over the whole test, including the connect made by connectA, so later checks compare
  // with a count taken before the action.
  int connects() const { return r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough); }

  // The declaration order matters: the rig is built from this directory's path, ui from the rig's
  // clock, and the two references below from ui. Members are destroyed in reverse, so the
  // directory goes last.
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  action_testing::ActionHost ui{r.clock};
  QWidget& host = ui.widget;
  shell::ScaffoldMessenger& messenger = ui.messenger;
  uikit::FakeUrlLauncher links;
  std::vector<std::string> asked;
  // Declines by default, so a switch happens only in a test that asks for it.
  bool switchAnswer = false;
};

// No tunnel is connected here, so the check has to end with a result of its own instead of an
// answer from the core.
TEST_F(HomeActionsTest, TheCheckWithoutATunnelSaysNoActiveTunnelAndNotifiesAtBothEnds) {
  HomeConnectionCheck check;
  std::vector<std::pair<bool, bool>> seen;  // busy, has a result
  // Attached before the run so that the notice at its start is seen as well. The state is read
  // inside the notice, which shows what a listener would find at that moment: busy without a
  // result, then a result and no longer busy.
  QObject::connect(&check, &HomeConnectionCheck::changed,
                   [&] { seen.emplace_back(check.busy(), check.lastResult().has_value()); });
  auto running = check.run(r.controller);
  settle(running);
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  ASSERT_TRUE(check.lastResult());
  EXPECT_FALSE(check.lastResult()->ok);
  EXPECT_EQ(check.lastResult()->error, "no active tunnel");
}

// One connected tunnel serves all the cases. What differs is the core's answer and the health
// verdict the controller held before it.
TEST_F(HomeActionsTest, TheCheckCarriesTheCoresAnswerAndTellsTheController) {
  connectA();
  struct Case {
    bridge::ConnectionTestResult answer;
    // Empty stands for no verdict yet, which differs from false: the second case goes from empty
    // to false, while the third keeps its true after the same failed answer.
    std::optional<bool> healthyBefore;
    std::optional<bool> healthyAfter;
  };
  const std::vector<Case> cases = {
      // An answered check is a sign of traffic.
      {{true, 42u, 3.5, "fine"}, false, true},
      // A failed check before any verdict marks the tunnel as carrying nothing.
      {{false, std::nullopt, std::nullopt, "timed out"}, std::nullopt, false},
      // A tunnel that carried traffic is only checked again soon.
      {{false, std::nullopt, std::nullopt, "timed out"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.error.value_or(""));
    // Both values are set anew for each case, since the controller is shared and the case before
    // would otherwise leave its verdict and its check time behind.
    r.controller.probes_.healthy = c.healthyBefore;
    r.controller.probes_.healthyCheckRef.reset();
    r.core.answer(id::ZaviraHandle_test_connection, c.answer);
    HomeConnectionCheck check;
    auto running = check.run(r.controller);
    settle(running);
    ASSERT_TRUE(check.lastResult());
    EXPECT_EQ(check.lastResult()->ok, c.answer.ok);
    // The text of an answer goes to detail even when the answer is a failure. The error field
    // stays empty because the call itself went through.
    EXPECT_EQ(check.lastResult()->detail, c.answer.error);
    EXPECT_EQ(check.lastResult()->error, std::nullopt);
    EXPECT_EQ(r.controller.healthy(), c.healthyAfter);
    if (c.healthyBefore == true && !c.answer.ok) {
      // The next automatic pass 30 s from now, not 120 s.
      ASSERT_TRUE(r.controller.probes_.healthyCheckRef);
      // Checks both sides of the limit, the earlier one first: nothing is due 29 s from now, and a
      // pass is due at 30 s. The rig's clock does not move, only the time handed in.
      EXPECT_FALSE(r.controller.probes_.takeDuePass(r.clock->now() + 29s));
      EXPECT_TRUE(r.controller.probes_.takeDuePass(r.clock->now() + 30s));
    }
  }
}

// The core's call is held open so that the check stays busy for as long as the test needs. Only
// then can a second run meet the first one.
TEST_F(HomeActionsTest, AFailedCheckCallBecomesAResultAndASecondRunWhileBusyDoesNothing) {
  connectA();
  // The message mixes plain words with an address that carries a query value, so that the end of
  // the test can tell which of the two reaches the result.
  r.core.panic(id::ZaviraHandle_test_connection, "probe crashed at https://host.example/?key=s3cret");
  auto held = r.core.hold(id::ZaviraHandle_test_connection);
  HomeConnectionCheck check;
  auto first = check.run(r.controller);
  // Once one call waits at the hold, the first run has surely reached the core, and the second run
  // below cannot overtake it.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  auto second = check.run(r.controller);
  // The second run returns a finished future and leaves the busy state alone, since that belongs
  // to the first run. The call count of 1 further down shows that it never reached the core.
  EXPECT_TRUE(second.ready());
  EXPECT_TRUE(check.busy());
  held.release();
  settle(first);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_connection), 1);
  ASSERT_TRUE(check.lastResult());
  EXPECT_FALSE(check.lastResult()->ok);
  ASSERT_TRUE(check.lastResult()->error);
  // The query value must not appear in the text a user may see, while the words that say what
  // happened must stay.
  EXPECT_EQ(check.lastResult()->error->find("s3cret"), std::string::npos) << *check.lastResult()->error;
  EXPECT_NE(check.lastResult()->error->find("probe crashed"), std::string::npos) << *check.lastResult()->error;
  EXPECT_FALSE(check.busy());
}

// Goes through the button's outcomes in one sequence, each step starting from the state the last
// one left: idle, a running, a still running after the refusal, b running, idle.
TEST_F(HomeActionsTest, TheConnectButtonDisconnectsAsksBeforeSwitchingAndConnects) {
  // Queues the event that lets the next connect reach the connected phase. It is called before
  // each press that should connect, and not before the declined one.
  const auto connectedNext = [&] {
    r.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  };
  // Idle: a press connects without a question.
  connectedNext();
  auto pressing = pressConnectButton(&host, entry("a"), context());
  settle(pressing);
  ASSERT_TRUE(runUntil([&] { return std::holds_alternative<PhaseConnected>(r.controller.phase()); }));
  EXPECT_EQ(connects(), 1);
  EXPECT_TRUE(asked.empty());

  // Another tunnel: asked first; declining leaves the first one running.
  switchAnswer = false;
  auto declined = pressConnectButton(&host, entry("b"), context());
  settle(declined);
  // The question came with a running and b pressed. Since the answer was no, neither the active
  // tunnel nor the connect count may change.
  EXPECT_EQ(asked, std::vector<std::string>{"a->b"});
  EXPECT_EQ(r.controller.activeZaviraId(), "a");
  EXPECT_EQ(connects(), 1);

  switchAnswer = true;
  connectedNext();
  auto accepted = pressConnectButton(&host, entry("b"), context());
  settle(accepted);
  EXPECT_EQ(r.controller.activeZaviraId(), "b");
  EXPECT_EQ(connects(), 2);

  // The connected tunnel's own button disconnects it, without a question.
  auto stopping = pressConnectButton(&host, entry("b"), context());
  settle(stopping);
  EXPECT_TRUE(r.controller.idle());
  // Still the two questions from the declined and the accepted switch, so the disconnect added
  // none.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(snackText(), "");
}

// The rights are taken away after a is already running, which leaves two presses to compare under
// the same settings: b needs a connect and is refused, a needs only a disconnect and goes through.
TEST_F(HomeActionsTest, TunWithoutAdministratorRightsRefusesAConnectButNotADisconnect) {
  connectA();
  r.appState.tunEnabled = true;
  r.appState.isAdministrator = false;
  auto refused = pressConnectButton(&host, entry("b"), context());
  settle(refused);
  EXPECT_EQ(snackText(),
            "TUN mode requires administrator rights — restart the app as administrator, or turn TUN off to "
            "connect as a local proxy.");
  // The refusal comes before the switch question. Asking first would let the user agree to a
  // switch that is then refused.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r.controller.activeZaviraId(), "a");

  auto stopping = pressConnectButton(&host, entry("a"), context());
  settle(stopping);
  EXPECT_TRUE(r.controller.idle());
}

// The setting is stored in both situations. While idle nothing else happens, and with a running
// tunnel each change also shows a notice and reconnects once.
TEST_F(HomeActionsTest, TheTunSwitchStoresWhileIdleAndReconnectsTheRunningTunnel) {
  auto idleSwitch = switchTunMode(&host, false, context());
  settle(idleSwitch);
  EXPECT_FALSE(r.appState.tunEnabled);
  EXPECT_EQ(r.core.calls(id::set_tun_enabled), 1);
  // With no tunnel to restart, the switch must not start one, nor announce a reconnect.
  EXPECT_EQ(connects(), 0);
  EXPECT_EQ(snackText(), "");

  connectA();
  struct Case {
    bool value;
    const char* notice;
  };
  for (const Case& c : {Case{true, "TUN enabled — reconnecting…"}, Case{false, "Proxy-only — reconnecting…"}}) {
    SCOPED_TRACE(c.notice);
    messenger.clearSnackBars();
    // Taken anew for each case because connectA and the earlier case have already raised the
    // count.
    const int before = connects();
    auto switching = switchTunMode(&host, c.value, context());
    settle(switching);
    EXPECT_EQ(r.appState.tunEnabled, c.value);
    EXPECT_EQ(snackText(), c.notice);
    EXPECT_EQ(connects(), before + 1);
    EXPECT_EQ(r.controller.activeZaviraId(), "a");
    EXPECT_TRUE(r.controller.automatic());  // a reconnect after a changed setting
  }
}

TEST_F(HomeActionsTest, AProxyCountAsksTheCoreOnlyForAText) {
  int asks = 0;
  // Returns the length of the text as the count, so the result proves that the text was passed on:
  // "proxies" has 7 characters and gives 7.
  CountProxiesCall count = [&](const std::string& yaml) {
    ++asks;
    return answered<std::int64_t>(static_cast<std::int64_t>(yaml.size()));
  };
  auto none = cardProxyCount(count, "");
  settle_models(none);
  // An empty text gives no count at all instead of 0, and the counter shows that the core was not
  // asked.
  EXPECT_EQ(none.get(), std::nullopt);
  EXPECT_EQ(asks, 0);
  auto some = cardProxyCount(count, "proxies");
  settle_models(some);
  EXPECT_EQ(some.get(), std::optional<std::int64_t>(7));
  EXPECT_EQ(asks, 1);
}

// The user is told in the same words whether the launcher fails, the link is of a kind that may
// not be opened, or there is no launcher.
TEST_F(HomeActionsTest, TheOperatorsPageSaysSoWhenItCannotOpen) {
  struct Case {
    const char* link;
    bool fail;
    const char* snack;
  };
  const std::vector<Case> cases = {
      {"https://operator.example/account", false, ""},
      {"https://operator.example/account", true, "Couldn't open the account page"},
      {"file:///etc/passwd", false, "Couldn't open the account page"},  // never a local file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.fail ? " failing" : ""));
    messenger.clearSnackBars();
    // In the third case the launcher would succeed, so the message there can only come from the
    // link being turned down.
    links.fail = c.fail;
    links.opened.clear();
    auto opening = openOperatorPage(&host, c.link, context());
    settle(opening);
    EXPECT_EQ(snackText(), c.snack);
  }
  HomeActionContext without = context();
  // A context without a launcher has to end in the message as well, not in a null access.
  without.links = nullptr;
  auto opening = openOperatorPage(&host, "https://operator.example/", without);
  settle(opening);
  EXPECT_EQ(snackText(), "Couldn't open the account page");
}

// The hooks write into one shared list, so the final comparison covers which of them ran, for
// which entry and in what order.
TEST_F(HomeActionsTest, TheRecoveryCardRunsTheRecoveryAndAllowsEveryServerAgain) {
  std::vector<std::string> calls;
  bool exhausted = false;
  HomeActionContext c = context();
  c.recovery.run = [&](const ZaviraEntry& e, bool byUser) {
    calls.push_back("run:" + entryId(e) + (byUser ? ":user" : ""));
    return shell::settledFuture();
  };
  // Captured by reference, so the loop below changes the answer between its two rounds.
  c.recovery.exhausted = [&](const std::string&) { return exhausted; };
  c.recovery.setIdle = [&](const std::string& entryId) { calls.push_back("idle:" + entryId); };
  AutoGroupModel groups(
      r.core.api(), r.store, [this] { return r.list.entries(); }, r.clock);
  c.autoGroups = &groups;

  auto updating = updateSubscriptionNow(&host, entry("a"), c);
  settle(updating);
  for (const bool ranOut : {false, true}) {
    exhausted = ranOut;
    auto allowing = allowAllServers(&host, entry("a"), c);
    settle(allowing);
    // Checked in both rounds, so that a missing "idle" record means the step was skipped and not
    // that the action failed.
    ASSERT_FALSE(allowing.failed());
  }
  // The update passes the user flag, hence "run:a:user". Allowing all servers runs twice but
  // leaves a single "idle:a": the recovery is set idle only in the round where it was exhausted.
  EXPECT_EQ(calls, (std::vector<std::string>{"run:a:user", "idle:a"}));
}

// Checks the real dialog that the other tests replace by the recording confirmSwitch. The first
// entry is the running tunnel and the second the one to connect.
TEST_F(HomeActionsTest, TheRoutersSwitchQuestionNamesBothTunnelsAsPlainText) {
  const auto topDialog = [&] { return ui.topDialog(); };
  const SwitchConfirmation ask = routerSwitchConfirmation();
  for (const bool yes : {false, true}) {
    auto asking = ask(&host, entry("a"), entry("b"));
    // The future ends only with the user's answer, so settling it before the dialog is up and
    // clicked would wait for nothing.
    ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
    EXPECT_EQ(topDialog()->findChild<QLabel*>("switch-title")->text().toStdString(), "Switch tunnels?");
    auto* text = topDialog()->findChild<QLabel*>("switch-text");
    // Tunnel names come from outside the app's own texts, and a label that detects rich text would
    // render markup in them.
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    EXPECT_EQ(text->text().toStdString(), "wg a is currently active. Disconnect it and connect wg b?");
    // The "&" is shown as written, not taken as a shortcut mark.
    auto* confirm = topDialog()->findChild<QPushButton*>("switch-confirm");
    EXPECT_EQ(confirm->text().toStdString(), "Disconnect && Connect");
    // Qt draws "&&" in a button's text as one "&". The accessible name has no such rule and
    // therefore carries the single sign.
    EXPECT_EQ(confirm->accessibleName().toStdString(), "Disconnect & Connect");
    topDialog()->findChild<QPushButton*>(yes ? "switch-confirm" : "switch-cancel")->click();
    settle_models(asking);
    EXPECT_EQ(asking.get(), yes);
  }
}

// Another VPN owning the default route: a TUN-mode connect asks first
// ("Connect anyway" goes on, Cancel leaves it), the proxy mode does not, and
// nothing is asked while the probe finds nothing.
TEST_F(HomeActionsTest, AnotherVpnIsOnAsksBeforeATunConnect) {
  // The probe reads this list each time it is called, so a case can change what it finds without
  // providing a new probe.
  std::vector<std::string> others = {"utun3", "ppp0"};
  int probes = 0;
  shell::ProviderScope scope;
  // The deleter does nothing because the rig owns the controller and the app state. The scope only
  // lends them out.
  scope.provide(std::shared_ptr<ActiveZaviraController>(&r.controller, [](auto*) {}));
  scope.provide(std::shared_ptr<shell::AppStateModel>(&r.appState, [](auto*) {}));
  scope.provide(std::make_shared<OtherVpnProbe>([&] {
    // Counted because the test also checks when the probe is left alone, which the dialog by
    // itself cannot show.
    ++probes;
    return answered(others);
  }));
  shell::attachScope(&host, &scope);
  r.appState.isAdministrator = true;
  const auto connected = [&] {
    r.core.streamItem(id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  };
  struct Case {
    const char* what;
    bool tun;
    bool vpn;
    const char* press;  // the dialog's button, "" for no dialog
    bool connects;
  } cases[] = {
      {"cancel keeps it off", true, true, "other-vpn-cancel", false},
      {"connect anyway", true, true, "other-vpn-confirm", true},
      {"nothing else on", true, false, "", true},
      {"the proxy works beside it", false, true, "", true},
  };
  for (const Case& c : cases) {
    // A case that connected leaves a running, and the same press would then disconnect it instead
    // of starting the connect under test.
    if (!r.controller.idle()) {
      auto stopping = r.controller.disconnect();
      settle(stopping);
    }
    r.appState.tunEnabled = c.tun;
    others = c.vpn ? std::vector<std::string>{"utun3", "ppp0"} : std::vector<std::string>{};
    const int before = connects();
    const int probesBefore = probes;
    connected();
    // Built from the scope attached to the host, which is how the probe gets into the action. Only
    // the messenger is replaced, by the fixture's own key.
    HomeActionContext asked = homeActionContextOf(&host);
    asked.messenger = &ui.key;
    auto pressing = pressConnectButton(&host, entry("a"), asked);
    // Without a dialog the press can be settled directly. With one, the button has to be clicked
    // first.
    if (*c.press != '\0') {
      ASSERT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; })) << c.what;
      QWidget* dialog = ui.topDialog();
      EXPECT_EQ(dialog->findChild<QLabel*>("other-vpn-title")->text().toStdString(), "Another VPN is on") << c.what;
      EXPECT_EQ(dialog->findChild<QLabel*>("other-vpn-text")->text().toStdString(),
                "Another VPN app already carries this Mac's traffic (utun3, ppp0). TUN mode doesn't work beside it: "
                "turn the other VPN off first, or switch TUN mode off and use the proxy.")
          << c.what;
      EXPECT_EQ(dialog->findChild<QPushButton*>("other-vpn-confirm")->text().toStdString(), "Connect anyway");
      dialog->findChild<QPushButton*>(c.press)->click();
    }
    settle(pressing);
    EXPECT_EQ(ui.topDialog(), nullptr) << c.what;
    EXPECT_EQ(connects() - before, c.connects ? 1 : 0) << c.what;
    // TUN mode costs one probe per connect, whatever it finds. In the last case the list names two
    // interfaces, yet the proxy mode never asks for it.
    EXPECT_EQ(probes - probesBefore, c.tun ? 1 : 0) << c.what;
  }
  // The host belongs to the fixture and outlives the local scope, so it must let go of the scope
  // before the test returns.
  shell::attachScope(&host, nullptr);
}

// The second argument selects the wording for corporate networks. A result of true means that the
// connect may go on.
TEST_F(HomeActionsTest, TheOtherVpnCheckWithoutARouterRefusesAndNamesCorporateNetworks) {
  const OtherVpnProbe probe = [] { return answered(std::vector<std::string>{"utun3"}); };
  QWidget alone;  // no router above it
  shell::provideLocalizedTexts(&alone, ::vexo::app::testing::testCatalogue());
  auto refused = preConnectOtherVpnCheck(&alone, false, probe);
  settle_models(refused);
  // The probe found another VPN, but there is nowhere to show the question, so the answer is no
  // instead of an unasked connect.
  EXPECT_FALSE(refused.get());
  auto corporate = preConnectOtherVpnCheck(&host, true, probe);
  ASSERT_TRUE(runUntil([&] { return ui.topDialog() != nullptr; }));
  EXPECT_EQ(ui.topDialog()->findChild<QLabel*>("other-vpn-text")->text().toStdString(),
            "Another VPN app already carries this Mac's traffic (utun3). Corporate networks need TUN mode, and beside "
            "another VPN neither works: turn the other VPN off first.");
  ui.router->pop();  // dismissed: as Cancel
  settle_models(corporate);
  EXPECT_FALSE(corporate.get());
  // The platform's own probe finds nothing here: no question.
  auto plain = preConnectOtherVpnCheck(&host, false);
  settle_models(plain);
  EXPECT_TRUE(plain.get());
  EXPECT_EQ(ui.topDialog(), nullptr);
}

}  // namespace
}  // namespace vexo::app::tunnels

namespace vexo::app::tunnels {
namespace {

// Several rows match more than one rule and so pin the order. With another tunnel live and TUN on
// without rights, the refusal wins over the switch question; with the entry itself live, the
// disconnect wins over the refusal. The button is blocked exactly in the refusal rows.
TEST(ConnectPressTest, ThePressTableFirstMatchWins) {
  struct Case {
    ConnectPressInput input;
    ConnectPress press;
    bool blocked;
  };
  // isActive, activeLive, otherLive, tunEnabled, administrator
  const Case cases[] = {
      {{false, false, false, true, true}, ConnectPress::connect, false},
      {{false, false, false, false, false}, ConnectPress::connect, false},
      {{true, false, false, true, true}, ConnectPress::connect, false},  // active but failed or idle
      {{true, true, false, true, true}, ConnectPress::disconnect, false},
      {{true, true, false, true, false}, ConnectPress::disconnect, false},  // a running tunnel may still stop
      {{false, false, false, true, false}, ConnectPress::refuseTunWithoutAdmin, true},
      {{true, false, false, true, false}, ConnectPress::refuseTunWithoutAdmin, true},
      {{false, false, true, true, false}, ConnectPress::refuseTunWithoutAdmin, true},
      {{false, false, true, true, true}, ConnectPress::askSwitch, false},
      {{false, false, true, false, false}, ConnectPress::askSwitch, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(connectPressOf(cases[i].input), cases[i].press);
    EXPECT_EQ(connectButtonBlocked(cases[i].input), cases[i].blocked);
  }
}

// Connecting and disconnecting share the busy state, so the button does not tell the two
// directions apart.
TEST(ConnectPressTest, ThePowerButtonFollowsThePhase) {
  using common::ConnectButtonPhase;
  const ZaviraEntry e = store_testing::wireGuard("a");
  EXPECT_EQ(powerButtonStateOf(PhaseIdle{}), ConnectButtonPhase::idle);
  EXPECT_EQ(powerButtonStateOf(PhaseConnecting{e}), ConnectButtonPhase::busy);
  EXPECT_EQ(powerButtonStateOf(PhaseDisconnecting{e}), ConnectButtonPhase::busy);
  EXPECT_EQ(powerButtonStateOf(PhaseConnected{.entry = e}), ConnectButtonPhase::on);
  EXPECT_EQ(powerButtonStateOf(PhaseFailed{}), ConnectButtonPhase::error);
}

TEST(ConnectPressTest, TheSwitchQuestionNamesAnAutomaticEntryAfterItsSubscription) {
  const auto english = texts::catalogueForLocale(QLocale(QStringLiteral("en")));
  // Knows only "s1". The markup in its name must come out unchanged, since the name is data and
  // the dialog shows plain text.
  const SubscriptionNameLookup names = [](const std::string& id) -> std::optional<QString> {
    if (id == "s1") return QStringLiteral("Provider <b>One</b>");
    return std::nullopt;
  };
  // Builds an automatic entry that differs only in its subscription and group. The display name is
  // set to a word that none of the expected names contains.
  const auto autoEntry = [](std::optional<std::string> subscription, std::optional<AutoGroupInfo> group) {
    ClashZaviraEntry e;
    e.id = "auto-x";
    e.displayName = "ignored";
    e.subscriptionId = std::move(subscription);
    e.subscriptionItemKey = "vexo-auto";
    e.autoGroup = std::move(group);
    return ZaviraEntry{e};
  };
  AutoGroupInfo all;
  AutoGroupInfo named;
  named.kind = AutoGroupKind::operator_;
  named.name = "Fast";
  struct Case {
    ZaviraEntry entry;
    SubscriptionNameLookup lookup;
    QString name;
  };
  // With or without group details, "s1" gives "Auto · " and the subscription's name. An unknown
  // "s2" or an empty lookup leaves just "Auto". A named operator group and a WireGuard entry keep
  // their usual title.
  const Case cases[] = {
      {autoEntry("s1", std::nullopt), names, QStringLiteral("Auto · Provider <b>One</b>")},
      {autoEntry("s1", all), names, QStringLiteral("Auto · Provider <b>One</b>")},
      {autoEntry("s2", all), names, QStringLiteral("Auto")},
      {autoEntry("s1", all), {}, QStringLiteral("Auto")},
      {autoEntry("s1", named), names, zaviraEntryTitle(*english, autoEntry("s1", named))},
      {store_testing::wireGuard("w"), names, zaviraEntryTitle(*english, store_testing::wireGuard("w"))},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(switchDialogName(*english, cases[i].entry, cases[i].lookup), cases[i].name);
  }
}

// Navigation and connect are checked apart: the connect is held, so the page has to open while its
// outcome is still unknown.
TEST_F(HomeActionsTest, OpeningAnEntryShowsItsPageAtOnceEvenWhenTheConnectFails) {
  shell::RouterConfig config;
  config.routes.push_back({.path = "/", .builder = [](const shell::RouteState&) { return new QLabel("List"); }});
  config.routes.push_back(
      {.path = "/zavira/:id", .builder = [](const shell::RouteState&) { return new QLabel("Tunnel"); }});
  shell::Router router(std::move(config));
  router.go("/");
  shell::setPageRouter(&host, &router);
  shell::ProviderScope scope;
  // Borrowed: the rig owns them.
  scope.provide(std::shared_ptr<ActiveZaviraController>(&r.controller, [](ActiveZaviraController*) {}));
  scope.provide(std::shared_ptr<shell::AppStateModel>(&r.appState, [](shell::AppStateModel*) {}));
  shell::attachScope(&host, &scope);

  // The hold and the failure apply to the same call: it waits first, and fails once it is
  // released.
  auto held = r.core.hold(id::ZaviraHandle_connect_via_clash_passthrough);
  r.core.fail(id::ZaviraHandle_connect_via_clash_passthrough, bridge::WgError{bridge::WgError::ZaviraInit{"no"}});
  auto opening = connectAndOpenZavira(&host, entry("b"));
  // Read straight after the call, before the test runs any events, so the route must have changed
  // within the call itself.
  EXPECT_EQ(router.currentLocation(), "/zavira/b");
  EXPECT_FALSE(opening.ready());
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  held.release();
  settle(opening);
  // The failed connect must not lead back to the list; the tunnel's page stays open.
  EXPECT_EQ(router.currentLocation(), "/zavira/b");
  EXPECT_EQ(connects(), 1);
  EXPECT_FALSE(std::holds_alternative<PhaseConnected>(r.controller.phase()));
}

}  // namespace
}  // namespace vexo::app::tunnels
