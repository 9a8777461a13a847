/*
 * Checks the tray side of "vexo/status_item" at three levels: the pure functions that build the
 * map and the corporate lines, the bridge over a real controller and list, and the corporate
 * source over its controller. The map tests pass hand-made inputs to buildTrayMap and compare keys
 * and English texts. The bridge tests join the two ends of one MessengerLink: the bridge sits on
 * app(), while the fixture on host() plays the desktop program, recording what the bridge sends
 * and issuing menu commands. Delivery goes through the Qt event loop, so the loop has to be run
 * before recorded calls are counted.
 */
#include "app/root/status_item_bridge.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/corporate/corporate_test_support.hpp"
#include "app/shell/model_support.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/qt_executor.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;
using tunnels::control_testing::ControllerRig;
using uikit::Value;

std::shared_ptr<const texts::AppLocalizations> english() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

// Walks the map in its stored order, so comparing the result with a list checks the order of the
// keys as well as their presence. The argument has to be a map with string keys, because both
// lookups are dereferenced unchecked.
std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : *map.get_if<uikit::ValueMap>()) keys.push_back(*k.get_if<std::string>());
  return keys;
}

std::string textAt(const Value& map, const char* key) {
  const Value* v = map.find(key);
  return v && v->get_if<std::string>() ? *v->get_if<std::string>() : std::string("<none>");
}

bool boolAt(const Value& map, const char* key) { return *map.find(key)->get_if<bool>(); }

// The texts are fixed and say "connected" whatever the flags are; the cases below that pass false
// depend on the flag, not on the wording.
CorporateTrayLine corpLine(bool connected, bool busy = false) {
  CorporateTrayLine l;
  l.id = "c1";
  l.line = QStringLiteral("Office: connected");
  l.action = QStringLiteral("Disconnect Office");
  l.on = true;
  l.connected = connected;
  l.busy = busy;
  return l;
}

TEST(StatusItemMap, KeysInOrderAndOptionalKeysOnlyWhenPresent) {
  const auto t = english();
  TrayInputs plain;
  // With nothing optional set, "detail" and "corporate" are left out, yet "accent" stays in the
  // list of keys.
  EXPECT_EQ(keysOf(buildTrayMap(*t, plain)), (std::vector<std::string>{"connected", "busy", "state", "toggle", "open",
                                                                       "quit", "accent", "hintTitle", "hintBody"}));
  TrayInputs full;
  full.phase = TrayPhase::connected;
  full.phaseTitle = QStringLiteral("Home");
  full.detail = QStringLiteral("Server a is not answering. Switched to b");
  full.lines = {corpLine(false)};
  full.accent = 0xFF22AA88u;
  const Value map = buildTrayMap(*t, full);
  EXPECT_EQ(keysOf(map), (std::vector<std::string>{"connected", "busy", "state", "toggle", "open", "quit", "accent",
                                                   "detail", "hintTitle", "hintBody", "corporate"}));
  // An opaque colour does not fit the codec's int32.
  EXPECT_EQ(*map.find("accent"), Value(static_cast<std::int64_t>(0xFF22AA88u)));
  // An absent accent is sent as an explicit null under its key, unlike "detail", whose key
  // disappears.
  EXPECT_TRUE(buildTrayMap(*t, plain).find("accent")->is_null());
}

