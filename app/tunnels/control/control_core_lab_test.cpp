// The running tunnel end to end with the built core library, TUN off: a
// WireGuard entry through the passthrough connect to wireguard-go, a Clash
// selector over VMess (v2ray) and Trojan through the engine-YAML connect,
// and a routing connect whose preset needs geo data the lab does not have.
// The tunnel's events fill the sub-models the screens watch; curl goes
// through the engine's mixed port only, to servers of the lab.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_presets.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/control_core_lab_test_support.hpp"

namespace vexo::app::tunnels {
namespace {

using lab::settle;
namespace v2 = engine::proxy::vmess::v2ray_test;
namespace tj = engine::proxy::trojan::trojan_test;
namespace ts = engine::test_support;

// Runs the loop until `done` holds or `ms` have passed: the core's events
// come a moment after what caused them.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer waited;
  waited.start();
  testing::runUntil([&] { return done() || waited.elapsed() > ms; });
  return done();
}

class ControlCoreLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    lab::closeLabBase();
    lab::closeLabNetwork();
  }

  void SetUp() override {
    (void)lab::controlLabBase();
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    const bridge::CoreApi& api = lab_.api();
    // No TUN, no kill switch and no public resolver: the engine listens on
    // its mixed port only and asks nobody outside for a name.
    auto tun = api.setTunEnabled(false);
    auto kill = api.setKillSwitchEnabled(false);
    auto dns = api.setDefaultDns({"127.0.0.1"}, {"127.0.0.1"}, bridge::DirectMode::custom);
    auto port = api.setMixedPort(lab_.mixedPort());
    ASSERT_TRUE(settle(tun) && settle(kill) && settle(dns) && settle(port));
    ASSERT_FALSE(tun.failed()) << shell::errorText(tun.error());
    ASSERT_FALSE(kill.failed()) << shell::errorText(kill.error());
    ASSERT_FALSE(dns.failed()) << shell::errorText(dns.error());
    ASSERT_FALSE(port.failed()) << shell::errorText(port.error());
  }

  void TearDown() override {
    listening_.cancel();
    if (handle_) {
      auto done = handle_->disconnect();
      settle(done);
      handle_.reset();
    }
    if (HasFailure()) {
      for (const auto& line : errors_) std::cerr << "tunnel error: " << line << "\n";
      for (std::size_t i = 0; i < 2; ++i) std::cerr << "trojan " << i << ":\n" << lab_.log(i) << "\n";
      if (lab::labNetwork().wg) std::cerr << "wireguard-go:\n" << lab::labNetwork().wg->log_tail() << "\n";
    }
  }

  // Keeps the connected handle and routes its events into the sub-models
  // as the controller does.
  void adopt(bridge::Future<bridge::ZaviraHandle>& connecting) {
    ASSERT_TRUE(settle(connecting));
    ASSERT_FALSE(connecting.failed()) << shell::errorText(connecting.error());
    handle_.emplace(connecting.get());
    listening_ = handle_->events().listen(
        [this](const bridge::ZaviraEvent& e) {
          if (const auto* s = std::get_if<bridge::ZaviraEvent::StateChanged>(&e.value)) {
            states_.push_back(s->field0);
          } else if (std::holds_alternative<bridge::ZaviraEvent::HandshakeCompleted>(e.value)) {
            ++handshakes_;
          } else if (const auto* t = std::get_if<bridge::ZaviraEvent::StatsTick>(&e.value)) {
            ++ticks_;
            lastStats_ = t->field0;
            traffic_.addTotals(t->field0.rx_bytes, t->field0.tx_bytes);
            if (t->field0.connections) {
              connections_.applyTick(t->field0.connections->connections, common::systemClock()->now());
            }
          } else if (const auto* p = std::get_if<bridge::ZaviraEvent::ProxiesUpdated>(&e.value)) {
            proxies_.setSnapshot(p->field0);
          } else if (const auto* r = std::get_if<bridge::ZaviraEvent::Error>(&e.value)) {
            errors_.push_back(r->field0);
          }
        },
        [](std::exception_ptr) {});
  }

  bool connected() const {
    return std::find(states_.begin(), states_.end(), bridge::ZaviraState::connected) != states_.end();
  }

  // The first fetch, once the engine's port answers (a few tries).
  lab::Fetched fetchSoon(const std::string& url) {
    lab::Fetched fetched;
    for (int i = 0; i < 20; ++i) {
      fetched = lab::fetchThrough(lab_.mixedPort(), url);
      testing::runPending();
      if (fetched.exitCode == 0) break;
    }
    return fetched;
  }

  // A connection to `port` the connections model holds, open or closed.
  bool connectionTo(std::uint32_t port, bool closed) const {
    return std::any_of(connections_.connections().begin(), connections_.connections().end(),
                       [&](const ConnectionsList::Connection& c) {
                         return c.info.destination_port == port && c.closedAt.has_value() == closed;
                       });
  }
  bool openConnectionTo(std::uint32_t port) const { return connectionTo(port, false); }
  bool closedConnectionTo(std::uint32_t port) const { return connectionTo(port, true); }

  // The current member of the snapshot's group `name`; empty without one.
  std::string currentOf(const std::string& name) const {
    if (!proxies_.snapshot()) return {};
    for (const auto& g : proxies_.snapshot()->groups) {
      if (g.name == name) return g.current;
    }
    return {};
  }

  static std::string labBaseHttps() { return lab::labBase().nginx->https(lab::kLabPage); }

  std::string trojanProxy(std::size_t server, std::string_view name) const {
    return "  - {name: " + std::string(name) + ", type: trojan, server: 127.0.0.1, port: " +
           std::to_string(lab_.serverPort(server)) + ", password: " + tj::kPassword + ", sni: localhost}\n";
  }

  lab::AutoCoreLab lab_;
  std::optional<bridge::ZaviraHandle> handle_;
  bridge::Subscription listening_;
  std::vector<bridge::ZaviraState> states_;
  int handshakes_ = 0;
  int ticks_ = 0;
  bridge::ZaviraStats lastStats_;
  std::vector<std::string> errors_;
  ProxyGroupsModel proxies_;
  TrafficSamples traffic_;
  ConnectionsList connections_;
};

