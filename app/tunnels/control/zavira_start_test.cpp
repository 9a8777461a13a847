// The start of a tunnel in the core on the scriptable core: the three
// connect paths, the one-server wrap, the routing fallback, the DNS context
// and the cancellation after the routing wait.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_test_support.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/store_test_support.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels {
namespace zavira_start_test {

namespace id = bridge::id;
using bridge::ConnectZaviraInput;
using testing::FakeCoreApi;

constexpr const char* kThreeProxies = "proxies:\n  - {name: a}\n  - {name: b}\n  - {name: c}\n";
constexpr const char* kOneProxy = "proxies:\n  - {name: solo, type: ss}\n";
constexpr const char* kAutoGroup =
    "proxies:\n  - {name: a}\n  - {name: b}\nproxy-groups:\n  - {name: PROXY, type: url-test, proxies: [a, b]}\n";
constexpr const char* kWireGuardText = "[Interface]\nPrivateKey = k\n";

ZaviraEntry clashEntry(const std::string& entryId, bool fromSubscription) {
  ClashZaviraEntry e;
  e.id = entryId;
  e.displayName = entryId;
  if (fromSubscription) e.subscriptionId = "sub";
  return e;
}

// An entry left without a value by a failed assignment.
ZaviraEntry valuelessEntry() {
  struct Throws {
    operator WireGuardZaviraEntry() const { throw std::runtime_error("no entry"); }
  };
  ZaviraEntry entry = store_testing::wireGuard("x");
  try {
    entry.emplace<WireGuardZaviraEntry>(Throws{});
  } catch (const std::runtime_error&) {
  }
  return entry;
}

std::string inputText(const ConnectZaviraInput& input) {
  if (const auto* wg = std::get_if<ConnectZaviraInput::WireguardConfText>(&input.value)) return "wg:" + wg->confText;
  return "yaml:" + std::get<ConnectZaviraInput::ClashYaml>(input.value).yaml;
}

class ZaviraStartTest : public ::testing::Test {
 protected:
  ZaviraStartTest()
      : store([this] { return std::filesystem::path(dir.path().toStdString()) / "tunnels.json"; }, secrets),
        list(store, clock),
        starter(core.api(), makeDnsContextHooks(core.api())),
        controller(starter, list, store, clock, clockTimers(clock),
                   [this](const std::string& line) { logLines.push_back(line); }),
        appState(core.api(), control_testing::quietAppStateOptions(clock)) {
    starter.log = [this](const std::string& line) { logLines.push_back(line); };
    for (const auto fn : {id::ZaviraHandle_connect_via_clash, id::ZaviraHandle_connect_via_clash_passthrough,
                          id::ZaviraHandle_connect_with_routing})
      core.setReply(fn, control_testing::coreHandleReply(7));
  }

  bool logged(const std::string& line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }

  // Runs startInCore as the connect does, with the phase connecting.
  bridge::Future<std::shared_ptr<ZaviraSession>> start(const ZaviraEntry& entry, const std::string& text,
                                                       AppStateModel* model) {
    controller.setPhase(PhaseConnecting{entry});
    return controller.startInCore(entry, text, model, controller.connectGeneration());
  }
  // The start's outcome once settled; its error text when it failed.
  std::string settle(const bridge::Future<std::shared_ptr<ZaviraSession>>& f) {
    EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
    if (!f.failed()) return "";
    return shell::errorText(f.error());
  }
  int connectCalls() const {
    return core.calls(id::ZaviraHandle_connect_via_clash) + core.calls(id::ZaviraHandle_connect_via_clash_passthrough) +
           core.calls(id::ZaviraHandle_connect_with_routing);
  }
  // Hooks that record their steps.
  void installRecordingHooks() {
    RoutingHooks hooks;
    hooks.beforeConnect = [this] {
      steps.push_back("beforeConnect");
      return shell::settledFuture();
    };
    hooks.afterGenerate = [this](const std::string& preset) {
      steps.push_back("afterGenerate " + preset);
      return shell::settledFuture();
    };
    hooks.nonRoutingConnect = [this] {
      steps.push_back("nonRoutingConnect");
      return shell::settledFuture();
    };
    hooks.sourceNames = [] { return std::map<std::string, std::string>{{"p1", "rules.example.net"}}; };
    controller.routingHooks = hooks;
  }

