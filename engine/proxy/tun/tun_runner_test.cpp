#include "engine/proxy/tun/tun_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/tun/device_id.hpp"
#include "engine/proxy/tun/packet_bridge.hpp"
#include "engine/proxy/tun/run_loop.hpp"
#include "engine/proxy/tun/tun_routes.hpp"
#include "engine/proxy/tun/tun_test_fakes.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::tun {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, EngineError>;
using test_fakes::tun_adapter;
using test_fakes::TunFakes;

constexpr std::string_view kBridgeId = "packet-bridge://runner-test";

// What a scripted loop did and is to do.
struct Script {
  // Iterations that die before the loop ends as told below.
  unsigned deaths = 0;
  // After the deaths: wait for the stop signal (else return stopped at once).
  bool wait_for_stop = false;
  // Ignore the stop signal altogether (a runner that never ends).
  bool hang = false;
  std::vector<Clock::time_point> starts;
  unsigned drains = 0;
  // Called as each iteration starts, to look at the run from inside.
  std::function<void()> on_start;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<RunLoopResult> scripted_loop(std::shared_ptr<Script> script, RunLoopInputs inputs) {
  script->starts.push_back(Clock::now());
  if (script->on_start) script->on_start();
  if (script->starts.size() <= script->deaths) co_return RunLoopResult{false, "boom"};
  if (script->hang) {
    auto op = sleep_for(1h);
    co_await std::move(op);
  }
  if (script->wait_for_stop) co_await inputs.stop.wait();
  co_return RunLoopResult{true, {}};
}

// A drain that never ends on its own, as a stack that keeps emitting.
asio::awaitable<void> endless_drain(std::shared_ptr<Script> script) {
  ++script->drains;
  auto op = sleep_for(1h);
  co_await std::move(op);
}

asio::awaitable<void> quick_drain(std::shared_ptr<Script> script) {
  ++script->drains;
  co_return;
}

TunRunnerTimings fast(const std::shared_ptr<Script>& script, bool endless = false) {
  TunRunnerTimings t;
  t.visibility_pause = 5ms;
  t.restart_step = 10ms;
  t.drain_total = 30ms;
  t.join_limit = 50ms;
  t.loop = [script](RunLoopInputs in) { return scripted_loop(script, std::move(in)); };
  t.drain = [script, endless](ipstack::NetStack&, PacketWriter&, std::chrono::milliseconds) {
    return endless ? endless_drain(script) : quick_drain(script);
  };
  return t;
}

TunRunnerSettings settings_for(std::string device_id) {
  TunRunnerSettings s;
  s.enable = true;
  s.device_id = std::move(device_id);
  s.gateway = *session::parse_ip_network("198.18.0.1/16");
  s.route_all = true;
  return s;
}

// Runs the runner on an io_context of its own, with a packet bridge
// registered under kBridgeId for its life.
Result run_runner(TunRunnerSettings settings, TunRunnerTimings timings, stream::StopSignal stop = {}) {
  asio::io_context io;
  auto q_in = std::make_shared<ipstack::PacketQueue>(io.get_executor(), 16);
  auto q_out = std::make_shared<ipstack::PacketQueue>(io.get_executor(), 16);
  register_packet_bridge(std::string(kBridgeId.substr(kPacketBridgePrefix.size())),
                         make_queue_packet_bridge(q_in, q_out));
  auto result = test_support::run(
      io, run_tun_runner(std::move(settings), nullptr, nullptr, {}, std::move(stop), std::move(timings)));
  unregister_packet_bridge(std::string(kBridgeId.substr(kPacketBridgePrefix.size())));
  return result;
}

std::vector<std::string> error_lines(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.level == log::Level::Error) out.push_back(e.message);
  }
  return out;
}

class TunRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Debug); }
  void TearDown() override { log::set_max_level(log::Level::Info); }
  TunFakes fakes;
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(TunRunnerTest, DeviceIdRefusalsEndTheRunnerWithOneErrorLine) {
  struct Case {
    std::string id;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases{
      {"packet-bridge://abc", "invalid config: no packet bridge registered for 'packet-bridge://abc'",
       "tun initialization failed: no packet bridge registered for device-id 'packet-bridge://abc'"},
      {"fd://7", "invalid config: tun fd(7) is only supported on Unix-like systems",
       "tun initialization error: invalid config: tun fd(7) is only supported on Unix-like systems"},
      {"fd://x", "invalid config: tun fd invalid digit found in string",
       "tun initialization error: invalid config: tun fd invalid digit found in string"},
      {"wg:0", "invalid config: invalid device id: wg:0",
       "tun initialization error: invalid config: invalid device id: wg:0"},
  };
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto result = run_runner(settings_for(c.id), fast(script));
    ASSERT_FALSE(result.has_value()) << c.id;
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(error_lines(logs), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(fakes.devices->calls().empty());
  EXPECT_TRUE(script->starts.empty());
}

TEST_F(TunRunnerTest, ANewAdapterGetsItsAddressesAndIsRoutedOnceListed) {
  // The first look decides "does not exist"; the adapter shows up on the
  // third look of the wait.
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.interfaces->visible_from = 4;
  log::CaptureSink logs;
  auto result = run_runner(settings_for("vexo0"), fast(script));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(script->starts.size(), 1u);
  ASSERT_EQ(fakes.devices->calls().size(), 1u);
  const auto open = fakes.devices->calls()[0];
  EXPECT_TRUE(open.create);
  EXPECT_EQ(open.settings.name, "vexo0");
  EXPECT_EQ(open.settings.mtu, 65535);
  ASSERT_TRUE(open.settings.ipv4.has_value());
  EXPECT_EQ(open.settings.ipv4->address, platform::IpBytes::v4_of({198, 18, 0, 1}));
  EXPECT_EQ(open.settings.ipv4->prefix, 16);
  EXPECT_FALSE(open.settings.ipv6.has_value());
  EXPECT_EQ(open.settings.guid, uuid_v5(kDnsNamespace, "vexo0"));
  EXPECT_EQ(fakes.interfaces->looks, 5u);  // existence, three waits, route setup
  EXPECT_TRUE(logs.contains("tun device vexo0 does not exist, creating."));
  EXPECT_TRUE(logs.contains("setting tun ipv4 addr: 198.18.0.1/16"));
  EXPECT_TRUE(logs.contains("setting up routes for tun vexo0"));
  EXPECT_EQ(fakes.routes->rows().size(), 2u);
}

TEST_F(TunRunnerTest, AnExistingAdapterKeepsItsAddressesButIsRouted) {
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.devices->add_existing("vexo0", 7);
  auto settings = settings_for("dev://vexo0?guid=0f8c6f2e-3a5b-4c1d-9e7f-112233445566");
  settings.mtu = 1380;
  log::CaptureSink logs;
  auto result = run_runner(settings, fast(script));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(fakes.devices->calls().size(), 1u);
  const auto open = fakes.devices->calls()[0];
  EXPECT_FALSE(open.create);
  EXPECT_FALSE(open.settings.ipv4.has_value());
  EXPECT_EQ(open.settings.mtu, 1380);
  EXPECT_EQ(open.settings.guid, *parse_device_id("dev://vexo0?guid=0f8c6f2e-3a5b-4c1d-9e7f-112233445566")->guid);
  EXPECT_EQ(fakes.interfaces->looks, 2u);  // the existence check and the route setup
  EXPECT_TRUE(logs.contains("tun device vexo0 already exists, using it."));
  EXPECT_FALSE(logs.contains("setting tun ipv4 addr: 198.18.0.1/16"));
  EXPECT_EQ(fakes.routes->rows().size(), 2u);
}

TEST_F(TunRunnerTest, TheHijackNameServersStayForTheRunAndGoWhenItEnds) {
  fakes.interfaces->adapters = {tun_adapter("vexo0", false)};
  fakes.devices->add_existing("vexo0", 7);
  auto settings = settings_for("vexo0");
  settings.dns_hijack = true;
  std::vector<platform::IpBytes> while_running;
  std::size_t reverted_while_running = 0;
  script->on_start = [&] {
    while_running = fakes.dns->servers(7, false);
    reverted_while_running = fakes.dns->reverted().size();
  };
  auto result = run_runner(settings, fast(script));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(while_running, std::vector<platform::IpBytes>{platform::IpBytes::v4_of(kHijackDnsV4)});
  EXPECT_EQ(reverted_while_running, 0u);
  EXPECT_EQ(fakes.dns->reverted(), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(fakes.dns->servers(7, false).empty());
}

TEST_F(TunRunnerTest, AdapterFailures) {
  struct Case {
    std::string name;
    std::optional<platform::SocketError> open_failure;
    std::optional<platform::SocketError> listing_failure;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases{
      {"permission", platform::SocketError{"Operation not permitted", EPERM}, std::nullopt, "Operation not permitted",
       "tun initialization failed: permission denied. Please make sure the program has the necessary permissions "
       "to create and manage TUN interfaces."},
      {"other I/O", platform::SocketError{"Device or resource busy", EBUSY}, std::nullopt, "Device or resource busy",
       "tun initialization I/O error: Device or resource busy"},
      {"never listed", std::nullopt, std::nullopt, "operation error: tun device vexo0 not visible after waiting 15ms",
       "tun initialization error: operation error: tun device vexo0 not visible after waiting 15ms"},
      {"never listed, listing fails", std::nullopt, platform::SocketError{"netlink down", EIO},
       "operation error: tun device vexo0 not visible after waiting 15ms (last error: netlink down)",
       "tun initialization error: operation error: tun device vexo0 not visible after waiting 15ms (last error: "
       "netlink down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunFakes local;
    local.devices->fail_with(c.open_failure);
    local.interfaces->early_failure = c.listing_failure;
    local.interfaces->visible_from = 1000;
    auto timings = fast(script);
    timings.visibility_attempts = 3;
    log::CaptureSink logs;
    auto result = run_runner(settings_for("vexo0"), timings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(error_lines(logs), std::vector<std::string>{c.line});
    EXPECT_TRUE(local.routes->rows().empty());
  }
}

TEST_F(TunRunnerTest, ADyingLoopIsRebuiltAfterGrowingPauses) {
  script->deaths = 5;
  log::CaptureSink logs;
  auto result = run_runner(settings_for(std::string(kBridgeId)), fast(script));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_EQ(script->starts.size(), 6u);
  for (unsigned n = 1; n <= 5; ++n) {
    EXPECT_TRUE(logs.contains(
        fmt::format("tun runner inner loop died (boom); restart #{}; rebuilding netstack while keeping tun fd", n)));
    // The pause before rebuild n is n steps (at most 8).
    EXPECT_GE(script->starts[n] - script->starts[n - 1], n * 10ms) << n;
  }
  EXPECT_TRUE(logs.contains("tun stop signal received"));
  EXPECT_EQ(script->drains, 1u);
  // A packet bridge needs no adapter.
  EXPECT_TRUE(fakes.devices->calls().empty());
}

TEST_F(TunRunnerTest, AStopDuringARestartPauseEndsItWithoutADrain) {
  script->deaths = 1;
  auto timings = fast(script);
  timings.restart_step = 1h;
  stream::StopSignal stop;
  log::CaptureSink logs;
  std::thread stopper([stop] {
    std::this_thread::sleep_for(50ms);
    stop.cancel();
  });
  auto result = run_runner(settings_for(std::string(kBridgeId)), timings, stop);
  stopper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(logs.contains("tun runner cancelled before iteration"));
  EXPECT_EQ(script->starts.size(), 1u);
  EXPECT_EQ(script->drains, 0u);
}

TEST_F(TunRunnerTest, AnEndlessDrainIsCut) {
  log::CaptureSink logs;
  auto result = run_runner(settings_for(std::string(kBridgeId)), fast(script, true));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(script->drains, 1u);
  EXPECT_TRUE(logs.contains("tun stop: drain cut at 30ms"));

  log::CaptureSink quiet;
  ASSERT_TRUE(run_runner(settings_for(std::string(kBridgeId)), fast(script)).has_value());
  EXPECT_FALSE(quiet.contains("tun stop: drain cut at 30ms"));
}

// The handle on an io_context of its own: start, then shutdown and join.
struct HandleRun {
  explicit HandleRun(TunRunnerSettings settings, TunRunnerTimings timings)
      : q_in(std::make_shared<ipstack::PacketQueue>(io.get_executor(), 16)),
        q_out(std::make_shared<ipstack::PacketQueue>(io.get_executor(), 16)),
        handle(io.get_executor(), std::move(settings), nullptr, nullptr, {}, std::nullopt, std::move(timings)) {
    register_packet_bridge(std::string(kBridgeId.substr(kPacketBridgePrefix.size())),
                           make_queue_packet_bridge(q_in, q_out));
  }
  ~HandleRun() { unregister_packet_bridge(std::string(kBridgeId.substr(kPacketBridgePrefix.size()))); }

  // Starts, lets the runner run a little, stops and joins.
  void start_stop_join() {
    handle.start_tun_runner();
    test_support::run(io, [](TunRunnerHandle& h) -> asio::awaitable<int> {
      auto op = sleep_for(20ms);
      co_await std::move(op);
      h.shutdown_tun_runner();
      co_await h.join_tun_runner();
      co_return 0;
    }(handle));
  }

  asio::io_context io;
  ipstack::PacketQueuePtr q_in;
  ipstack::PacketQueuePtr q_out;
  TunRunnerHandle handle;
};

TEST_F(TunRunnerTest, HandleStartsStopsAndJoins) {
  script->wait_for_stop = true;
  HandleRun run(settings_for(std::string(kBridgeId)), fast(script));
  log::CaptureSink logs;
  run.start_stop_join();
  EXPECT_EQ(script->starts.size(), 1u);
  EXPECT_TRUE(logs.contains("shutting down tun runner"));
  EXPECT_TRUE(logs.contains("tun stop signal received"));
  EXPECT_FALSE(logs.contains("tun runner did not end within 50ms"));
}

TEST_F(TunRunnerTest, HandleJoinGivesUpOnARunnerThatDoesNotEnd) {
  script->hang = true;
  HandleRun run(settings_for(std::string(kBridgeId)), fast(script));
  log::CaptureSink logs;
  run.start_stop_join();
  EXPECT_TRUE(logs.contains("tun runner did not end within 50ms"));
}

TEST_F(TunRunnerTest, HandleOfADisabledTunStartsNothing) {
  auto settings = settings_for(std::string(kBridgeId));
  settings.enable = false;
  HandleRun run(settings, fast(script));
  log::CaptureSink logs;
  run.start_stop_join();
  EXPECT_TRUE(logs.contains("tun is disabled, skipping"));
  EXPECT_TRUE(script->starts.empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::tun
