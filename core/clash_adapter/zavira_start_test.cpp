// The tunnel start over a fake engine: one run at a time, refusals before
// and after the slot is taken, and the route fix-up of a new run only
// after the previous run's fix-up has taken its routes away.

#include "core/clash_adapter/zavira_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/clash_adapter/route_fixup.hpp"
#include "core/clash_adapter/supervisor_test_support.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "core/records/ip_addresses.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/fake/fake_interface_aliases.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_route_table.hpp"

namespace vexo::core::clash_adapter {
namespace {

using namespace test_support;
using std::chrono::milliseconds;

std::string engine_yaml(std::string_view extra = "") {
  return fmt::format(
      "mixed-port: {}\nmode: rule\n{}proxy-groups:\n  - {{name: PROXY, type: select, proxies: [DIRECT]}}\n"
      "rules:\n  - MATCH,PROXY\n",
      engine::test_support::free_loopback_port(), extra);
}

ClashStartRequest start_request(std::string yaml = engine_yaml()) {
  ClashStartRequest request;
  request.config_yaml = std::move(yaml);
  request.endpoint = new_controller_endpoint();
  return request;
}

// Reads the run's events until `state` (or the end); the lines seen.
asio::awaitable<std::vector<std::string>> read_until(EventChannel events, ZaviraState state) {
  std::vector<ZaviraEvent> seen;
  for (;;) {
    auto next = co_await events->pop();
    if (!next) break;
    seen.push_back(*next);
    const auto* changed = std::get_if<StateChanged>(&*next);
    if (changed && (changed->state == state || changed->state == ZaviraState::Disconnected)) break;
  }
  co_return event_lines(seen);
}

void save_state(const std::function<void(records::AppState&)>& change) {
  records::AppState state;
  state.tun_enabled = false;
  change(state);
  ASSERT_TRUE(records::save_app_state(state).has_value());
}

class ZaviraStart : public ::testing::Test {
 protected:
  void SetUp() override {
    test_state_base();
    save_state([](records::AppState&) {});
  }
  void TearDown() override { std::filesystem::remove_all(*records::app_state_path()); }

  std::expected<ZaviraRun, records::WgError> start(ClashStartRequest request) {
    return rt.run(start_clash_zavira(std::move(request), rt.runtime()));
  }
  // Disconnects the run and waits until its supervisor has ended.
  void disconnect(const ZaviraRun& run) {
    run.session->value->cancel.cancel();
    // The tunnel handle's part.
    run.auto_group_listener->value();
    const auto& supervisor = run.session->value->supervisor;
    for (int i = 0; i < 2000 && !supervisor.is_finished(); ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(supervisor.is_finished());
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(
      [](const std::string&) { return std::optional<Reply>(Reply{}); });
  EngineSeams seams{engine, quick_timings()};
  TestRuntime rt;
};

TEST_F(ZaviraStart, OneTunnelAtATime) {
  auto first = start(start_request());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(rt.run(read_until(first->events->value, ZaviraState::Connected)),
            (std::vector<std::string>{"connecting", "connected"}));

  auto second = start(start_request());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), records::WgError::Clash("another clash tunnel is already running").display());
  EXPECT_FALSE(first->session->value->cancel.is_cancelled());
  EXPECT_EQ(engine->launches(), 1);

