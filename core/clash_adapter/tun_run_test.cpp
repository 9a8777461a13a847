// A tunnel in TUN mode, started the way a connect starts it, inside a
// network namespace this test makes (an uplink device with the default
// route): the engine's adapter "VexoWGRouting" carries exactly the two
// IPv4 half routes, the server addresses go through the real default
// gateway, and at the disconnect the run's own /32 goes while one that was
// there before the run stays.

#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/clash_adapter/supervisor_test_support.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "core/records/app_state.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/wrapper/other_configs.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/testing/route_rows.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::clash_adapter {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

using platform::testing::current_routes;
using platform::testing::has_route;

platform::IpBytes ip(const char* text) { return platform::testing::ip_bytes(text); }

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

asio::awaitable<bool> until_connected(EventChannel events) {
  for (;;) {
    auto next = co_await events->pop();
    if (!next) co_return false;
    if (const auto* changed = std::get_if<StateChanged>(&*next)) {
      if (changed->state == ZaviraState::Connected) co_return true;
      if (changed->state == ZaviraState::Disconnected) co_return false;
    }
  }
}

TEST(TunRun, HalfRoutesOnTheAdapterAndServerRoutesThroughTheGateway) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  auto ns = platform::testing::NetNamespace::create("tunrun");
  ASSERT_TRUE(ns) << ns.error();
  for (std::vector<std::string> step :
       std::vector<std::vector<std::string>>{{"tuntap", "add", "dev", "uplink0", "mode", "tun"},
                                             {"addr", "add", "10.77.0.1/24", "dev", "uplink0"},
                                             {"link", "set", "uplink0", "up"},
                                             {"route", "add", "default", "via", "10.77.0.2", "dev", "uplink0"},
                                             {"route", "add", "10.77.5.6/32", "via", "10.77.0.2", "dev", "uplink0"}}) {
    ASSERT_TRUE(ns->ip(step)) << step[0] << " " << step[1];
  }
  platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  test_state_base();
  records::AppState state;
  state.tun_enabled = true;
  ASSERT_TRUE(records::save_app_state(state).has_value());

  // A proxy nobody answers: the run needs the routes, not traffic.
  const std::string source = "proxies:\n  - {name: office, type: socks5, server: 10.77.5.5, port: 1080}\n";
  auto yaml = wrapper::build_clash_config_for_yaml(wrapper::EngineYamlSource{source}, true,
                                                   engine::test_support::free_loopback_port(), {});
  ASSERT_TRUE(yaml) << yaml.error().display();
  ClashStartRequest request;
  request.config_yaml = *yaml;
  request.endpoint = new_controller_endpoint();
  request.server_addresses = {ip("10.77.5.5"), ip("10.77.5.6")};

  // The runtime's threads are made here, inside the namespace, and so is
  // every engine thread they start.
  TestRuntime rt;
  auto run = rt.run(start_clash_zavira(std::move(request), rt.runtime()));
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_TRUE(rt.run(until_connected(run->events->value)));

  const std::uint32_t uplink = ::if_nametoindex("uplink0");
  std::uint32_t tun = 0;
  ASSERT_TRUE(eventually([&] { return (tun = ::if_nametoindex("VexoWGRouting")) != 0; }));
  ASSERT_TRUE(eventually([&] { return has_route("0.0.0.0", 1, tun) && has_route("128.0.0.0", 1, tun); }));
  ASSERT_TRUE(eventually([&] { return has_route("10.77.5.5", 32, uplink); }));
  std::vector<std::string> halves;
  for (const auto& r : current_routes()) {
    if (r.prefix == 1 && !r.destination.v6) {
      halves.push_back(fmt::format("{}/1 on {}", records::ip_address_text(r.destination),
                                   r.ifindex == tun ? "VexoWGRouting" : "another interface"));
    }
  }
  std::sort(halves.begin(), halves.end());
  EXPECT_EQ(halves, (std::vector<std::string>{"0.0.0.0/1 on VexoWGRouting", "128.0.0.0/1 on VexoWGRouting"}));
  for (const auto& r : current_routes()) {
    if (r.destination == ip("10.77.5.5") && r.prefix == 32) {
      EXPECT_EQ(r.gateway, ip("10.77.0.2"));
    }
  }

  run->session->value->cancel.cancel();
  run->auto_group_listener->value();
  ASSERT_TRUE(eventually([&] { return run->session->value->supervisor.is_finished(); }, 20s));
  EXPECT_TRUE(eventually([&] { return !has_route("10.77.5.5", 32); }));
  EXPECT_TRUE(has_route("10.77.5.6", 32, uplink));  // it was there before the run
  EXPECT_FALSE(has_route("0.0.0.0", 1));
  EXPECT_FALSE(has_route("128.0.0.0", 1));
  EXPECT_FALSE(zavira_slot_taken());
}

}  // namespace
}  // namespace vexo::core::clash_adapter
