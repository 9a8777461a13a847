// The LAN proxy end to end with the built core library: the section stores
// mode "Always" with a user and password through the core, a Clash tunnel
// (TUN off, everything DIRECT) starts, and curl in a second network
// namespace uses this side's mixed port as its HTTP proxy over a veth. With
// the credentials it fetches the lab page; without them, or with a wrong
// password, the engine answers 407. Both namespaces are the test's own, so
// nothing reaches the host's network.

#include <gtest/gtest.h>

#include <QBoxLayout>

#include <optional>
#include <string>
#include <vector>

#include "app/settings/lan_proxy_settings.hpp"
#include "app/shell/action_host_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::app::settings {
namespace {

namespace lab = tunnels::lab;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;

constexpr const char* kLanLabEngineAddress = "10.205.0.1";

class LanProxyLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { lab::closeLabBase(); }
};

TEST_F(LanProxyLabTest, AlwaysWithAPasswordLetsALanClientInOnlyWithIt) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  if (lab::labBaseSlot() != nullptr) GTEST_SKIP() << "the core was loaded outside this test's namespace";
  const auto ipTool = engine::test_support::find_program("ip");
  if (!ipTool) GTEST_SKIP() << "iproute2's ip is not installed";
  auto engineNs = NetNamespace::create("lanui-e");
  ASSERT_TRUE(engineNs) << engineNs.error();
  auto peerNs = NetNamespace::create("lanui-p");
  ASSERT_TRUE(peerNs) << peerNs.error();
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "add", "lanui_e", "type", "veth", "peer", "name", "lanui_p", "netns", peerNs->name()},
           {"addr", "add", "10.205.0.1/24", "dev", "lanui_e"},
           {"link", "set", "lanui_e", "up"}}) {
    auto done = engineNs->ip(step);
    ASSERT_TRUE(done) << done.error();
  }
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.205.0.2/24", "dev", "lanui_p"}, {"link", "set", "lanui_p", "up"}}) {
    auto done = peerNs->ip(step);
    ASSERT_TRUE(done) << done.error();
  }
  // Before the core loads: its threads, nginx and the engine live here.
  EnterNamespace inside(*engineNs);
  ASSERT_TRUE(inside.ok()) << inside.error();
  lab::AutoCoreLab servers;
  if (auto why = servers.start(); !why.empty()) GTEST_SKIP() << why;
  lab::LabBase& base = lab::labBase();
  const bridge::CoreApi& api = base.core->api();
  const std::uint16_t port = engine::test_support::free_loopback_port();
  ASSERT_EQ(lab::quietEngine(api, port), "");

  // The section on an AppStateModel over the real core; the dialog answers
  // the pair a user would type.
  testing::ActionHost host;
  shell::ProviderScope scope;
  shell::AppStateModelOptions options;
  options.log = [](const std::string&) {};
  options.readLogonEntry = [] { return std::optional<std::string>(); };
  auto state = std::make_shared<shell::AppStateModel>(api, options);
  auto loading = state->load();
  ASSERT_TRUE(lab::settle(loading));
  ASSERT_FALSE(loading.failed()) << shell::errorText(loading.error());
  scope.provide(state);
  shell::attachScope(host.element(), &scope);
  std::vector<std::string> logs;
  LanProxySettingsOptions sectionOptions;
  sectionOptions.ask = [](QWidget*, QString) {
    bridge::Promise<std::optional<LanProxyCredentials>> typed;
    typed.set_value(LanProxyCredentials{"alice", "lan-pass 1"});
    return typed.future();
  };
  sectionOptions.log = [&logs](const std::string& line) { logs.push_back(line); };
  auto* section = new LanProxySettings(host.element(), sectionOptions);
  section->chooseMode(bridge::LanProxyMode::always);
  ASSERT_TRUE(
      testing::runUntil([&] { return !section->busy() && state->lanProxyMode == bridge::LanProxyMode::always; }));
  section->togglePassword(true);
  ASSERT_TRUE(testing::runUntil([&] { return !section->busy() && state->lanProxyUser.has_value(); }));
  EXPECT_EQ(state->lanProxyUser, std::optional<std::string>("alice"));
  EXPECT_TRUE(logs.empty()) << logs.front();
  // No rule blocks the port here: the section has nothing to warn about.
  auto firewall = state->lanFirewallStatus();
  ASSERT_TRUE(lab::settle(firewall));
  EXPECT_TRUE(firewall.get().allowed);

  // One trojan server of the lab as the tunnel's proxy.
  const std::string yaml = "mixed-port: " + std::to_string(port) + "\nmode: rule\n" + servers.memberYaml(0, "PROXY") +
                           "rules:\n  - MATCH,PROXY\n";
  auto connecting = api.connectViaClash(bridge::ClashConnectInput{yaml});
  ASSERT_TRUE(lab::settle(connecting));
  ASSERT_FALSE(connecting.failed()) << shell::errorText(connecting.error());
  std::optional<bridge::ZaviraHandle> handle(connecting.get());
  // The tunnel's errors, for a failure's message.
  std::vector<std::string> events;
  auto listening = handle->events().listen(
      [&events](const bridge::ZaviraEvent& e) {
        if (const auto* err = std::get_if<bridge::ZaviraEvent::Error>(&e.value)) events.push_back(err->field0);
      },
      [&events](std::exception_ptr) { events.push_back("stream ended"); });

  const std::string proxy = "http://" + std::string(kLanLabEngineAddress) + ":" + std::to_string(port);
  const std::string page = base.nginx->http(lab::kLabPage);
  const auto fetchFromLan = [&](std::optional<std::string> credentials) {
    std::vector<std::string> argv{*ipTool, "netns", "exec",           peerNs->name(), base.curl,
                                  "-q",    "-sS",   "--max-time",     "10",           "-o",
                                  "-",     "-w",    "\n%{http_code}", "--proxy",      proxy};
    if (credentials) {
      argv.push_back("--proxy-user");
      argv.push_back(*credentials);
    }
    argv.push_back(page);
    return engine::test_support::run_program(argv, base.dir.path());
  };
  // The listener comes up a moment after the connect answered.
  engine::test_support::RunResult allowed;
  for (int i = 0; i < 20; ++i) {
    allowed = fetchFromLan("alice:lan-pass 1");
    testing::runPending();
    if (allowed.exit_code == 0) break;
  }
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(allowed.out, std::string(lab::kLabPageText) + "\n200");

  struct Case {
    const char* name;
    std::optional<std::string> credentials;
  };
  for (const Case& c : {Case{"no credentials", std::nullopt}, Case{"a wrong password", "alice:wrong"}}) {
    const auto refused = fetchFromLan(c.credentials);
    EXPECT_TRUE(refused.out.ends_with("\n407")) << c.name << ": " << refused.out << refused.err << "\nevents: " << [&] {
      std::string all;
      for (const auto& e : events) all += e + "; ";
      return all;
    }();
  }

  listening.cancel();
  auto stopping = handle->disconnect();
  EXPECT_TRUE(lab::settle(stopping));
  handle.reset();
  delete section;
}

}  // namespace
}  // namespace vexo::app::settings