// Two rules are easy to miss in this table. "connected" and the VPN hint cover corporate
// connections too: the last row is idle, yet one connected corporate line makes both apply. The
// disconnect label names the tunnel only when a corporate line is present, so "Disconnect" becomes
// "Disconnect Home" in the second row.
TEST(StatusItemMap, StateToggleAndHintByPhase) {
  const auto t = english();
  struct Case {
    const char* name;
    TrayPhase phase;
    bool withCorp;
    bool corpConnected;
    std::string state, toggle, hint;
    bool connected, busy;
  };
  const std::string vpn = "The window is closed, and the VPN keeps working. Open the app or quit it from this icon.";
  const std::string bg =
      "The window is closed, and Vexo Zavira keeps running in the background. Open the app or quit it from this icon.";
  const Case cases[] = {
      {"connected, no corporate", TrayPhase::connected, false, false, "Connected · Home", "Disconnect", vpn, true,
       false},
      {"connected, a corporate line", TrayPhase::connected, true, false, "Connected · Home", "Disconnect Home", vpn,
       true, false},
      {"connecting", TrayPhase::connecting, false, false, "Connecting…", "Disconnect", vpn, false, true},
      {"disconnecting", TrayPhase::disconnecting, false, false, "Not connected", "Connect Next", bg, false, false},
      {"idle", TrayPhase::idle, false, false, "Not connected", "Connect Next", bg, false, false},
      {"idle, corporate connected", TrayPhase::idle, true, true, "Not connected", "Connect Next", vpn, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayInputs in;
    in.phase = c.phase;
    // The disconnecting row therefore carries both titles, "Home" and "Next", and its expected
    // "Connect Next" shows that the label comes from the target, as it does when idle.
    if (c.phase != TrayPhase::idle) in.phaseTitle = QStringLiteral("Home");
    in.targetTitle = QStringLiteral("Next");
    if (c.withCorp) in.lines = {corpLine(c.corpConnected)};
    const Value map = buildTrayMap(*t, in);
    EXPECT_EQ(textAt(map, "state"), c.state);
    EXPECT_EQ(textAt(map, "toggle"), c.toggle);
    EXPECT_EQ(textAt(map, "hintBody"), c.hint);
    EXPECT_EQ(boolAt(map, "connected"), c.connected);
    EXPECT_EQ(boolAt(map, "busy"), c.busy);
  }
  // With no phase title and no target there is nothing to toggle, and the label is sent as an
  // empty string.
  TrayInputs none;
  EXPECT_EQ(textAt(buildTrayMap(*t, none), "toggle"), "");
}

// In these rows the action follows keptOn, giving "Disconnect" when it is set and "Connect"
// otherwise, while busy is true just for connecting and reconnecting.
TEST(StatusItemMap, CorporateLinesByStateWithCleanNames) {
  const auto t = english();
  struct Case {
    CorpTrayState state;
    bool keptOn;
    std::string line, action;
    bool connected, busy;
  };
  const Case cases[] = {
      {CorpTrayState::off, false, "Off ice: off", "Connect Off ice", false, false},
      {CorpTrayState::connecting, true, "Off ice: connecting…", "Disconnect Off ice", false, true},
      {CorpTrayState::connected, true, "Off ice: connected", "Disconnect Off ice", true, false},
      {CorpTrayState::reconnecting, true, "Off ice: reconnecting…", "Disconnect Off ice", false, true},
      {CorpTrayState::signInRequired, false, "Off ice: sign-in required", "Connect Off ice", false, false},
      {CorpTrayState::failed, false, "Off ice: error", "Connect Off ice", false, false},
  };
  for (const Case& c : cases) {
    // A name from a peer cannot break the menu into lines: the break becomes a space.
    const CorporateTrayLine l = corporateTrayLine(*t, {"c1", QStringLiteral("Off\nice"), c.state, c.keptOn, false});
    EXPECT_EQ(l.line.toStdString(), c.line);
    EXPECT_EQ(l.action.toStdString(), c.action);
    EXPECT_EQ(l.connected, c.connected);
    EXPECT_EQ(l.busy, c.busy);
  }
  // A switch-on in flight counts as on even though the state is still off and keptOn is false, so
  // the menu item can cancel it.
  EXPECT_TRUE(corporateTrayLine(*t, {"c1", QStringLiteral("Office"), CorpTrayState::off, false, true}).on);
}

// The bridge over the real controller and list, the desktop side recorded.
class StatusItemBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    rig_ = std::make_unique<ControllerRig>(fs::path(dir_.path().toStdString()));
    // With TUN off, "toggle" is not held back by the administrator rights or by other VPN adapters
    // on the machine running the test.
    rig_->appState.tunEnabled = false;
    // The channel object is a temporary, but the handler it installs goes on receiving the
    // bridge's calls for the rest of the test.
    uikit::MethodChannel(link_.host(), kStatusItemChannel)
        .set_method_call_handler([this](const uikit::MethodCall& call, uikit::MethodResult r) {
          calls_.push_back(call);
          r.success();
        });
  }
  // Leaves the core API, the automatic group, the corporate source and the switch notice unset,
  // which the bridge has to accept. The accent is constant, so a second "update" can come only
  // from a change in the models.
  std::unique_ptr<StatusItemBridge> makeBridge(tunnels::ZaviraListModel& list) {
    StatusItemModels models;
    models.controller = &rig_->controller;
    models.tunnels = &list;
    models.appState = &rig_->appState;
    auto texts = english();
    return std::make_unique<StatusItemBridge>(
        link_.app(), models, [texts] { return texts; }, [] { return std::optional<std::uint32_t>(0xFF00FF00u); });
  }
  // The desktop program's menu command; true once the UI answered it.
  bool callFromTray(const std::string& method, Value argument = Value()) {
    bool answered = false;
    uikit::MethodResultCallbacks cb;
    // Only a success counts: an error answer leaves the flag false, and the function then returns
    // false.
    cb.on_success = [&](Value) { answered = true; };
    uikit::MethodChannel(link_.host(), kStatusItemChannel).invoke_method(method, std::move(argument), cb);
    const bool done = testing::runUntil([&] { return answered; });
    // Runs what is still queued after the answer, so that calls the bridge sent meanwhile, such as
    // "show", are recorded before the caller counts them.
    testing::runPending();
    return done;
  }
  int count(const std::string& method) const {
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.method == method; }));
  }
  // The order of the members matters, as they are destroyed in reverse: the directory outlives the
  // rig that works in it, and the executor outlives the link built on it.
  QTemporaryDir dir_;
  QObject context_;
  uikit::QtExecutor executor_{&context_};
  uikit::MessengerLink link_{executor_};
  std::unique_ptr<ControllerRig> rig_;
  std::vector<uikit::MethodCall> calls_;
};

