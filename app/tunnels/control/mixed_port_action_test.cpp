#include "app/tunnels/control/mixed_port_action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "app/shell/action_host_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using app::testing::ActionHost;
using control_testing::ControllerRig;
using store_testing::wireGuard;

MixedPortAsk mixedPortAnswering(std::optional<int> port, std::vector<int>* asked) {
  return [port, asked](int current) {
    asked->push_back(current);
    bridge::Promise<std::optional<int>> answer;
    answer.set_value(port);
    return answer.future();
  };
}

class MixedPortActionTest : public ::testing::Test {
 protected:
  MixedPortActionTest() { r.appState.mixedProxyPort = 7890; }
  MixedPortOutcome run(std::optional<int> port) {
    auto changing = changeMixedPort(host.element(), &r.appState, &r.controller, mixedPortAnswering(port, &asked));
    EXPECT_TRUE(app::testing::runUntil([&] { return changing.ready(); }));
    app::testing::runPending();
    return changing.get();
  }
  void connectA() {
    auto connecting = r.controller.connect(wireGuard("a"), &r.appState, false);
    r.settle(connecting);
  }

  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  ActionHost host;
  std::vector<int> asked;
};

TEST_F(MixedPortActionTest, NoAnswerOrTheSamePortDoesNothing) {
  for (const std::optional<int> port : {std::optional<int>(), std::optional<int>(7890)}) {
    SCOPED_TRACE(port.value_or(0));
    EXPECT_EQ(run(port), MixedPortOutcome::unchanged);
    EXPECT_EQ(r.core.calls(id::set_mixed_port), 0);
    EXPECT_FALSE(host.shownText().has_value());
  }
  EXPECT_EQ(asked, (std::vector<int>{7890, 7890}));
}

TEST_F(MixedPortActionTest, WhileIdleThePortIsOnlyStored) {
  EXPECT_EQ(run(7891), MixedPortOutcome::stored);
  EXPECT_EQ(r.core.calls(id::set_mixed_port), 1);
  EXPECT_EQ(r.appState.mixedProxyPort, 7891);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 0);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(MixedPortActionTest, WhileConnectedTheSameEntryReconnectsOnTheNewPort) {
  connectA();
  ASSERT_EQ(r.controller.activeZaviraId(), "a");
  ASSERT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);
  EXPECT_EQ(run(7891), MixedPortOutcome::reconnected);
  EXPECT_EQ(host.shownText(), std::optional<QString>("Mixed-port → 7891 — reconnecting…"));
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 2);
  EXPECT_EQ(r.lastStartedText(), "[Interface] a");
  EXPECT_EQ(r.controller.activeZaviraId(), "a");
  EXPECT_TRUE(r.controller.automatic());  // a reconnect after a setting
}

TEST_F(MixedPortActionTest, ARefusedPortIsToldAndNothingReconnects) {
  connectA();
  r.core.fail(id::set_mixed_port, bridge::WgError{bridge::WgError::Clash{"port in use"}});
  EXPECT_EQ(run(7891), MixedPortOutcome::failed);
  const auto shown = host.shownText();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->startsWith("Couldn't save port: ")) << shown->toStdString();
  EXPECT_EQ(r.appState.mixedProxyPort, 7890);
  EXPECT_EQ(r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough), 1);
}

TEST_F(MixedPortActionTest, AScreenGoneWhileTheDialogWasOpenChangesNothing) {
  bridge::Promise<std::optional<int>> answer;
  auto changing = changeMixedPort(host.element(), &r.appState, &r.controller,
                                  [answer](int) { return answer.future(); });
  host.closeElement();
  bridge::Promise<std::optional<int>>(answer).set_value(7891);
  ASSERT_TRUE(app::testing::runUntil([&] { return changing.ready(); }));
  EXPECT_EQ(changing.get(), MixedPortOutcome::unchanged);
  EXPECT_EQ(r.core.calls(id::set_mixed_port), 0);
}

}  // namespace
}  // namespace vexo::app::tunnels
