// URL tests against a loopback HTTP server, straight (DIRECT) and through
// Debian's dante SOCKS5 server, and against a port where nothing listens.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/log/log.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
using http::test::CountingOutbound;
using http::test::TestServer;
using http::test::response;
using test_support::run;

// Counts connects; each one can move the network epoch on first.
class EpochMovingOutbound final : public CountingOutbound {
 public:
  // `move` stands for whatever advances the epoch that the manager under test reads.
  EpochMovingOutbound(std::string name, std::function<void()> move)
      : CountingOutbound(std::move(name)), move_(std::move(move)) {}
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override {
    // Connecting happens after url_test_sampled read its first epoch and before it reads the
    // second, so moving here makes the two differ.
    if (move_epoch) move_();
    co_return co_await CountingOutbound::connect_stream(session, resolver);
  }
  mutable bool move_epoch = false;

 private:
  std::function<void()> move_;
};

// Gives each test a loopback server that answers by path and a manager whose epoch is the
// fixture's own counter. The epoch lambda reads the counter at each call, so a test can advance it
// while a URL test runs.
class ProxyManagerTest : public ::testing::Test {
 protected:
  ProxyManagerTest()
      : server_([this](const std::string& target) {
          if (target == "/404") return response("404 Not Found", "no");
          if (target == "/500") return response("500 Internal Server Error", "");
          return response("204 No Content", "");
        }),
        manager_(*ProxyManager::create(7, nullptr, [this] { return epoch_.load(); })) {}

  // Runs one recorded test to its end on the fixture's io_context. The defaults are one sample and
  // the manager's own timeout.
  UrlTestResult test(const OutboundHandlerPtr& outbound, const std::string& url, std::uint8_t samples = 1,
                     std::optional<std::chrono::nanoseconds> timeout = {}) {
    return run(io_, manager_.url_test_sampled(outbound, url, timeout, samples));
  }
  std::string url(std::string_view path = "/generate_204") const { return server_.base() + std::string(path); }

  asio::io_context io_;
  TestServer server_;
  std::atomic<std::uint64_t> epoch_{1};
  ProxyManager manager_;
};

// Without a record the name counts as alive, yet every measurement is absent, not zero.
TEST_F(ProxyManagerTest, NeverTestedNameCountsAsAliveWithoutRecord) {
  EXPECT_TRUE(manager_.proxy_state("x"));
  EXPECT_FALSE(manager_.last_delay("x"));
  EXPECT_TRUE(manager_.delay_history("x").empty());
  EXPECT_FALSE(manager_.average_delay("x"));
  EXPECT_EQ(manager_.liveness_snapshot({"x"}), std::vector<LivenessEntry>{std::nullopt});
}