TEST_F(StatusItemBridgeTest, SendsUpdateOnlyWhenTheMapChanged) {
  auto bridge = makeBridge(rig_->list);
  testing::runPending();
  ASSERT_EQ(count("update"), 1);
  EXPECT_EQ(textAt(calls_.back().arguments, "toggle"), "Connect wg a");
  // A notification that changes nothing shown sends nothing.
  emit rig_->appState.changed();
  // The signal and the direct call both end in the comparison with the last map sent, so the count
  // stays at 1.
  bridge->publish();
  testing::runPending();
  EXPECT_EQ(count("update"), 1);
  // Assigning the field notifies nobody; the signal emitted after it is what makes the bridge
  // rebuild the map, now with "b" as the target.
  rig_->appState.lastActiveZaviraId = "b";
  emit rig_->appState.changed();
  testing::runPending();
  ASSERT_EQ(count("update"), 2);
  EXPECT_EQ(textAt(calls_.back().arguments, "toggle"), "Connect wg b");
}

TEST_F(StatusItemBridgeTest, ToggleOnAnEmptyListShowsTheWindow) {
  tunnels::ZaviraStore emptyStore([this] { return fs::path(dir_.path().toStdString()) / "empty" / "tunnels.json"; },
                                  std::make_shared<uikit::FakeSecureStorage>());
  tunnels::ZaviraListModel empty(emptyStore, rig_->clock);
  auto bridge = makeBridge(empty);
  ASSERT_TRUE(callFromTray("toggle"));
  EXPECT_EQ(count("show"), 1);
  EXPECT_TRUE(rig_->controller.idle());
  EXPECT_EQ(textAt(*bridge->lastSent(), "toggle"), "");
}

