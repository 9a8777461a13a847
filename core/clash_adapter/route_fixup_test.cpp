#include "core/clash_adapter/route_fixup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "core/clash_adapter/run_parts.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "platform/fake/fake_interface_aliases.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_route_table.hpp"
#include "platform/testing/ip_text.hpp"
#include "platform/testing/route_rows.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::core::clash_adapter {
namespace {

using log::testing::events_with;
using log::testing::field_value;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::IpBytes;
using platform::testing::current_routes;
using platform::testing::has_route;
using platform::testing::ip_bytes;
using routes::RouteEntry;

constexpr RouteFixupTiming kFast{50, 10ms, 3000ms, 10ms};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls until `ready` holds; false after 5 s.
asio::awaitable<bool> until(std::function<bool()> ready) {
  for (int i = 0; i < 500; ++i) {
    if (ready()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return ready();
}

// Runs `scenario` and every task it starts to their end.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> scenario) {
  asio::co_spawn(io, scenario(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

class RouteFixup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_route_fixup_timing(kFast);
    log::set_max_level(log::Level::Trace);
  }
  void TearDown() override {
    set_route_fixup_timing({});
    platform::set_route_table(nullptr);
    platform::set_interface_aliases(nullptr);
    platform::set_network_interfaces(nullptr);
  }
  void use_fakes() {
    platform::set_route_table(table);
    platform::set_interface_aliases(aliases);
    platform::set_network_interfaces(interfaces);
    aliases->set_alias("VexoWGRouting", 7);
    interfaces->set_adapters({{"eth0", std::nullopt, 2, {}}, {"VexoWGRouting", std::nullopt, 7, {}}});
  }
  std::shared_ptr<platform::FakeRouteTable> table = std::make_shared<platform::FakeRouteTable>();
  std::shared_ptr<platform::FakeInterfaceAliases> aliases = std::make_shared<platform::FakeInterfaceAliases>();
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
  asio::io_context io;
  AdapterRuntime runtime{io.get_executor(), io.get_executor()};
};

std::uint32_t index_of(const char* name) {
  auto adapters = platform::network_interfaces()->list_adapters();
  for (const auto& adapter : adapters.value()) {
    if (adapter.name == name) return adapter.index;
  }
  return 0;
}

// Real routes in a namespace: two gateways, the engine's lower half on the
// routing adapter, one server /32 that already exists.
TEST_F(RouteFixup, ExclusionsAndTheUpperHalfComeAndGoWithTheRun) {
  if (auto why = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = platform::testing::NetNamespace::create("fixup");
  ASSERT_TRUE(ns) << ns.error();
  std::vector<std::vector<std::string>> steps;
  for (const char* dev : {"VexoWGRouting", "eth-a", "eth-b"}) {
    steps.push_back({"tuntap", "add", "dev", dev, "mode", "tun"});
    steps.push_back({"link", "set", dev, "up"});
  }
  for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
           {"addr", "add", "10.55.0.1/24", "dev", "eth-a"},
           {"addr", "add", "10.56.0.1/24", "dev", "eth-b"},
           {"route", "add", "default", "via", "10.55.0.254", "dev", "eth-a", "metric", "25"},
           {"route", "add", "default", "via", "10.56.0.254", "dev", "eth-b", "metric", "5"},
           {"route", "add", "0.0.0.0/1", "dev", "VexoWGRouting"},
           {"route", "add", "192.0.2.7/32", "via", "10.56.0.254", "dev", "eth-b"}}) {
    steps.push_back(step);
  }
  for (auto& step : steps) ASSERT_TRUE(ns->ip(step)) << step[0] << " " << step[1];
  platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  const std::uint32_t tun = index_of("VexoWGRouting");
  const std::uint32_t eth_b = index_of("eth-b");

  log::CaptureSink logs;
  RunToken cancel;
  run(io, [&]() -> asio::awaitable<void> {
    start_route_fixup(runtime, cancel, {ip_bytes("192.0.2.5"), ip_bytes("192.0.2.7"), ip_bytes("2001:db8::1")});
    EXPECT_TRUE(co_await until([&] { return has_route("128.0.0.0", 1, tun); }));
    EXPECT_TRUE(has_route("192.0.2.5", 32, eth_b));

    // Counted runtime exclusions; a later command shows the earlier ones done.
    request_route_exclusion(ip_bytes("198.51.100.9"));
    request_route_exclusion(ip_bytes("198.51.100.9"));
    release_route_exclusion(ip_bytes("198.51.100.9"));
    request_route_exclusion(ip_bytes("198.51.100.10"));
    EXPECT_TRUE(co_await until([&] { return has_route("198.51.100.10", 32, eth_b); }));
    EXPECT_TRUE(has_route("198.51.100.9", 32, eth_b));
    release_route_exclusion(ip_bytes("198.51.100.9"));
    EXPECT_TRUE(co_await until([&] { return !has_route("198.51.100.9", 32); }));

    cancel.cancel();
    co_await wait_route_fixup_gone(3000ms);
  });

  EXPECT_TRUE(logs.contains("route fixup: shutdown cleanup done"));
  EXPECT_FALSE(has_route("192.0.2.5", 32));
  EXPECT_FALSE(has_route("198.51.100.10", 32));
  EXPECT_FALSE(has_route("128.0.0.0", 1));
  EXPECT_TRUE(has_route("192.0.2.7", 32, eth_b));  // it was there before the run
  EXPECT_TRUE(has_route("0.0.0.0", 1, tun));
  auto installed = events_with(logs, "route fixup: /32 exclusion installed");
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(field_value(installed[0], "gateway"), "10.56.0.254");  // the lower metric
  EXPECT_EQ(field_value(installed[0], "purpose"), "endpoint");
  EXPECT_EQ(field_value(installed[1], "purpose"), "runtime");
  auto present = events_with(logs, "route fixup: /32 already present; leaving it in place");
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(field_value(present[0], "dest"), "192.0.2.7");
  auto skipped = events_with(logs, "route fixup: no IPv6 exclusion; skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(field_value(skipped[0], "ip"), "2001:db8::1");
  EXPECT_EQ(events_with(logs, "route fixup: /32 exclusion removed").size(), 1u);
  EXPECT_TRUE(events_with(logs, "route fixup: delete failed on shutdown (may already be gone)").empty());
}

TEST_F(RouteFixup, BothHalvesFromTheEngineAddNothing) {
  use_fakes();
  const RouteEntry lower{ip_bytes("0.0.0.0"), 1, ip_bytes("0.0.0.0"), 7, 0, std::nullopt};
  const RouteEntry upper{ip_bytes("128.0.0.0"), 1, ip_bytes("0.0.0.0"), 7, 0, std::nullopt};
  table->set_rows({{ip_bytes("0.0.0.0"), 0, ip_bytes("10.0.0.1"), 2, 0, std::nullopt}, lower, upper});
  log::CaptureSink logs;
  RunToken cancel;
  run(io, [&]() -> asio::awaitable<void> {
    start_route_fixup(runtime, cancel, {ip_bytes("192.0.2.5")});
    EXPECT_TRUE(co_await until([&] { return logs.contains("route fixup: clash routes both halves through the TUN"); }));
    cancel.cancel();
    co_await wait_route_fixup_gone(3000ms);
  });
  const RouteEntry server{ip_bytes("192.0.2.5"), 32, ip_bytes("10.0.0.1"), 2, std::nullopt, std::nullopt};
  EXPECT_EQ(table->added(), std::vector<RouteEntry>{server});
  EXPECT_EQ(table->removed(), std::vector<RouteEntry>{server});
}

TEST_F(RouteFixup, WithoutAGatewayNothingIsAddedOrRemoved) {
  use_fakes();
  table->set_rows({{ip_bytes("0.0.0.0"), 0, ip_bytes("10.0.0.1"), 7, 0, std::nullopt}});  // only via the TUN
  log::CaptureSink logs;
  RunToken cancel;
  run(io, [&]() -> asio::awaitable<void> {
    start_route_fixup(runtime, cancel, {ip_bytes("192.0.2.5")});
    EXPECT_TRUE(co_await until(
        [&] { return logs.contains("route fixup: cannot find default gateway, skipping all /32 exclusions"); }));
    request_route_exclusion(ip_bytes("198.51.100.9"));
    cancel.cancel();
    co_await wait_route_fixup_gone(3000ms);
  });
  EXPECT_TRUE(table->added().empty());
  EXPECT_TRUE(table->removed().empty());
  EXPECT_FALSE(logs.contains("route fixup: shutdown cleanup done"));
}

// A new run waits for the previous run's cleanup, so that the old task
// cannot delete a /32 the new one found already present.
TEST_F(RouteFixup, TheNextRunStartsAfterThePreviousCleanup) {
  use_fakes();
  table->set_rows({{ip_bytes("0.0.0.0"), 0, ip_bytes("10.0.0.1"), 2, 0, std::nullopt}});
  const RouteEntry server{ip_bytes("192.0.2.5"), 32, ip_bytes("10.0.0.1"), 2, std::nullopt, std::nullopt};
  log::CaptureSink logs;
  RunToken first;
  RunToken second;
  run(io, [&]() -> asio::awaitable<void> {
    start_route_fixup(runtime, first, {server.destination});
    EXPECT_TRUE(co_await until([&] { return table->added().size() == 1; }));
    first.cancel();
    co_await wait_route_fixup_gone(3000ms);
    EXPECT_TRUE(logs.contains("route fixup: shutdown cleanup done"));
    start_route_fixup(runtime, second, {server.destination});
    EXPECT_TRUE(co_await until([&] { return table->added().size() == 2; }));
    // The second run owns the route now, and keeps it while it runs.
    co_await sleep_for(50ms);
    EXPECT_EQ(table->rows().size(), 2u);
    second.cancel();
    co_await wait_route_fixup_gone(3000ms);
  });
  EXPECT_EQ(events_with(logs, "route fixup: /32 exclusion installed").size(), 2u);
  EXPECT_FALSE(logs.contains("route fixup: /32 already present; leaving it in place"));
  EXPECT_EQ(table->removed(), (std::vector<RouteEntry>{server, server}));
}

// The previous run is held in its retry while the next start waits for it:
// its context is driven by the test alone, so nothing but the budget can
// end the wait, whatever the machine's load. Let go, the cancelled run sees
// the cancellation once that retry is over and ends without a word (the
// test's log takes in every part of the binary, the shared engine's among
// them, so only the fix-up's own logger is looked at).
TEST_F(RouteFixup, TheWaitForThePreviousRunIsBounded) {
  use_fakes();
  set_route_fixup_timing({50, 50ms, 3000ms, 10ms});
  table->set_rows({});
  auto no_tun = std::make_shared<platform::FakeInterfaceAliases>();
  platform::set_interface_aliases(no_tun);
  log::CaptureSink logs;
  RunToken cancel;
  asio::io_context fixup_io;
  start_route_fixup({fixup_io.get_executor(), fixup_io.get_executor()}, cancel, {});
  // Up to the first look for the TUN; the run is in its retry now.
  while (no_tun->asked().empty() && fixup_io.run_one() > 0) {
  }
  ASSERT_EQ(no_tun->asked().size(), 1u);
  cancel.cancel();  // not watched by the retry

  run(io, [&]() -> asio::awaitable<void> { co_await wait_route_fixup_gone(20ms); });
  auto warned = events_with(logs, "route fixup: the previous run's cleanup is still going; starting anyway");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field_value(warned[0], "budget_ms"), "20");
  const std::string fixup_target = warned[0].target;
  logs.clear();

  fixup_io.run();                         // the retry ends; the run sees the cancellation and ends
  EXPECT_EQ(no_tun->asked().size(), 1u);  // no second look
  // Its end is signalled: the next wait is over at once, quietly.
  io.restart();
  run(io, [&]() -> asio::awaitable<void> { co_await wait_route_fixup_gone(3000ms); });
  std::vector<std::string> from_fixup;
  for (const auto& e : logs.events()) {
    if (e.target == fixup_target) from_fixup.push_back(log::format_event(e));
  }
  EXPECT_EQ(from_fixup, std::vector<std::string>{});
}

TEST_F(RouteFixup, ATunThatNeverAppearsEndsWithOneWarning) {
  use_fakes();
  set_route_fixup_timing({5, 1ms, 3000ms, 10ms});
  platform::set_interface_aliases(std::make_shared<platform::FakeInterfaceAliases>());
  log::CaptureSink logs;
  RunToken cancel;
  run(io, [&]() -> asio::awaitable<void> {
    start_route_fixup(runtime, cancel, {ip_bytes("192.0.2.5")});
    co_await wait_route_fixup_gone(3000ms);
  });
  EXPECT_EQ(events_with(logs, "route fixup: TUN ifindex never resolved within 10s; skipping").size(), 1u);
  EXPECT_TRUE(table->added().empty());
}

// Answers one scripted row set per listing (the last one over and over).
class ScriptedRoutes final : public platform::RouteTable {
 public:
  explicit ScriptedRoutes(std::vector<std::vector<RouteEntry>> passes) : passes_(std::move(passes)) {}
  std::expected<std::vector<RouteEntry>, platform::RouteError> list() override {
    ++lists;
    return passes_[std::min(lists, passes_.size()) - 1];
  }
  std::expected<void, platform::RouteError> add(const RouteEntry& route) override {
    added.push_back(route);
    return {};
  }
  std::expected<void, platform::RouteError> remove(const RouteEntry&) override { return {}; }
  std::size_t lists = 0;
  std::vector<RouteEntry> added;

 private:
  std::vector<std::vector<RouteEntry>> passes_;
};

TEST_F(RouteFixup, TheUpperHalfFollowsALowerHalfThatMoved) {
  use_fakes();
  interfaces->set_adapters({{"VexoWGRouting", std::nullopt, 7, {}}, {"VexoWGRouting 1", std::nullopt, 8, {}}});
  const RouteEntry on7{ip_bytes("0.0.0.0"), 1, ip_bytes("0.0.0.0"), 7, 0, std::nullopt};
  const RouteEntry on8{ip_bytes("0.0.0.0"), 1, ip_bytes("0.0.0.0"), 8, 0, std::nullopt};
  auto scripted = std::make_shared<ScriptedRoutes>(std::vector<std::vector<RouteEntry>>{{on7}, {on8}, {on8}});
  routes::RouteTable table_handle(scripted);
  RunToken cancel;
  std::optional<RouteEntry> added;
  run(io, [&]() -> asio::awaitable<void> { added = co_await supply_missing_half_route(table_handle, cancel, kFast); });
  ASSERT_TRUE(added);
  EXPECT_EQ(scripted->lists, 3u);  // no add in the pass that saw it move
  const RouteEntry upper{ip_bytes("128.0.0.0"), 1, std::nullopt, 8, std::nullopt, std::nullopt};
  EXPECT_EQ(*added, upper);
  EXPECT_EQ(scripted->added, std::vector<RouteEntry>{upper});
}

TEST_F(RouteFixup, NoLowerHalfInTimeSuppliesNothing) {
  use_fakes();
  auto scripted = std::make_shared<ScriptedRoutes>(std::vector<std::vector<RouteEntry>>{{}});
  routes::RouteTable table_handle(scripted);
  RunToken cancel;
  std::optional<RouteEntry> added;
  log::CaptureSink logs;
  run(io, [&]() -> asio::awaitable<void> {
    const RouteFixupTiming timing{50, 10ms, 40ms, 10ms};
    added = co_await supply_missing_half_route(table_handle, cancel, timing);
  });
  EXPECT_FALSE(added);
  auto warned = events_with(
      logs,
      "route fixup: no 0.0.0.0/1 through the TUN in time; clash has not routed IPv4 into the tunnel, nothing to supplement");
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_TRUE(scripted->added.empty());
}

}  // namespace
}  // namespace vexo::core::clash_adapter