TEST_F(ProxyManagerTest, DirectTestSendsTheRequestAndRecordsSuccess) {
  auto out = std::make_shared<CountingOutbound>("d");
  // Any status is an answer.
  for (const char* path : {"/generate_204", "/404", "/500"}) {
    // All three paths run under the same name, so they add up in a single record.
    auto result = test(out, url(path));
    ASSERT_TRUE(result) << result.error();
    // The overall time adds connect and TLS to the delay, so it can never be the smaller one.
    EXPECT_GE(result->overall, result->delay);
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // rfind with position 0 can match only at the very start, so a result of 0 means the request
  // begins with this line.
  EXPECT_EQ(requests[0].rfind("GET /generate_204 HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_NE(requests[0].find("Host: 127.0.0.1\r\n"), std::string::npos) << "the Host header carries no port";
  EXPECT_NE(requests[0].find("Connection: Close\r\n"), std::string::npos);

  EXPECT_TRUE(manager_.proxy_state("d"));
  EXPECT_TRUE(manager_.last_delay("d"));
  const auto history = manager_.delay_history("d");
  ASSERT_EQ(history.size(), 3u);
  const auto json = history[0].to_json();
  // The first key is "time" only because to_json builds an ordered object; a plain json object
  // would sort "delay" first.
  EXPECT_EQ(json.begin().key(), "time");
  EXPECT_TRUE(
      std::regex_match(json["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << json.dump();
  EXPECT_TRUE(json["delay"].is_number_integer());
  EXPECT_EQ(manager_.packet_loss("d"), 0.0);
  // The epoch is 1 because the fixture's counter never moved, and the count is 3 for the three
  // paths.
  EXPECT_EQ(manager_.liveness_snapshot({"d"})[0], (Liveness{1, 3, true}));
}

TEST_F(ProxyManagerTest, SampleCountIsClampedToOneToThree) {
  // Each pair holds the samples asked for and the connects expected: 0 is raised to 1, and 7 is
  // cut to 3.
  for (auto [samples, connects] : {std::pair{0, 1}, std::pair{1, 1}, std::pair{3, 3}, std::pair{7, 3}}) {
    // A new outbound per round starts its connect count at zero, while the shared name "s" gathers
    // all four tests in one record.
    auto out = std::make_shared<CountingOutbound>("s");
    ASSERT_TRUE(test(out, url(), static_cast<std::uint8_t>(samples)));
    EXPECT_EQ(out->connects.load(), connects) << "samples " << samples;
  }
  EXPECT_EQ(manager_.liveness_snapshot({"s"})[0]->tests, 4u) << "one count per test, whatever its samples";
}

TEST_F(ProxyManagerTest, DeadPortFailsAndIsRecordedAsDead) {
  auto out = std::make_shared<CountingOutbound>("dead");
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
  // The sink has to exist before the check runs to catch its warning.
  log::CaptureSink logs;
  // Goes through check because the healthcheck warning is written there and not by
  // url_test_sampled.
  auto results = run(io_, manager_.check({out}, dead, std::nullopt));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  EXPECT_FALSE(manager_.proxy_state("dead"));
  EXPECT_FALSE(manager_.last_delay("dead"));
  // The failure takes a history entry of its own with a zero delay, which makes the loss 1 of 1.
  ASSERT_EQ(manager_.delay_history("dead").size(), 1u);
  EXPECT_EQ(manager_.delay_history("dead")[0].delay, std::chrono::nanoseconds{});
  EXPECT_EQ(manager_.packet_loss("dead"), 1.0);
  EXPECT_TRUE(logs.contains(fmt::format("healthcheck dead -> {} failed: {}", dead, results[0].error())));
}

TEST_F(ProxyManagerTest, BadUrlsFailEverySampleAndAreRecorded) {
  auto out = std::make_shared<CountingOutbound>("u");
  // Each URL is paired with its full error text: two unsupported schemes, one with an address and
  // one with a name, and an empty host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://127.0.0.1:21/x", "invalid url: ftp://127.0.0.1:21/x: unsupported scheme ftp"},
      {"ftp://example.test/x", "invalid url: ftp://example.test/x: unsupported scheme ftp"},
      {"http:///x", "invalid url: http:///x: no host found"},
  };
  for (const auto& [bad, error] : cases) {
    // Both samples are rejected, and the test still counts once in the record.
    auto result = test(out, bad, 2);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), error);
  }
  // The URL is checked before the outbound is used, so nothing was dialled.
  EXPECT_EQ(out->connects.load(), 0);
  EXPECT_FALSE(manager_.proxy_state("u"));
  EXPECT_EQ(manager_.liveness_snapshot({"u"})[0]->tests, cases.size());
}

TEST_F(ProxyManagerTest, HistoryKeepsTheNewestTenAndStatsCountFailures) {
  auto out = std::make_shared<CountingOutbound>("h");
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
  // Of the tests 0 to 10, i % 4 == 3 picks 3 and 7 for the dead port. The eleventh test pushes
  // test 0 out of the history.
  for (int i = 0; i < 11; ++i) test(out, i % 4 == 3 ? dead : url());
  const auto history = manager_.delay_history("h");
  ASSERT_EQ(history.size(), kMaxHistory);
  EXPECT_EQ(manager_.liveness_snapshot({"h"})[0]->tests, 11u);
  // Tests 1..10 are kept; 3 and 7 failed.
  EXPECT_EQ(history[2].delay, std::chrono::nanoseconds{});
  // Index 6 is test 7, since the kept entries start at test 1.
  EXPECT_EQ(history[6].delay, std::chrono::nanoseconds{});
  EXPECT_NE(history[0].delay, std::chrono::nanoseconds{});
  // Two failures among the ten kept entries; the dropped test 0 no longer counts.
  EXPECT_DOUBLE_EQ(*manager_.packet_loss("h"), 0.2);
  double sum = 0;
  for (const auto& e : history) sum += std::chrono::duration<double, std::milli>(e.delay).count();
  // The divisor is all ten entries, so the two zero delays lower the mean.
  EXPECT_DOUBLE_EQ(*manager_.average_delay("h"), sum / 10);
}

// With a counter of the test's own and with the engine's network-change
// record, which a manager made without an epoch source follows.
TEST_F(ProxyManagerTest, NetworkChangeDuringATestLeavesTheEpochUnset) {
  // Static, so running the test again in one process goes on to new ids instead of reporting the
  // old ones again.
  static std::uint64_t network_id = 0x5e0000;
  ProxyManager engine_counter = *ProxyManager::create(std::nullopt, nullptr);
  // Ties a manager to the way its epoch is moved and read, so both sources go through the same
  // steps.
  struct Case {
    const char* name;
    ProxyManager* manager;
    std::function<void()> move;
    std::function<std::uint64_t()> epoch;
  } cases[] = {
      {"own counter", &manager_, [this] { ++epoch_; }, [this] { return epoch_.load(); }},
      {"engine's record", &engine_counter, [] { stream::report_network_change(++network_id); }, stream::network_epoch},
  };
  for (const Case& c : cases) {
    auto out = std::make_shared<EpochMovingOutbound>("e", c.move);
    out->move_epoch = true;
    ASSERT_TRUE(run(io_, c.manager->url_test_sampled(out, url(), std::nullopt, 1))) << c.name;
    // For the own counter the epoch goes from 1 to 2 during the connect. The test still succeeds
    // and counts; only its epoch is left out.
    EXPECT_EQ(c.manager->liveness_snapshot({"e"})[0], (Liveness{std::nullopt, 1, true})) << c.name;
    out->move_epoch = false;
    ASSERT_TRUE(run(io_, c.manager->url_test_sampled(out, url(), std::nullopt, 1))) << c.name;
    // This time nothing moves, so both readings agree and the current epoch is stored with the
    // second test.
    EXPECT_EQ(c.manager->liveness_snapshot({"e"})[0], (Liveness{c.epoch(), 2, true})) << c.name;
    EXPECT_GT(c.epoch(), 1u) << c.name;
  }
}

TEST_F(ProxyManagerTest, IsolatedCopyLeavesTheSharedRecordsAlone) {
  auto out = std::make_shared<CountingOutbound>("i");
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/";
  // The isolated manager is a temporary that the coroutine refers to. It lives until the whole
  // expression ends, so the test must finish inside run.
  ASSERT_FALSE(run(io_, manager_.isolated().url_test_sampled(out, dead, std::nullopt, 1)));
  EXPECT_TRUE(manager_.proxy_state("i"));
  EXPECT_TRUE(manager_.delay_history("i").empty());
  // Copies share.
  ProxyManager copy = manager_;
  // The same failing test through a plain copy does reach the records of `manager_`.
  ASSERT_FALSE(run(io_, copy.url_test_sampled(out, dead, std::nullopt, 1)));
  EXPECT_FALSE(manager_.proxy_state("i"));
}

TEST_F(ProxyManagerTest, EventsAtTraceOnSuccessAndWarnOnFailure) {
  // "started" and "success" are written at trace level, so the level must let them through to the
  // sink.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  auto out = std::make_shared<CountingOutbound>("l");
  ASSERT_TRUE(test(out, url()));
  // A server that takes the connection and never answers.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string quiet = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto timed_out = test(out, quiet, 1, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timeout for " + quiet);
  // Gives the level of the first matching event, or none when the message never appeared, which
  // fails the comparison.
  auto level_of = [&](std::string_view message) {
    for (const auto& e : logs.events()) {
      if (e.target == "vexo_wg_core::proxy_manager" && e.message == message) return std::optional(e.level);
    }
    return std::optional<log::Level>();
  };
  EXPECT_EQ(level_of("started"), log::Level::Trace);
  EXPECT_EQ(level_of("success"), log::Level::Trace);
  EXPECT_EQ(level_of("timed out"), log::Level::Warn);
}

TEST(ProxyManagerDante, TestsThroughSocks5AndFailsWhenTheServerIsGone) {
  proxy::socks::dante_test::DanteServer dante;
  // start returns the reason it failed, or an empty string on success; without a server the test
  // is skipped, not failed.
  if (auto why = dante.start(proxy::socks::dante_test::DanteServer::Auth::None); !why.empty()) {
    GTEST_SKIP() << "SOCKS5 server not available: " << why;
  }
  asio::io_context io;
  TestServer server([](const std::string&) { return response("204 No Content", ""); });
  auto manager = *ProxyManager::create(std::nullopt, nullptr);
  proxy::socks::Socks5Options options;
  options.name = "dante";
  options.server = "127.0.0.1";
  options.port = dante.port();
  OutboundHandlerPtr socks = std::make_shared<proxy::socks::Socks5>(std::move(options));

  auto through = run(io, manager.url_test_sampled(socks, server.base() + "/generate_204", std::nullopt, 1));
  ASSERT_TRUE(through) << through.error();
  // Exactly one request shows that a single sample makes a single request.
  EXPECT_EQ(server.requests().size(), 1u) << "the request went through dante";
  EXPECT_TRUE(manager.proxy_state("dante"));

  // Only the SOCKS5 server goes away; the HTTP server still runs, so the second failure comes from
  // the path through the proxy.
  dante.stop();
  auto gone = run(io, manager.url_test_sampled(socks, server.base() + "/generate_204", std::nullopt, 1));
  ASSERT_FALSE(gone);
  EXPECT_FALSE(manager.proxy_state("dante"));
  // The earlier success stays in the history beside the failure, though the name now counts as
  // dead.
  EXPECT_EQ(manager.delay_history("dante").size(), 2u);
}

}  // namespace
}  // namespace vexo::engine::proxy_manager
