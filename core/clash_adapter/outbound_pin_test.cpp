/*
 * Checks the route hash, the debounce and the polling loop, from the pure functions up to the
 * spawned task. RouteWatch is driven by scripts of observations at given offsets. The loop tests
 * use a fixture that installs a fake route table and fake adapters for the whole process and takes
 * them out afterwards. In the main loop test the clock moves only when the test moves it, and
 * everything runs on one io_context in one thread, so the shared members need no locks.
 */
#include "core/clash_adapter/outbound_pin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <string_view>
#include <utility>

#include "base/log/log.hpp"
#include "engine/app/net/outbound_interface.hpp"
#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/fake/fake_route_table.hpp"
#include "platform/testing/ip_text.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::ip_bytes;
using Clock = RouteWatch::Clock;
using Reports = std::vector<std::pair<std::uint64_t, bool>>;

// The two texts cover both shapes of the last word: 11 bytes leave 3 over after one whole word,
// while 8 bytes leave none and the last word carries just the length.
TEST(RouteIdentity, SipHashOneThreeWithZeroKeys) {
  // Python's bytes hash with PYTHONHASHSEED=0 is this function.
  auto hash = [](std::string_view text) {
    return siphash13(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  EXPECT_EQ(hash("abcdefghijk"), 1450545860578130900ULL);
  EXPECT_EQ(hash("12345678"), 3785724242978802311ULL);

  engine::session::OutboundInterface eth{"eth0", std::array<std::uint8_t, 4>{10, 0, 0, 5}, std::nullopt, "aa:bb"};
  eth.index = 2;
  auto other_index = eth;
  other_index.index = 3;
  auto other_v6 = eth;
  other_v6.ipv6 = std::array<std::uint8_t, 16>{0x20, 0x01};
  EXPECT_NE(route_identity(eth), 0u);
  EXPECT_EQ(route_identity(eth), route_identity(eth));
  EXPECT_NE(route_identity(eth), route_identity(other_index));
  // Different IPv6 addresses must give one identity, or an address rotation would look like a
  // change of network.
  EXPECT_EQ(route_identity(eth), route_identity(other_v6));
}

// Observations at offsets from a start instant, and the reports they give.
struct Observation {
  std::chrono::milliseconds at;
  std::uint64_t identity;  // 0: no route
  Reports reports;         // made by this observation
};

void play(const std::vector<Observation>& script) {
  Reports made;
  RouteWatch watch([&](std::uint64_t id, bool restart) { made.emplace_back(id, restart); });
  const Clock::time_point start{};
  for (const auto& step : script) {
    made.clear();
    watch.observe_route(step.identity != 0, step.identity, start + step.at);
    EXPECT_EQ(made, step.reports) << "at " << step.at.count() << " ms, identity " << step.identity;
  }
}

// In the first script, 8 appears at 1000 ms and has lasted 900 ms when 7 returns, so its next
// appearance at 4000 ms counts from zero. In the second, the loss at 1000 ms is 4 s old at 5000 ms
// and is dropped at 5050 ms; the one at 6000 ms reaches 5 s at 11000 ms. After that 0 is the
// committed route, so the returning 7 must itself last 1 s, from 12000 to 13000 ms.
TEST(RouteWatch, ChangesAreReportedOnceTheyHaveLasted) {
  // A run that starts with a route registers it; a flap under 1 s is no
  // change; another adapter for 1 s is.
  play({{0ms, 7, {{7, false}}},
        {1000ms, 8, {}},
        {1900ms, 8, {}},
        {1950ms, 7, {}},
        {3000ms, 7, {}},
        {4000ms, 8, {}},
        {4999ms, 8, {}},
        {5000ms, 8, {{8, true}}},
        {6000ms, 8, {}}});
  // A route lost for 4 s is nothing; for 5 s the network is down, and a
  // route that comes back after that is a restart.
  play({{0ms, 7, {{7, false}}},
        {1000ms, 0, {}},
        {5000ms, 0, {}},
        {5050ms, 7, {}},
        {6000ms, 0, {}},
        {11000ms, 0, {{0, true}}},
        {12000ms, 7, {}},
        {13000ms, 7, {{7, true}}}});
  // A run that starts without a route reports its first route as a restart.
  play({{0ms, 0, {}}, {100ms, 0, {}}, {200ms, 9, {{9, true}}}, {300ms, 9, {}}});
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls every 5 ms for up to 500 turns, about 2.5 s, then gives the last answer, so a condition
// that fails to come true fails the test instead of hanging it.
asio::awaitable<bool> until(std::function<bool()> ready) {
  for (int i = 0; i < 500 && !ready(); ++i) co_await sleep_for(5ms);
  co_return ready();
}

class OutboundPin : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_route_table(table);
    platform::set_network_interfaces(interfaces);
    interfaces->set_adapters({{"eth0", "aa:bb:cc:00:00:02", 2, {{ip_bytes("10.0.0.5")}}},
                              {"wlan0", "aa:bb:cc:00:00:03", 3, {{ip_bytes("10.1.0.5")}}}});
    default_via(2);
    log::set_max_level(log::Level::Trace);
  }
  void TearDown() override {
    platform::set_route_table(nullptr);
    platform::set_network_interfaces(nullptr);
    // The slot belongs to the whole process; a pin left in it would be seen by the next test.
    engine::net::DEFAULT_OUTBOUND_INTERFACE.store(std::nullopt);
  }
  // Index 2 is eth0 and 3 is wlan0, as set up above; an empty index leaves the table without rows,
  // which is the case of no default route.
  void default_via(std::optional<std::uint32_t> index) {
    if (!index) return table->set_rows({});
    table->set_rows(
        {{ip_bytes("0.0.0.0"), 0, ip_bytes(*index == 2 ? "10.0.0.1" : "10.1.0.1"), index, 0, std::nullopt}});
  }
  // Gives 0 when nothing is pinned, which neither fake adapter uses as its index.
  static std::uint32_t pinned() {
    auto current = engine::net::DEFAULT_OUTBOUND_INTERFACE.load();
    return current ? current->index : 0;
  }
  // Waits for `n` more ticks (each reads the clock once).
  asio::awaitable<void> ticks(int n) {
    const int target = clock_reads + n;
    co_await until([&] { return clock_reads >= target; });
  }

  std::shared_ptr<platform::FakeRouteTable> table = std::make_shared<platform::FakeRouteTable>();
  std::shared_ptr<platform::FakeNetworkInterfaces> interfaces = std::make_shared<platform::FakeNetworkInterfaces>();
  Clock::time_point now{};
  int clock_reads = 0;
  Reports reports;
};

TEST_F(OutboundPin, FollowsTheDefaultRouteAtOnceAndReportsSettledChanges) {
  asio::io_context io;
  RunToken cancel;
  // The comma counts the read and then returns the test's own time, which lets ticks() follow the
  // loop's progress.
  OutboundPinOptions options{1ms, [this] { return ++clock_reads, now; },
                             [this](std::uint64_t id, bool restart) { reports.emplace_back(id, restart); }};
  log::CaptureSink logs;
  asio::co_spawn(io, run_outbound_pin(cancel, options), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await until([] { return pinned() == 2; }));
        EXPECT_EQ(reports.size(), 1u);
        const std::uint64_t eth0 = reports.at(0).first;
        EXPECT_FALSE(reports.at(0).second);

        // A flap to wlan0 under 1 s: pinned there and back, no report.
        default_via(3);
        EXPECT_TRUE(co_await until([] { return pinned() == 3; }));
        // The loop feeds the watch before it stores the pin, so once pinned() is 3 the change is
        // already pending at the old time. 900 ms later it is still short of 1 s.
        now += 900ms;
        // Makes sure the loop has observed the new time before the route goes back.
        co_await ticks(2);
        default_via(2);
        EXPECT_TRUE(co_await until([] { return pinned() == 2; }));
        co_await ticks(2);
        EXPECT_EQ(reports.size(), 1u);

        // wlan0 for 1 s: a restart-type change.
        default_via(3);
        EXPECT_TRUE(co_await until([] { return pinned() == 3; }));
        // The earlier flap was dropped when eth0 returned, so this wait starts over and needs the
        // full 1000 ms.
        now += 1000ms;
        EXPECT_TRUE(co_await until([&] { return reports.size() == 2; }));
        EXPECT_NE(reports.at(1).first, eth0);
        EXPECT_TRUE(reports.at(1).second);

        // No default route: 4 s nothing, 5 s down.
        default_via(std::nullopt);
        // The pin does not show a loss, so ticks are counted instead; the loss must be pending
        // before the clock moves on.
        co_await ticks(2);
        now += 4000ms;
        co_await ticks(2);
        EXPECT_EQ(reports.size(), 2u);
        now += 1000ms;
        EXPECT_TRUE(co_await until([&] { return reports.size() == 3; }));
        EXPECT_EQ(reports.at(2), std::make_pair(std::uint64_t{0}, true));
        EXPECT_EQ(pinned(), 3u);  // the pin stays where it was
        // Without this the loop would keep its timer armed and io.run() would not return.
        cancel.cancel();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(engine::net::DEFAULT_OUTBOUND_INTERFACE.load(), nullptr);
  EXPECT_TRUE(logs.contains("outbound pin: cancelled; cleared DEFAULT_OUTBOUND_INTERFACE"));
  EXPECT_TRUE(logs.contains("outbound pin: default-route alias unavailable; will retry"));
  int repins = 0;
  for (const auto& e : logs.events()) repins += e.message == "outbound pin: clash DEFAULT_OUTBOUND_INTERFACE re-pinned";
  // The moves are to adapter 2, 3, 2 and 3 again; the many ticks in between must not store the
  // slot anew.
  EXPECT_EQ(repins, 4);
}

TEST_F(OutboundPin, TheSpawnedTaskSignalsItsEnd) {
  asio::io_context io;
  RunToken cancel;
  // The spawned task uses the default options, so it runs on the real clock with the 50 ms period
  // and reports to network_changed.
  RunToken ended = spawn_outbound_pin({io.get_executor(), io.get_executor()}, cancel);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await until([] { return pinned() == 2; }));
        EXPECT_FALSE(ended.is_cancelled());
        cancel.cancel();
        co_await ended.wait();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ended.is_cancelled());
  // The slot is cleared before the task returns, so whoever waited for the end signal finds no pin
  // left.
  EXPECT_EQ(pinned(), 0u);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
