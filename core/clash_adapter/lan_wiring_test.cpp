// The adapter's LAN proxy neighbours over the real runtime and firewall
// code, with the firewall fake: the runtime the tunnel start spawns puts
// the rule in place, the port and the status come from it, and the run's
// cancel ends the task after the rule is gone.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "core/clash_adapter/neighbours.hpp"
#include "core/lan_proxy/firewall.hpp"
#include "platform/fake/fake_lan_firewall.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;

template <class Pred>
bool lan_wiring_eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(LanProxyNeighbours, TheSpawnedRuntimeOwnsTheRuleUntilTheRunIsCancelled) {
  lan_proxy::reset_lan_firewall_state_for_tests();
  auto firewall = std::make_shared<platform::FakeLanFirewall>();
  platform::set_lan_firewall(firewall);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  asio::thread_pool pool(1);

  Neighbours neighbours;
  EXPECT_EQ(neighbours.lan_proxy_port(), std::nullopt);
  Neighbours::LanProxyStart start;
  start.runtime = AdapterRuntime{io.get_executor(), pool.get_executor()};
  start.controller = ControllerEndpoint{"\\\\.\\pipe\\vexo-lan-wiring-none", "s"};
  start.port = 7893;
  start.lan_on = true;
  start.mode = records::LanProxyMode::Always;
  auto task = neighbours.start_lan_proxy_runtime(start);
  ASSERT_TRUE(task.has_value());
  ASSERT_TRUE(lan_wiring_eventually([&] { return neighbours.lan_proxy_port() == 7893; }));

  platform::ScannedFirewallRule blocker{"b",
                                        "/opt/vexo/vexo_wg_client",
                                        "7893",
                                        platform::kFirewallAllProfiles,
                                        platform::kFirewallProtocolTcp,
                                        true,
                                        true,
                                        true};
  firewall->set_other_rules({blocker});
  EXPECT_EQ(neighbours.scan_lan_firewall_rules(records::LanProxyMode::Always, 7893), (LanFirewallStatus{true, {}}));
  EXPECT_EQ(neighbours.scan_lan_firewall_rules(records::LanProxyMode::Never, 7893), (LanFirewallStatus{false, {}}));

  start.cancel.cancel();
  ASSERT_TRUE(lan_wiring_eventually([&] { return task->is_finished(); }));
  EXPECT_TRUE(firewall->rules().empty());
  EXPECT_EQ(neighbours.lan_proxy_port(), std::nullopt);

  work.reset();
  io_thread.join();
  pool.join();
  platform::set_lan_firewall(nullptr);
  lan_proxy::reset_lan_firewall_state_for_tests();
}

}  // namespace
}  // namespace vexo::core::clash_adapter
