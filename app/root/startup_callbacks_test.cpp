/*
 * Tests the start-up callbacks against scripted rigs: which port downloads use, what is resumed
 * after a relaunch, and what happens when no models exist. A test fills a StartupContext with just
 * the models it needs, drives the rig into a state and compares the callbacks' answers before and
 * after a change. Models that belong to a rig are lent to the context through shared pointers that
 * do not delete them.
 */
#include "app/root/startup_callbacks.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::shell {
namespace {

using tunnels::control_testing::ControllerRig;
namespace id = bridge::id;

// The numbers of the first three go straight into the scripted reply, so their order counts. The
// last one is never sent; it selects a failing call instead.
enum class Kind { clash, wireguardViaClashRouting, proxyViaClashRouting, unreadable };

// One row of the port table; expected is empty where downloads go direct.
struct PortCase {
  const char* name;
  bool connected;
  Kind kind;
  int mixedPort;
  std::optional<std::uint16_t> expected;
};

// Downloads go through the mixed port only while a tunnel that listens on
// it is up; a plain Clash tunnel listens on its configuration's ports.
TEST(LocalProxyPort, FollowsTheRunningTunnelsEngine) {
  const PortCase cases[] = {
      {"wireguard over the engine", true, Kind::wireguardViaClashRouting, 7890, 7890},
      {"proxy over the engine", true, Kind::proxyViaClashRouting, 2080, 2080},
      {"plain clash", true, Kind::clash, 7890, std::nullopt},
      {"unreadable kind", true, Kind::unreadable, 7890, 7890},
      {"no valid port", true, Kind::wireguardViaClashRouting, 0, std::nullopt},
      {"disconnected", false, Kind::wireguardViaClashRouting, 7890, std::nullopt},
  };
  for (const PortCase& t : cases) {
    SCOPED_TRACE(t.name);
    QTemporaryDir dir;
    // A new rig for each row, so that no reply, setting or connection carries over from the row
    // before.
    ControllerRig rig(dir.path().toStdString());
    // Scripted before the connection is made, so the answer is in place whenever the kind is read.
    if (t.kind == Kind::unreadable) rig.core.panic(id::ZaviraHandle_backend_kind, "gone");
    else rig.core.setReply(id::ZaviraHandle_backend_kind, {0, static_cast<std::uint8_t>(t.kind), 0, 0, 0});
    rig.appState.mixedProxyPort = t.mixedPort;
    if (t.connected) rig.connectSaved("a");
    EXPECT_EQ(localProxyPort(&rig.controller, &rig.appState), t.expected);
  }
}

TEST(LocalProxyPort, NoneWithoutTheModels) {
  // An empty context has neither its own models nor any in its providers, so the lookups end in
  // null.
  StartupContext context;
  EXPECT_EQ(localProxyPort(context), std::nullopt);
  EXPECT_EQ(zaviraToResume(context), std::nullopt);
  EXPECT_TRUE(corporateIdsToResume(context).empty());
  EXPECT_TRUE(disconnectKeepingLast(context).ready());
}

TEST(ResumeCallbacks, TheConnectedTunnelIsResumedAndItsIdKeptOnDisconnect) {
  QTemporaryDir dir;
  ControllerRig rig(dir.path().toStdString());
  rig.connectSaved("b");
  StartupContext context;
  // Given through the providers and not through context.controller, so the fallback lookup is
  // covered as well. The empty deleter leaves the controller to the rig.
  context.providers.provide(std::shared_ptr<tunnels::ActiveZaviraController>(&rig.controller, [](auto*) {}));
  EXPECT_EQ(zaviraToResume(context), std::optional<std::string>("b"));
  auto stopping = disconnectKeepingLast(context);
  rig.settle(stopping);
  // Nothing is left to resume from the phase after the disconnect, so the id has to be read before
  // it; the stored last id is what survives.
  EXPECT_EQ(zaviraToResume(context), std::nullopt);
  EXPECT_EQ(rig.appState.lastActiveZaviraId, std::optional<std::string>("b"));
}

// The connections the user keeps on come back after a relaunch or an
// update; none while corporate connections are switched off.
TEST(ResumeCallbacks, TheCorporateConnectionsKeptOnAreResumed) {
  corporate::corporate_testing::CorporateRig corp;
  corp.save(corporate::corporate_testing::officeRecord("c1"));
  corp.save(corporate::corporate_testing::officeRecord("c2"));
  corp.runtimeComesUp();
  corp.core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  // Just c2 is switched on. c1 is saved as well but must not appear in the result.
  corp.settle(corp.corporate.switchOn("c2", std::make_shared<corporate::HeadlessSignInPresenter>()));
  ASSERT_TRUE(corp.corporate.isSwitchedOn("c2"));
  StartupContext context;
  context.corporate = std::shared_ptr<corporate::CorporateController>(&corp.corporate, [](auto*) {});
  context.app_state = std::shared_ptr<AppStateModel>(&corp.appState, [](auto*) {});
  EXPECT_EQ(corporateIdsToResume(context), std::vector<std::string>{"c2"});
  // c2 is not switched off here: the setting alone has to empty the list.
  corp.appState.experimentCorporateConnections = false;
  EXPECT_TRUE(corporateIdsToResume(context).empty());
}

}  // namespace
}  // namespace vexo::app::shell