TEST_F(ControlCoreLabTest, WireGuardThroughPassthroughCarriesCurlAndShowsItsConnection) {
  const lab::LabNetwork& net = lab::labNetwork();
  if (!net.wgWhy.empty()) GTEST_SKIP() << net.wgWhy;
  auto connecting = lab_.api().connectViaClashPassthrough(
      bridge::ConnectZaviraInput{bridge::ConnectZaviraInput::WireguardConfText{lab::wireguardConf()}});
  adopt(connecting);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(handle_->backendKind(), bridge::ZaviraBackendKind::wireguardViaClashRouting);
  ASSERT_TRUE(waitFor([&] { return connected(); }));

  const auto hello = fetchSoon(lab::wgUrl(lab::kWgWebPort, "hello.txt"));
  ASSERT_EQ(hello.exitCode, 0) << hello.error << "\n" << net.wg->log_tail();
  EXPECT_EQ(hello.body, lab::kWgPageText);

  // A request that stays open lives through a few ticks: they show it, the
  // handshake event follows its first bytes, and the connections model
  // keeps it, closed once it ends.
  lab::SilentListener silent;
  const std::uint16_t silentPort = silent.start(lab::wgts::kWgGoTunnelAddress);
  ASSERT_NE(silentPort, 0);
  lab::HeldFetch held;
  ASSERT_TRUE(held.start(lab_.mixedPort(), lab::wgUrl(silentPort, "held")));
  const int ticksBefore = ticks_;
  EXPECT_TRUE(waitFor([&] { return openConnectionTo(silentPort); }))
      << "last tick: " << bridge::to_text(lastStats_);
  EXPECT_TRUE(waitFor([&] { return handshakes_ > 0; })) << "no handshake event";
  EXPECT_TRUE(waitFor([&] { return held.exited().has_value(); }));
  silent.close();
  EXPECT_TRUE(waitFor([&] { return closedConnectionTo(silentPort); }));
  EXPECT_GE(ticks_, ticksBefore + 2);
  EXPECT_GT(lastStats_.rx_bytes, 0u);
  EXPECT_FALSE(traffic_.samples().empty());

  auto done = handle_->disconnect();
  ASSERT_TRUE(settle(done));
  EXPECT_FALSE(done.failed()) << shell::errorText(done.error());
  handle_.reset();
  EXPECT_TRUE(waitFor([&] {
    return std::find(states_.begin(), states_.end(), bridge::ZaviraState::disconnected) != states_.end();
  }));
}