  QTemporaryDir dir;
  FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<uikit::FakeSecureStorage> secrets = std::make_shared<uikit::FakeSecureStorage>();
  ZaviraStore store;
  ZaviraListModel list;
  ZaviraStarter starter;
  std::vector<std::string> logLines;
  std::vector<std::string> steps;
  ActiveZaviraController controller;
  AppStateModel appState;
};

// ---- the path table ----

struct PathCase {
  const char* name;
  ZaviraEntry entry;
  std::string text;
  std::int64_t proxies;  // what the core counts in a Clash text
  bool withModel;
  bool routing;
  std::optional<std::string> preset;
  bool autoSelect;
  std::int32_t api;   // the connect function called
  std::string input;  // its configuration input
};

TEST_F(ZaviraStartTest, PathTableChoosesTheConnectFunctionAndItsInput) {
  const std::string wrapped = "proxy-groups:\n  - {name: server-s1, type: url-test}\n";
  const std::vector<PathCase> cases = {
      {"wireguard, routing, preset", store_testing::wireGuard("w1"), kWireGuardText, 0, true, true, "p", false,
       id::ZaviraHandle_connect_with_routing, std::string("wg:") + kWireGuardText},
      {"wireguard, routing, no preset", store_testing::wireGuard("w1"), kWireGuardText, 0, true, true, std::nullopt,
       false, id::ZaviraHandle_connect_via_clash_passthrough, std::string("wg:") + kWireGuardText},
      {"wireguard, routing off", store_testing::wireGuard("w1"), kWireGuardText, 0, true, false, "p", false,
       id::ZaviraHandle_connect_via_clash_passthrough, std::string("wg:") + kWireGuardText},
      {"wireguard, no model", store_testing::wireGuard("w1"), kWireGuardText, 0, false, true, std::nullopt, false,
       id::ZaviraHandle_connect_via_clash_passthrough, std::string("wg:") + kWireGuardText},
      {"three proxies, routing, preset", clashEntry("c3", true), kThreeProxies, 3, true, true, "p", true,
       id::ZaviraHandle_connect_via_clash, kThreeProxies},
      {"three proxies, routing off", clashEntry("c3", false), kThreeProxies, 3, true, false, std::nullopt, false,
       id::ZaviraHandle_connect_via_clash, kThreeProxies},
      {"automatic group, preset", clashEntry("g", true), kAutoGroup, 2, true, true, "p", false,
       id::ZaviraHandle_connect_with_routing, std::string("yaml:") + kAutoGroup},
      {"one proxy, auto_select on, preset", clashEntry("s1", true), kOneProxy, 1, true, true, "p", true,
       id::ZaviraHandle_connect_with_routing, "yaml:" + wrapped},
      {"one proxy, auto_select on, no preset", clashEntry("s1", true), kOneProxy, 1, true, true, std::nullopt, true,
       id::ZaviraHandle_connect_via_clash_passthrough, "yaml:" + wrapped},
      {"one proxy, auto_select off, preset", clashEntry("s1", true), kOneProxy, 1, true, true, "p", false,
       id::ZaviraHandle_connect_with_routing, std::string("yaml:") + kOneProxy},
      {"one proxy, auto_select off, no preset", clashEntry("s1", true), kOneProxy, 1, true, true, std::nullopt, false,
       id::ZaviraHandle_connect_via_clash_passthrough, std::string("yaml:") + kOneProxy},
      {"one proxy, not from a subscription", clashEntry("s1", false), kOneProxy, 1, true, true, "p", true,
       id::ZaviraHandle_connect_with_routing, std::string("yaml:") + kOneProxy},
  };
  core.answer(id::build_one_server_group_yaml, wrapped);
  int dnsReports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before[] = {core.calls(id::ZaviraHandle_connect_via_clash),
                          core.calls(id::ZaviraHandle_connect_via_clash_passthrough),
                          core.calls(id::ZaviraHandle_connect_with_routing)};
    const int builds = core.calls(id::build_one_server_group_yaml);
    core.answer(id::count_proxies_in_yaml, static_cast<std::uint64_t>(c.proxies));
    appState.routingEnabled = c.routing;
    appState.activePresetId = c.preset;
    appState.experimentAutoSelect = c.autoSelect;

    auto started = start(c.entry, c.text, c.withModel ? &appState : nullptr);
    ASSERT_EQ(settle(started), "");
    ASSERT_TRUE(started.get());
    EXPECT_EQ(started.get()->handle().address(), 7u);

    const int after[] = {core.calls(id::ZaviraHandle_connect_via_clash),
                         core.calls(id::ZaviraHandle_connect_via_clash_passthrough),
                         core.calls(id::ZaviraHandle_connect_with_routing)};
    const std::int32_t ids[] = {id::ZaviraHandle_connect_via_clash, id::ZaviraHandle_connect_via_clash_passthrough,
                                id::ZaviraHandle_connect_with_routing};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], ids[i] == c.api ? 1 : 0) << "API id " << ids[i];
    EXPECT_EQ(core.calls(id::set_dns_context), ++dnsReports);  // before every connect call

    const bool wraps = c.input == "yaml:" + wrapped;
    EXPECT_EQ(core.calls(id::build_one_server_group_yaml) - builds, wraps ? 1 : 0);
    if (wraps) {
      const auto [key, member] = core.lastArgs<std::string, bridge::SubscriptionEntry>(id::build_one_server_group_yaml);
      EXPECT_EQ(key, "server-s1");
      EXPECT_EQ(member, (bridge::SubscriptionEntry{"s1", kOneProxy}));
    }
    if (c.api == id::ZaviraHandle_connect_via_clash) {
      EXPECT_EQ(std::get<0>(core.lastArgs<bridge::ClashConnectInput>(c.api)).yaml, c.input);
    } else if (c.api == id::ZaviraHandle_connect_via_clash_passthrough) {
      EXPECT_EQ(inputText(std::get<0>(core.lastArgs<ConnectZaviraInput>(c.api))), c.input);
    } else {
      const auto [preset, input, flag] = core.lastArgs<std::string, ConnectZaviraInput, bool>(c.api);
      EXPECT_EQ(preset, *c.preset);
      EXPECT_EQ(inputText(input), c.input);
      EXPECT_TRUE(flag);
      EXPECT_EQ(controller.start_.routingPreset, c.preset);
    }
  }
}