// The rights and the other adapters matter only in TUN mode: the proxy row connects with neither
// the rights nor a free field. A refused toggle raises the window instead, so each case expects
// either one "show" or one connect call, never both.
TEST_F(StatusItemBridgeTest, ToggleThroughTunNeedsTheRightsAndNoOtherVpn) {
  struct Case {
    const char* name;
    bool tun, admin;
    std::vector<std::string> others;
    bool connects;
  };
  const Case cases[] = {
      {"TUN without the rights", true, false, {}, false},
      {"TUN beside another VPN", true, true, {"wg-other"}, false},
      {"TUN, rights, alone", true, true, {}, true},
      {"proxy mode", false, false, {"wg-other"}, true},
  };
  rig_.reset();  // one fake core at a time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    // The recorder belongs to the fixture and would otherwise carry a "show" from one case into
    // the next.
    calls_.clear();
    auto rig = std::make_unique<ControllerRig>(fs::path(dir.path().toStdString()));
    rig->appState.tunEnabled = c.tun;
    rig->appState.isAdministrator = c.admin;
    StatusItemModels models;
    models.controller = &rig->controller;
    models.tunnels = &rig->list;
    models.appState = &rig->appState;
    models.api = &rig->core.api();
    auto texts = english();
    StatusItemBridge bridge(
        link_.app(), models, [texts] { return texts; }, [] { return std::nullopt; });
    // Replaces the lookup of real adapters, which would make the result depend on the machine. The
    // promise is already fulfilled, so the toggle has its answer at once.
    bridge.setOtherVpnProbe([others = c.others] {
      bridge::Promise<std::vector<std::string>> p;
      p.set_value(others);
      return p.future();
    });
    ASSERT_TRUE(callFromTray("toggle"));
    EXPECT_EQ(count("show"), c.connects ? 0 : 1);
    EXPECT_EQ(rig->core.calls(bridge::id::ZaviraHandle_connect_via_clash_passthrough), c.connects ? 1 : 0);
  }
}

TEST_F(StatusItemBridgeTest, CorpToggleDoesNothingWhileTheExperimentIsOff) {
  auto source = std::make_shared<CorporateTraySource>();
  int switched = 0;
  source->profiles = [] {
    return std::vector<CorporateTraySource::Profile>{
        {"c1", QStringLiteral("Office"), CorpTrayState::connecting, false, true}};
  };
  source->switchOff = [&](const std::string&) {
    ++switched;
    return settledFuture();
  };
  StatusItemModels models;
  models.controller = &rig_->controller;
  models.tunnels = &rig_->list;
  models.appState = &rig_->appState;
  models.corporate = source;
  auto texts = english();
  StatusItemBridge bridge(
      link_.app(), models, [texts] { return texts; }, [] { return std::nullopt; });
  // A lambda returning void, because ASSERT_TRUE expands to a plain return on failure.
  auto send = [&] { ASSERT_TRUE(callFromTray("corpToggle", Value("c1"))); };
  send();
  // The command was still answered with success; being switched off shows only in the untouched
  // counter and the missing "corporate" key.
  EXPECT_EQ(switched, 0);
  EXPECT_EQ(bridge.lastSent()->find("corporate"), nullptr);
  // Switched on (in flight): the tray item switches it off.
  rig_->appState.experimentCorporateConnections = true;
  // No changed() was emitted after the flag was set, so this passes only if the bridge reads the
  // experiment flag when the command arrives.
  send();
  EXPECT_EQ(switched, 1);
}

TEST(CorporateTraySourceTest, ReadsTheControllerAndRaisesThePageBeforeTheFirstQuestion) {
  // The rig owns the controller, which is why the shared pointer made over it below has a deleter
  // that does nothing.
  corporate::corporate_testing::CorporateRig corp;
  corp.save(corporate::corporate_testing::officeRecord("c1"));
  int raised = 0;
  // The source holds the controller weakly: its owner keeps it.
  const std::shared_ptr<corporate::CorporateController> owner(&corp.corporate, [](auto*) {});
  auto source = corporateTraySource(
      owner, [] { return nullptr; }, [&] { ++raised; });
  ASSERT_EQ(source->profiles().size(), 1u);
  EXPECT_EQ(source->profiles()[0].name, "Office c1");
  EXPECT_EQ(source->notifier, &corp.corporate);

  corp.runtimeComesUp();
  // Prepared before the switch-on, this answer asks for a form, which is the first question and so
  // the moment the window must be raised.
  corp.core.answer(bridge::id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::Form{"l1", {}}});
  corp.settle(source->switchOn("c1"));
  // No router: the dialogs answer no, so the sign-in ends as the user's.
  EXPECT_EQ(raised, 1);
  // A refused sign-in ends as off, not as failed or signInRequired, and the profile is not kept
  // on.
  EXPECT_EQ(source->profiles()[0].state, CorpTrayState::off);
  EXPECT_FALSE(source->profiles()[0].keptOn);
}

}  // namespace
}  // namespace vexo::app::shell