TEST_F(ControlCoreLabTest, ClashSelectorOverVmessAndTrojanFillsTheProxiesModel) {
  v2::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  const std::string yaml = "mixed-port: " + std::to_string(lab_.mixedPort()) +
                           "\nmode: rule\nproxies:\n  - {name: vm, type: vmess, server: 127.0.0.1, port: " +
                           std::to_string(v2ray.port()) + ", uuid: " + v2::kUserId +
                           ", alterId: 0, cipher: aes-128-gcm}\n" + trojanProxy(0, "tj") +
                           "proxy-groups:\n  - {name: PROXY, type: select, proxies: [vm, tj]}\n"
                           "rules:\n  - MATCH,PROXY\n";
  auto connecting = lab_.api().connectViaClash(bridge::ClashConnectInput{yaml});
  adopt(connecting);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(handle_->backendKind(), bridge::ZaviraBackendKind::clash);

  const auto hasSelector = [&] {
    const auto& snapshot = proxies_.snapshot();
    if (!snapshot) return false;
    return std::any_of(snapshot->groups.begin(), snapshot->groups.end(),
                       [](const bridge::ProxyGroupInfo& g) { return g.name == "PROXY"; });
  };
  ASSERT_TRUE(waitFor(hasSelector)) << "no snapshot with the selector";
  const auto& snapshot = *proxies_.snapshot();
  const auto group = std::find_if(snapshot.groups.begin(), snapshot.groups.end(),
                                  [](const bridge::ProxyGroupInfo& g) { return g.name == "PROXY"; });
  EXPECT_EQ(group->kind, bridge::ProxyGroupKind{bridge::ProxyGroupKind::Selector{}});
  EXPECT_EQ(group->members, (std::vector<std::string>{"vm", "tj"}));
  EXPECT_TRUE(group->current == "vm" || group->current == "tj") << group->current;
  for (const std::string name : {"vm", "tj"}) {
    EXPECT_TRUE(std::any_of(snapshot.proxies.begin(), snapshot.proxies.end(),
                            [&](const bridge::ProxyInfo& p) { return p.name == name; }))
        << name;
  }

  // The member chosen carries curl's page, and the next snapshot shows the
  // choice: VMess, then Trojan.
  const auto choose = [&](const std::string& member) {
    auto choosing = handle_->selectProxy("PROXY", member);
    ASSERT_TRUE(settle(choosing));
    ASSERT_FALSE(choosing.failed()) << shell::errorText(choosing.error());
    EXPECT_TRUE(waitFor([&] { return currentOf("PROXY") == member; })) << "the snapshot never showed " << member;
  };
  const std::string nginxPort = std::to_string(lab::labBase().nginx->https_port());
  choose("vm");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t trojanBefore = lab_.carried(0);
  const auto first = fetchSoon(labBaseHttps());
  EXPECT_TRUE(first.ok()) << first.exitCode << " " << first.error;
  EXPECT_NE(ts::read_text(v2ray.access_log()).find(":" + nginxPort), std::string::npos)
      << ts::read_text(v2ray.access_log());
  EXPECT_EQ(lab_.carried(0), trojanBefore);

  choose("tj");
  ASSERT_FALSE(HasFatalFailure());
  const auto second = lab::fetchThrough(lab_.mixedPort(), labBaseHttps());
  EXPECT_TRUE(second.ok()) << second.exitCode << " " << second.error;
  EXPECT_EQ(lab_.carried(0), trojanBefore + 1);
}

TEST_F(ControlCoreLabTest, RoutingConnectWithoutGeoDataStillCarriesTraffic) {
  // A preset whose country and site rules need geo files the lab does not
  // have; its sources point at the lab's nginx, which has none of them.
  bridge::Preset preset;
  preset.id = "lab-routing";
  preset.default_action = "proxy";
  preset.geoip_url = lab::labBase().nginx->https("missing-country.mmdb");
  preset.geosite_url = lab::labBase().nginx->https("missing-geosite.dat");
  preset.rules = {{"geoip:ru", "direct"}, {"geosite:category-ads", "block"}};
  auto saving = lab_.api().savePreset(preset);
  ASSERT_TRUE(settle(saving));
  ASSERT_FALSE(saving.failed()) << shell::errorText(saving.error());

  const std::string entry = "proxies:\n" + trojanProxy(1, "lab-b");
  auto connecting = lab_.api().connectWithRouting(
      preset.id, bridge::ConnectZaviraInput{bridge::ConnectZaviraInput::ClashYaml{entry}}, true);
  adopt(connecting);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(handle_->backendKind(), bridge::ZaviraBackendKind::proxyViaClashRouting);
  ASSERT_TRUE(waitFor([&] { return connected(); }));

  const std::size_t before = lab_.carried(1);
  const auto fetched = fetchSoon(labBaseHttps());
  EXPECT_TRUE(fetched.ok()) << fetched.exitCode << " " << fetched.error;
  EXPECT_EQ(lab_.carried(1), before + 1);
}

}  // namespace
}  // namespace vexo::app::tunnels