TEST_F(ZaviraStartTest, ClashKindRunsTheNonRoutingHookAlsoWithRoutingOn) {
  installRecordingHooks();
  core.answer(id::count_proxies_in_yaml, std::uint64_t{3});
  appState.activePresetId = "p";
  auto started = start(clashEntry("c3", false), kThreeProxies, &appState);
  ASSERT_EQ(settle(started), "");
  EXPECT_EQ(core.calls(id::ZaviraHandle_connect_via_clash), 1);
  EXPECT_EQ(steps, std::vector<std::string>{"nonRoutingConnect"});
  EXPECT_EQ(controller.connections()->sourceNames().at("p1"), "rules.example.net");
  EXPECT_FALSE(controller.start_.routingPreset);
}

TEST_F(ZaviraStartTest, OneServerGroupThatCannotBeBuiltConnectsOnItsOwnText) {
  core.answer(id::count_proxies_in_yaml, std::uint64_t{1});
  core.fail(id::build_one_server_group_yaml,
            bridge::WgError{bridge::WgError::Clash{"bad proxy from https://sub.example.com/token123"}});
  appState.experimentAutoSelect = true;
  auto started = start(clashEntry("s1", true), kOneProxy, &appState);
  ASSERT_EQ(settle(started), "");
  EXPECT_EQ(inputText(std::get<0>(core.lastArgs<ConnectZaviraInput>(id::ZaviraHandle_connect_via_clash_passthrough))),
            std::string("yaml:") + kOneProxy);
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_TRUE(logLines[0].starts_with("[ActiveZaviraController] the group server-s1 could not be built: "));
  EXPECT_TRUE(logLines[0].ends_with(" (WgErrorException); s1 connects on its own content"));
  EXPECT_EQ(logLines[0].find("token123"), std::string::npos);
}

// ---- the routing fallback ----

