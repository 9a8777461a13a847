// The geo-data fetch scheduler's downloads on the built core library: a
// rule list served by loopback nginx over HTTPS (the lab's test CA, which
// the core trusts through SSL_CERT_FILE), fetched once directly and once
// through a running engine's mixed port, whose only proxy is a loopback
// trojan server; the trojan server's log tells which download it carried.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/shell/model_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::app::routing {
namespace {

using tunnels::lab::AutoCoreLab;
using tunnels::lab::settle;

class GeoFetchLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { tunnels::lab::closeLabBase(); }

  void SetUp() override {
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(tunnels::lab::quietEngine(lab_.api()), "");
  }

  AutoCoreLab lab_;
};

TEST_F(GeoFetchLabTest, DownloadSourceGoesDirectAndThroughTheEnginesMixedPort) {
  const auto& nginx = *tunnels::lab::labBase().nginx;
  nginx.serve("geo-lab-direct.txt", "DOMAIN-SUFFIX,direct.example\n");
  nginx.serve("geo-lab-tunnel.txt", "DOMAIN-SUFFIX,tunnel.example\n");
  const std::string direct = nginx.https("geo-lab-direct.txt");
  const std::string tunnelled = nginx.https("geo-lab-tunnel.txt");

  RoutingIssuesModel issues{[](const std::string&) {}};
  std::vector<std::string> log;
  std::optional<std::uint16_t> port;
  auto services = GeoFetchScheduler::coreServices(lab_.api());
  services.tunnelPort = [&port] { return port; };
  GeoFetchScheduler scheduler(issues, services, std::make_shared<testing::ManualClock>(), {},
                              [&log](const std::string& line) { log.push_back(line); });

  auto first = scheduler.fetchNow(direct, bridge::SourceRole::list);
  ASSERT_TRUE(settle(first));
  EXPECT_TRUE(first.get()) << (log.empty() ? "" : log.back());
  EXPECT_EQ(log.back(), "geo-fetch: list from 127.0.0.1 stored (direct)");
  EXPECT_EQ(lab_.carried(0), 0u);

  // A tunnel whose every connection goes through the trojan server.
  // The core checks the tunnel's `PROXY` outbound after the connect and
  // stops an engine that has none, so the group is named as stored tunnels
  // name it.
  const std::string yaml = "mixed-port: " + std::to_string(lab_.mixedPort()) + "\n" + lab_.memberYaml(0, "a") +
                           "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\n"
                           "rules:\n  - MATCH,PROXY\n";
  auto connected = lab_.api().connectViaClash(bridge::ClashConnectInput{yaml});
  ASSERT_TRUE(settle(connected));
  ASSERT_FALSE(connected.failed()) << shell::errorText(connected.error());
  bridge::ZaviraHandle handle = connected.get();
  // The engine opens its listener a moment after the connect answers.
  ASSERT_TRUE(testing::runUntil([&] { return engine::test_support::port_accepts(lab_.mixedPort()); }));
  port = lab_.mixedPort();

  auto second = scheduler.fetchNow(tunnelled, bridge::SourceRole::list);
  for (int i = 0; i < 5 && !second.ready(); ++i) settle(second);
  ASSERT_TRUE(second.ready());
  EXPECT_TRUE(second.get()) << log.back();
  EXPECT_EQ(log.back(), "geo-fetch: list from 127.0.0.1 stored (through the tunnel)");
  EXPECT_GE(lab_.carried(0), 1u);
  EXPECT_TRUE(issues.issues().empty());

  auto stopping = handle.disconnect();
  settle(stopping);
}

}  // namespace
}  // namespace vexo::app::routing