  disconnect(*first);
  EXPECT_EQ(rt.run(read_until(first->events->value, ZaviraState::Disconnected)),
            std::vector<std::string>{"disconnected"});
  auto third = start(start_request());
  ASSERT_TRUE(third.has_value()) << third.error().display();
  // Every run has its own secret, and the supervisor uses the adopted one.
  EXPECT_NE(third->session->value->endpoint.secret, first->session->value->endpoint.secret);
  disconnect(*third);
  EXPECT_EQ(engine->secrets(),
            (std::vector<std::string>{first->session->value->endpoint.secret, third->session->value->endpoint.secret}));
}

// The whole way with the real engine: started, connected, disconnected.
TEST(ZaviraStartEngine, ConnectsAndDisconnects) {
  test_state_base();
  save_state([](records::AppState&) {});
  set_supervisor_timings(quick_timings());
  TestRuntime rt;
  auto run = rt.run(start_clash_zavira(start_request(), rt.runtime()));
  ASSERT_TRUE(run.has_value()) << run.error().display();
  const EventChannel events = run->events->value;
  EXPECT_EQ(rt.run(read_until(events, ZaviraState::Connected)), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_TRUE(zavira_slot_taken());
  run->session->value->cancel.cancel();
  run->auto_group_listener->value();
  EXPECT_EQ(rt.run(read_until(events, ZaviraState::Disconnected)), std::vector<std::string>{"disconnected"});
  const auto& supervisor = run->session->value->supervisor;
  for (int i = 0; i < 2000 && !supervisor.is_finished(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(supervisor.is_finished());
  EXPECT_FALSE(zavira_slot_taken());
  set_supervisor_timings({});
  std::filesystem::remove_all(*records::app_state_path());
}

// A text that does not load fails before the slot; the kill switch on with
// TUN off fails after it. Either way the slot is free again.
TEST_F(ZaviraStart, RefusedStartsLeaveTheSlotFree) {
  struct Case {
    std::string name;
    std::string yaml;
    bool kill_switch;
    records::WgErrorKind kind;
    std::string text_start;
  };
  const std::vector<Case> cases{
      {"unloadable", "mixed-port: [7890\n", false, records::WgErrorKind::Clash, "config parse: "},
      {"kill switch without TUN", engine_yaml(), true, records::WgErrorKind::KillSwitchRequiresTun,
       "the kill switch on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_state([&](records::AppState& s) { s.kill_switch_enabled = c.kill_switch; });
    auto refused = start(start_request(c.yaml));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_TRUE(refused.error().display().find(c.text_start) != std::string::npos) << refused.error().display();
    EXPECT_FALSE(zavira_slot_taken());
  }
  EXPECT_EQ(engine->launches(), 0);
}

// A route table whose removals take a while, with every change in order.
class SlowRouteTable final : public platform::RouteTable {
 public:
  std::expected<std::vector<platform::RouteEntry>, platform::RouteError> list() override { return inner.list(); }
  std::expected<void, platform::RouteError> add(const platform::RouteEntry& route) override {
    note("add " + records::ip_address_text(route.destination));
    return inner.add(route);
  }
  std::expected<void, platform::RouteError> remove(const platform::RouteEntry& route) override {
    std::this_thread::sleep_for(milliseconds(400));
    note("remove " + records::ip_address_text(route.destination));
    return inner.remove(route);
  }
  std::vector<std::string> changes() const {
    std::lock_guard lock(mutex);
    return log;
  }
  platform::FakeRouteTable inner;

 private:
  void note(std::string change) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(change));
  }
  mutable std::mutex mutex;
  std::vector<std::string> log;
};

// The next run's fix-up adds its routes only once the previous run's has
// removed its own: a server route of both runs stays with the second.
TEST_F(ZaviraStart, RouteFixupWaitsForThePreviousRunsCleanup) {
  auto table = std::make_shared<SlowRouteTable>();
  table->inner.set_rows(
      {{*records::parse_ip_address("0.0.0.0"), 0, records::parse_ip_address("10.0.0.1"), 2, 0, std::nullopt}});
  auto aliases = std::make_shared<platform::FakeInterfaceAliases>();
  aliases->set_alias("VexoWGRouting", 7);
  auto interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
  interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"VexoWGRouting", std::nullopt, 7, {}}});
  platform::set_route_table(table);
  platform::set_interface_aliases(aliases);
  platform::set_network_interfaces(interfaces);
  set_route_fixup_timing({50, milliseconds(20), milliseconds(100), milliseconds(10)});
  save_state([](records::AppState& s) { s.tun_enabled = true; });

  auto request = [] {
    auto r = start_request();
    r.server_addresses = {*records::parse_ip_address("192.0.2.5")};
    return r;
  };
  auto first = start(request());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  for (int i = 0; i < 400 && table->changes().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  disconnect(*first);
  // The first fix-up is still removing its route.
  auto second = start(request());
  ASSERT_TRUE(second.has_value()) << second.error().display();
  for (int i = 0; i < 400 && table->changes().size() < 3; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(table->changes(), (std::vector<std::string>{"add 192.0.2.5", "remove 192.0.2.5", "add 192.0.2.5"}));
  EXPECT_EQ(table->inner.rows().size(), 2u);
  disconnect(*second);
  rt.run(wait_route_fixup_gone(milliseconds(3000)));

  set_route_fixup_timing({});
  platform::set_route_table(nullptr);
  platform::set_interface_aliases(nullptr);
  platform::set_network_interfaces(nullptr);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