TEST_F(ZaviraStartTest, RoutingFailureForMissingGeoDataFallsBackToPassthrough) {
  struct Case {
    std::string coreText;
    bool fallsBack;
  };
  const std::vector<Case> cases = {
      {"country database Country.mmdb missing", true},
      {"geosite.dat not loaded", true},
      {"GeoFetch: download refused", true},
      {"cannot resolve state dir", true},
      {"lookup: No address associated with hostname", true},
      {"handshake refused by the server", false},
  };
  installRecordingHooks();
  appState.activePresetId = "p";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coreText);
    logLines.clear();
    steps.clear();
    const int passthroughs = core.calls(id::ZaviraHandle_connect_via_clash_passthrough);
    core.fail(id::ZaviraHandle_connect_with_routing, bridge::WgError{bridge::WgError::ZaviraInit{c.coreText}});

    auto started = start(store_testing::wireGuard("w1"), kWireGuardText, &appState);
    const std::string failure = settle(started);

    EXPECT_EQ(core.calls(id::ZaviraHandle_connect_via_clash_passthrough) - passthroughs, c.fallsBack ? 1 : 0);
    const std::vector<std::string> hookSteps = c.fallsBack
                                                   ? std::vector<std::string>{"beforeConnect", "afterGenerate p",
                                                                              "nonRoutingConnect"}
                                                   : std::vector<std::string>{"beforeConnect", "afterGenerate p"};
    EXPECT_EQ(steps, hookSteps);  // the gaps are read also after a failed start
    if (c.fallsBack) {
      EXPECT_EQ(failure, "");
      ASSERT_EQ(logLines.size(), 1u);
      EXPECT_TRUE(logLines[0].starts_with("[ActiveZaviraController] routing connect failed ("));
      EXPECT_NE(logLines[0].find(c.coreText), std::string::npos);
      EXPECT_TRUE(logLines[0].ends_with(
          "); falling back to passthrough. The preset's sources are fetched through the tunnel once it is up; "
          "the next connect uses its rules."));
    } else {
      EXPECT_NE(failure.find(c.coreText), std::string::npos);
      EXPECT_TRUE(logLines.empty());
    }
  }
}

TEST_F(ZaviraStartTest, UnknownKindFailsOnBothPaths) {
  const ZaviraEntry entry = valuelessEntry();
  ASSERT_TRUE(entry.valueless_by_exception());
  EXPECT_THROW(
      {
        try {
          connectInputFor(entry, "x");
        } catch (const bridge::StateError& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with("unknown tunnel kind: "));
          throw;
        }
      },
      bridge::StateError);
  for (const auto& preset : {std::optional<std::string>(), std::optional<std::string>("p")}) {
    appState.activePresetId = preset;
    controller.setPhase(PhaseConnecting{store_testing::wireGuard("x")});
    auto started = controller.startInCore(entry, "x", &appState, controller.connectGeneration());
    EXPECT_TRUE(settle(started).starts_with("unknown tunnel kind: "));
  }
  EXPECT_EQ(connectCalls(), 0);
}

TEST_F(ZaviraStartTest, ConnectOvertakenDuringTheRoutingWaitNeverReachesTheCore) {
  bridge::Promise<void> pending;
  RoutingHooks hooks;
  hooks.beforeConnect = [pending] { return pending.future(); };
  controller.routingHooks = hooks;
  appState.activePresetId = "p";
  auto started = start(store_testing::wireGuard("w1"), kWireGuardText, &appState);
  testing::runPending();
  EXPECT_FALSE(started.ready());
  controller.setPhase(PhaseIdle{});  // a disconnect meanwhile
  pending.set_value();
  settle(started);
  ASSERT_TRUE(started.failed());
  EXPECT_THROW(std::rethrow_exception(started.error()), ConnectCancelled);
  EXPECT_EQ(connectCalls(), 0);
  EXPECT_FALSE(controller.start_.routingPreset);
}

TEST_F(ZaviraStartTest, DnsContextFailureIsLoggedByTypeAndTheStartGoesOn) {
  core.panic(id::set_dns_context, "region store unavailable");
  auto started = start(store_testing::wireGuard("w1"), kWireGuardText, nullptr);
  ASSERT_EQ(settle(started), "");
  EXPECT_TRUE(logged("dns context: not handed to the core (PanicError)"));
  EXPECT_EQ(core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);
}

TEST_F(ZaviraStartTest, FailingRoutingHookIsLoggedAndIgnored) {
  RoutingHooks hooks;
  hooks.beforeConnect = []() -> bridge::Future<void> { throw std::runtime_error("scheduler gone"); };
  controller.routingHooks = hooks;
  appState.activePresetId = "p";
  auto started = start(store_testing::wireGuard("w1"), kWireGuardText, &appState);
  ASSERT_EQ(settle(started), "");
  EXPECT_TRUE(logged("[ActiveZaviraController] routing hook beforeConnect threw: scheduler gone"));
  EXPECT_EQ(core.calls(id::ZaviraHandle_connect_with_routing), 1);
}

}  // namespace zavira_start_test
}  // namespace vexo::app::tunnels
