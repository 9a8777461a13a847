#include "core/auto_group/reprobe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::core::auto_group {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One re-test task over its own network signal, with a fake controller.
struct Harness {
  asio::io_context io;
  NetworkChangeSignal network;
  std::shared_ptr<ShutdownSignal> shutdown = std::make_shared<ShutdownSignal>(io.get_executor());
  std::vector<ProbeRequest> probes;
  std::vector<Clock::time_point> probe_times;
  std::function<asio::awaitable<std::expected<std::uint32_t, WgError>>()> answer =
      []() -> asio::awaitable<std::expected<std::uint32_t, WgError>> { co_return 12u; };
  bool ended = false;
  Clock::duration settle = std::chrono::seconds(1);

  void start() {
    ReprobeSetup setup{"pipe",
                       "secret",
                       "PROXY",
                       [this](ProbeRequest r) -> asio::awaitable<std::expected<std::uint32_t, WgError>> {
                         probes.push_back(r);
                         probe_times.push_back(Clock::now());
                         co_return co_await answer();
                       },
                       shutdown,
                       settle};
    asio::co_spawn(io, reprobe_after_network_move(network.subscribe(io.get_executor()), std::move(setup)),
                   [this](std::exception_ptr) { ended = true; });
  }
  // Reports each value after its pause, on the task's runtime.
  void report_later(std::vector<std::pair<milliseconds, std::uint64_t>> steps) {
    asio::co_spawn(
        io,
        [this, steps]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          for (auto [pause, value] : steps) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::use_awaitable);
            network.report(value);
            last_report = Clock::now();
          }
        },
        asio::detached);
  }
  void run_for(milliseconds span) {
    io.run_for(span);
    io.restart();
  }
  void run_until(const std::function<bool()>& done) {
    auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < give_up) run_for(milliseconds(10));
  }
  Clock::time_point last_report;
};

TEST(Reprobe, ABurstOfReportsGivesOneTestASecondAfterTheLast) {
  Harness h;
  h.start();
  h.report_later({{milliseconds(0), 1}, {milliseconds(300), 2}, {milliseconds(300), 3}});
  h.run_until([&] { return !h.probes.empty(); });
  h.run_for(milliseconds(1300));
  ASSERT_EQ(h.probes.size(), 1u);
  EXPECT_GE(h.probe_times[0] - h.last_report, std::chrono::seconds(1));
  EXPECT_EQ(h.probes[0].group, "PROXY");
  EXPECT_EQ(h.probes[0].timeout_ms, 5000u);
  EXPECT_TRUE(h.probes[0].url.starts_with("http://") && h.probes[0].url.ends_with("/generate_204"));
  // A later move is tested again.
  h.report_later({{milliseconds(0), 4}});
  h.run_until([&] { return h.probes.size() == 2; });
  EXPECT_EQ(h.probes.size(), 2u);
}

TEST(Reprobe, ALostNetworkCancelsThePendingTest) {
  Harness h;
  h.start();
  h.report_later({{milliseconds(0), 0}, {milliseconds(100), 7}, {milliseconds(100), 0}});
  h.run_for(milliseconds(1800));
  EXPECT_TRUE(h.probes.empty());
  EXPECT_FALSE(h.ended);
}

TEST(Reprobe, AReportThatComesWithTheEndOfTheWaitCountsAsAReport) {
  Harness h;
  h.settle = milliseconds(200);
  h.start();
  h.network.report(7);
  h.run_for(milliseconds(50));  // settling
  // While the task's runtime is held up, the wait runs out and the network
  // is lost: both are seen together, and the loss must win.
  std::this_thread::sleep_for(milliseconds(300));
  h.network.report(0);
  h.run_for(milliseconds(600));
  EXPECT_TRUE(h.probes.empty());
}

TEST(Reprobe, AClosedSignalEndsTheTaskWhileWaitingOrSettling) {
  for (bool settling : {false, true}) {
    Harness h;
    h.start();
    if (settling) h.network.report(3);
    h.run_for(milliseconds(50));
    h.network.close();
    h.run_until([&] { return h.ended; });
    EXPECT_TRUE(h.ended) << settling;
    EXPECT_TRUE(h.probes.empty()) << settling;
  }
}

TEST(Reprobe, AFailedTestIsLoggedAndTheTaskWaitsOn) {
  Harness h;
  h.answer = []() -> asio::awaitable<std::expected<std::uint32_t, WgError>> {
    co_return std::unexpected(WgError::Clash("controller gone"));
  };
  log::CaptureSink logs;
  h.start();
  h.report_later({{milliseconds(0), 9}});
  h.run_until([&] { return logs.contains("vexo-auto: the re-test after a network move failed"); });
  EXPECT_TRUE(logs.contains("vexo-auto: the network moved; re-testing the servers"));
  EXPECT_TRUE(logs.contains("vexo-auto: the re-test after a network move failed"));
  EXPECT_FALSE(h.ended);
}

TEST(Reprobe, ShutdownEndsTheTaskWhileSettlingOrTesting) {
  for (bool during_test : {false, true}) {
    Harness h;
    // A test that never answers by itself.
    h.answer = [&h]() -> asio::awaitable<std::expected<std::uint32_t, WgError>> {
      asio::steady_timer forever(h.io, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return 1u;
    };
    log::CaptureSink logs;
    h.start();
    h.report_later({{milliseconds(0), 5}});
    if (during_test) {
      h.run_until([&] { return !h.probes.empty(); });
    } else {
      h.run_for(milliseconds(100));
    }
    h.shutdown->fire();
    h.run_until([&] { return h.ended; });
    EXPECT_TRUE(h.ended) << during_test;
    EXPECT_EQ(h.probes.size(), during_test ? 1u : 0u);
    EXPECT_FALSE(logs.contains("vexo-auto: the re-test after a network move failed"));
  }
}

}  // namespace
}  // namespace vexo::core::auto_group
