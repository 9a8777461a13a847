// The pool's checkout, dials, back-off, rotation, sweep and network
// changes, on a clock that moves only when the test says so.

#include "engine/proxy/transport/h2_pool/h2_pool.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <limits>
#include <thread>

#include "engine/proxy/transport/h2_pool/pool_registry.hpp"
#include "engine/proxy/transport/h2_pool/pool_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::engine::proxy::transport::h2_pool {
namespace {

using session::IoErrorKind;
namespace asio = boost::asio;
using testing::PoolHarness;

// Each call names a network the process has not been on just before.
std::uint64_t fresh_network_id() {
  static std::uint64_t next = 0x70000000;
  return ++next;
}

// No budgets, no lifetimes: only what a test sets.
H2PoolConfig plain_config() {
  H2PoolConfig c;
  c.receive_timeout = std::chrono::hours(1);
  return c;
}

IoError refused() { return IoError(IoErrorKind::ConnectionRefused, "refused"); }
IoError no_route() { return IoError::other("no route"); }

TEST(H2Pool, FirstCheckoutDialsAndTheOthersShareItsConnection) {
  PoolHarness h(H2PoolConfig::grpc());
  log::CaptureSink logs;
  auto a = h.checkout("/a");
  auto b = h.checkout("/b");
  EXPECT_EQ(h.dialer.started(), 1u);  // one dial per key and epoch
  EXPECT_FALSE(a->done());
  EXPECT_TRUE(h.state().dial_pending);
  h.clock->advance(120);
  auto connection = h.dialer.succeed(0);
  h.settle();
  ASSERT_TRUE(a->ok()) << a->error();
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_TRUE(logs.contains("test pool: connection #1 dialled in 120 ms (1 usable)"));
  EXPECT_EQ(a->value().connection_id, 1u);
  EXPECT_EQ(b->value().connection_id, 1u);
  // Only the checkout that dialled gets no probe of its connection.
  EXPECT_FALSE(a->value().probe);
  ASSERT_TRUE(b->value().probe);
  EXPECT_EQ(b->value().probe->liveness(), b->value().liveness);
  EXPECT_EQ(connection->paths.size(), 2u);

  auto state = h.state();
  ASSERT_EQ(state.connections.size(), 1u);
  EXPECT_EQ(state.connections[0].active, 2u);
  EXPECT_EQ(state.connections[0].budget, std::optional<std::uint64_t>(598));  // 600-900 drew 600
  EXPECT_EQ(state.connections[0].reusable_until, std::optional<std::uint64_t>(120 + 1800 * 1000));
  EXPECT_FALSE(state.dial_pending);

  b.reset();  // the stream ends
  h.settle();
  EXPECT_EQ(h.state().connections[0].active, 1u);
  EXPECT_EQ(h.pool->live_connections(), 1u);
}

TEST(H2Pool, SpentConnectionsRotateGracefullyOrAtOnce) {
  struct Case {
    const char* what;
    bool graceful;
    UintRange requests;
    UintRange lifetime;
    std::uint64_t wait_ms;
    std::string retired;
  };
  const Case cases[] = {
      {"budget, at once",
       false,
       {1, 2},
       {0, 0},
       0,
       "test pool: connection #1 takes no new streams: its stream budget is spent (1 active)"},
      {"budget, graceful",
       true,
       {1, 2},
       {0, 0},
       0,
       "test pool: connection #1 rotates: its stream budget is spent; it takes new streams only until its "
       "replacement is up (1 active)"},
      {"lifetime, at once",
       false,
       {0, 0},
       {10, 10},
       10000,
       "test pool: connection #1 takes no new streams: its reusable time is up (1 active)"},
      {"lifetime, graceful",
       true,
       {0, 0},
       {10, 10},
       10000,
       "test pool: connection #1 rotates: its reusable time is up; it takes new streams only until its "
       "replacement is up (1 active)"},
  };
  for (const auto& c : cases) {
    auto config = plain_config();
    config.graceful_rotation = c.graceful;
    config.request_times = c.requests;
    config.reusable_secs = c.lifetime;
    PoolHarness h(config);
    log::CaptureSink logs;
    auto first = h.dialled_checkout();
    ASSERT_TRUE(first->ok()) << c.what;
    h.advance(c.wait_ms);
    auto second = h.checkout();
    EXPECT_TRUE(logs.contains(c.retired)) << c.what;
    ASSERT_EQ(h.dialer.started(), 2u) << c.what;
    if (c.graceful) {
      // The rotating connection serves until its replacement stands (a
      // dial in the background), then goes.
      ASSERT_TRUE(second->ok()) << c.what;
      EXPECT_EQ(second->value().connection_id, 1u) << c.what;
      EXPECT_TRUE(h.state().pending_background) << c.what;
      h.dialer.succeed(1);
      h.settle();
      const auto lines = testing::messages(logs, log::Level::Info);
      const auto out = std::find(lines.begin(), lines.end(), "test pool: connection #1 rotated out (2 active)");
      const auto in = std::find(lines.begin(), lines.end(), "test pool: connection #2 dialled in 0 ms (1 usable)");
      EXPECT_TRUE(out != lines.end() && in != lines.end() && out < in) << c.what;
    } else {
      EXPECT_FALSE(second->done()) << c.what;
      h.dialer.succeed(1);
      h.settle();
      ASSERT_TRUE(second->ok()) << c.what;
      EXPECT_EQ(second->value().connection_id, 2u) << c.what;
    }
    auto state = h.state();
    ASSERT_EQ(state.connections.size(), 2u) << c.what;
    EXPECT_FALSE(state.connections[0].has_sender) << c.what;
  }
}

TEST(H2Pool, DialsInTheBackgroundTowardsMaxConnections) {
  auto config = plain_config();
  config.max_connections = 3;
  PoolHarness h(config);
  log::CaptureSink logs;
  std::vector<std::shared_ptr<PoolHarness::Checkout>> held;
  held.push_back(h.checkout());
  h.dialer.succeed(0);
  h.settle();
  ASSERT_TRUE(held[0]->ok());

  held.push_back(h.checkout());  // takes a stream and dials in the background
  EXPECT_TRUE(held.back()->ok());
  EXPECT_EQ(h.dialer.started(), 2u);
  EXPECT_TRUE(h.state().pending_background);
  held.push_back(h.checkout());  // a dial is pending: no second one
  EXPECT_EQ(h.dialer.started(), 2u);

  h.dialer.fail(1, no_route());
  h.settle();
  EXPECT_TRUE(logs.contains(
      "test pool: dial in the background failed after 0 ms: no route; the next one in 5 s at the earliest"));
  EXPECT_EQ(h.state().total_failed, 0u);  // background failures are not the callers'
  held.push_back(h.checkout());           // not before 5 s
  EXPECT_EQ(h.dialer.started(), 2u);
  h.advance(5000);
  held.push_back(h.checkout());
  EXPECT_EQ(h.dialer.started(), 3u);
  h.dialer.succeed(2);
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #2 dialled in 0 ms (2 usable)"));

  held.push_back(h.checkout());
  EXPECT_EQ(h.dialer.started(), 4u);
  h.dialer.succeed(3);
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #3 dialled in 0 ms (3 usable)"));
  for (int i = 0; i < 3; ++i) held.push_back(h.checkout());
  EXPECT_EQ(h.dialer.started(), 4u);  // three usable: no more
  for (const auto& c : held) EXPECT_TRUE(c->ok()) << c->error();
  // The least loaded connection takes each stream.
  const auto state = h.state();
  ASSERT_EQ(state.connections.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& c : state.connections) total += c.active;
  EXPECT_EQ(total, held.size());
}

TEST(H2Pool, FailedDialsTellTheirCallersWhatComesNext) {
  struct Case {
    const char* what;
    std::optional<IoError> error;  // none: the dial never answers
    std::uint64_t took_ms;
    std::string line;
    // After the failure: the callers' error, or none when they get one more
    // dial, which starts after `next_after_ms`.
    std::optional<std::string> caller_error;
    std::uint64_t next_after_ms;
  };
  const Case cases[] = {
      {"quick refusal", refused(), 10,
       "test pool: dial failed after 10 ms: refused; its callers get one more dial in 1000 ms", std::nullopt, 1000},
      {"quick other failure", no_route(), 10,
       "test pool: dial failed after 10 ms: no route; its callers get one more dial", std::nullopt, 0},
      {"slow failure", refused(), 6000,
       "test pool: dial failed after 6000 ms: refused; its callers get the error: a second dial could keep them "
       "waiting as long",
       "refused", 0},
      {"no answer", std::nullopt, 15000,
       "test pool: dial failed after 15000 ms: dial timed out after 15 s; its callers get the error: a second dial "
       "could keep them waiting as long",
       "dial timed out after 15 s", 0},
  };
  for (const auto& c : cases) {
    PoolHarness h(plain_config());
    log::CaptureSink logs;
    auto checkout = h.checkout();
    h.advance(c.took_ms);
    if (c.error) h.dialer.fail(0, *c.error);
    h.settle();
    EXPECT_TRUE(logs.contains(c.line)) << c.what;
    EXPECT_EQ(h.state().total_failed, 1u) << c.what;
    if (c.caller_error) {
      ASSERT_TRUE(checkout->done()) << c.what;
      EXPECT_EQ(checkout->error(), *c.caller_error) << c.what;
      EXPECT_EQ(h.dialer.started(), 1u) << c.what;
      if (!c.error) {
        EXPECT_EQ((*checkout->result).error().kind(), IoErrorKind::TimedOut);
        EXPECT_TRUE(h.dialer.at(0).cancelled);
      }
      continue;
    }
    EXPECT_FALSE(checkout->done()) << c.what;
    if (c.next_after_ms > 0) {
      EXPECT_EQ(h.dialer.started(), 1u) << c.what;
      h.advance(c.next_after_ms - 1);
      EXPECT_EQ(h.dialer.started(), 1u) << c.what;
      h.advance(1);
    }
    ASSERT_EQ(h.dialer.started(), 2u) << c.what;
    h.dialer.succeed(1);
    h.settle();
    EXPECT_TRUE(checkout->ok()) << c.what;
  }
}

TEST(H2Pool, RepeatedFailuresBackOff) {
  struct Case {
    std::uint64_t random;
    std::string line;
    std::uint64_t backoff_ms;
  };
  const Case cases[] = {
      {0, "test pool: dial failed after 0 ms: no route; backing off 600 ms", 600},
      {std::numeric_limits<std::uint64_t>::max(), "test pool: dial failed after 0 ms: no route; backing off 900 ms",
       900},
  };
  for (const auto& c : cases) {
    PoolHarness h(plain_config());
    h.random_value = c.random;
    log::CaptureSink logs;
    auto first = h.checkout();
    h.dialer.fail(0, no_route());
    h.settle();
    ASSERT_EQ(h.dialer.started(), 2u);  // its one more dial
    h.dialer.fail(1, no_route());
    h.settle();
    EXPECT_TRUE(logs.contains(c.line)) << c.random;
    ASSERT_TRUE(first->done());
    EXPECT_EQ(first->error(), "test pool backing off: no route");
    EXPECT_EQ(h.state().dial_not_before, std::optional<std::uint64_t>(c.backoff_ms));

    auto during = h.checkout();  // no dial while backing off
    EXPECT_EQ(during->error(), "test pool backing off: no route");
    EXPECT_EQ(h.dialer.started(), 2u);
    h.advance(c.backoff_ms);
    auto after = h.checkout();
    EXPECT_EQ(h.dialer.started(), 3u);
    h.dialer.succeed(2);
    h.settle();
    EXPECT_TRUE(after->ok());
    EXPECT_EQ(h.state().consecutive_failed, 0u);
  }
}

TEST(H2Pool, FailuresThirtySecondsApartAreEachAFirstFailure) {
  struct Case {
    std::uint64_t gap_ms;
    std::string second_line;
  };
  const Case cases[] = {
      {31000, "test pool: dial failed after 0 ms: refused; its callers get one more dial in 1000 ms"},
      {29000, "test pool: dial failed after 0 ms: refused; backing off 600 ms"},
  };
  for (const auto& c : cases) {
    PoolHarness h(plain_config());
    log::CaptureSink logs;
    auto first = h.checkout();
    h.advance(6000);
    h.dialer.fail(0, refused());
    h.settle();
    EXPECT_EQ(first->error(), "refused");
    h.advance(c.gap_ms);
    auto second = h.checkout();
    ASSERT_EQ(h.dialer.started(), 2u);
    h.dialer.fail(1, refused());
    h.settle();
    EXPECT_TRUE(logs.contains(c.second_line)) << c.gap_ms;
  }
}

TEST(H2Pool, GivesUpAfterEightDialsThatServedNobody) {
  PoolHarness h(plain_config());
  // Every dial ends on a network that is gone by then.
  h.dialer.automatic = true;
  h.dialer.on_dial = [] { drop_pooled_on_network_change(fresh_network_id()); };
  log::CaptureSink logs;
  auto checkout = h.checkout();
  ASSERT_TRUE(checkout->done());
  EXPECT_EQ(checkout->error(), "test pool: no usable connection after 8 dials");
  EXPECT_EQ((*checkout->result).error().kind(), IoErrorKind::ConnectionAborted);
  EXPECT_EQ(h.dialer.started(), 9u);
  EXPECT_TRUE(logs.contains("test pool: dialled in 0 ms on a network that is gone; dropping the connection"));
  h.dialer.on_dial = nullptr;
}

TEST(H2Pool, DialsThatEndAfterANetworkChangeAreDropped) {
  for (const bool succeeds : {true, false}) {
    PoolHarness h(plain_config());
    log::CaptureSink logs;
    auto checkout = h.checkout();
    drop_pooled_on_network_change(fresh_network_id());
    h.settle();
    // Its caller no longer waits on the old network's dial.
    ASSERT_EQ(h.dialer.started(), 2u) << succeeds;
    if (succeeds) {
      auto old = h.dialer.succeed(0);
      h.settle();
      EXPECT_TRUE(logs.contains("test pool: dialled in 0 ms on a network that is gone; dropping the connection"));
      EXPECT_TRUE(old->closed);
    } else {
      h.dialer.fail(0, refused());
      h.settle();
      EXPECT_TRUE(logs.contains("test pool: dial on a network that is gone failed after 0 ms: refused"));
      EXPECT_EQ(h.state().total_failed, 0u);
    }
    EXPECT_FALSE(checkout->done()) << succeeds;
    EXPECT_TRUE(h.state().connections.empty()) << succeeds;
    h.dialer.succeed(1);
    h.settle();
    ASSERT_TRUE(checkout->ok()) << succeeds;
    EXPECT_EQ(checkout->value().connection_id, 1u) << succeeds;
  }
}

TEST(H2Pool, NetworkChangeRetiresOldConnectionsOnceForTheSameNetwork) {
  PoolHarness h(plain_config());
  PoolHarness other(plain_config(), "other pool");
  auto first = h.dialled_checkout();
  ASSERT_TRUE(first->ok());

  const std::uint64_t id = fresh_network_id();
  {
    log::CaptureSink logs;
    drop_pooled_on_network_change(id);
    h.settle();
    EXPECT_TRUE(logs.contains(
        fmt::format("network changed (id {}): epoch {}, 2 HTTP/2 pool(s) redial", id, stream::network_epoch())));
    EXPECT_TRUE(logs.contains("test pool: connection #1 takes no new streams: network changed (1 active)"));
  }
  EXPECT_FALSE(h.state().connections.at(0).has_sender);
  // Streams already running go on.
  EXPECT_EQ(h.state().connections.at(0).active, 1u);

  auto second = h.checkout();
  h.dialer.succeed(1);
  h.settle();
  ASSERT_TRUE(second->ok());
  const std::uint64_t epoch = stream::network_epoch();
  {
    log::CaptureSink logs;
    drop_pooled_on_network_change(id);
    h.settle();
    EXPECT_TRUE(testing::messages(logs).empty());
  }
  EXPECT_EQ(stream::network_epoch(), epoch);
  EXPECT_TRUE(h.state().connections.at(1).has_sender);
}

TEST(H2Pool, SweepRetiresConnectionsForTheirReasons) {
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::chrono::milliseconds receive_timeout;
    bool end_stream;
    bool mark_closed;
    std::uint64_t wait_ms;
    std::string line;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"closed", std::nullopt, std::chrono::hours(1), false, true, 0,
       "test pool: connection #1 takes no new streams: connection closed (1 active)"},
      {"idle", milliseconds(300000), std::chrono::hours(1), true, false, 300000,
       "test pool: connection #1 takes no new streams: idle for 300 s (0 active)"},
      {"silent", std::nullopt, milliseconds(20000), false, false, 20001,
       "test pool: connection #1 takes no new streams: nothing received for 20 s (1 active)"},
  };
  for (const auto& c : cases) {
    auto config = plain_config();
    config.idle_timeout = c.idle_timeout;
    config.receive_timeout = c.receive_timeout;
    PoolHarness h(config);
    log::CaptureSink logs;
    auto first = h.dialled_checkout();
    ASSERT_TRUE(first->ok()) << c.what;
    if (c.mark_closed) first->value().liveness->closed.store(true);
    if (c.end_stream) first.reset();
    h.advance(c.wait_ms);
    auto next = h.checkout();  // sweeps (the driver may have already)
    EXPECT_TRUE(logs.contains(c.line)) << c.what;
    EXPECT_EQ(h.dialer.started(), 2u) << c.what;
  }
}

TEST(H2Pool, CloseIdleRemovesConnectionsWithoutStreamsEvenWhileTheyTakeStreams) {
  auto config = plain_config();
  config.max_concurrency = 1;
  PoolHarness h(config);
  log::CaptureSink logs;
  auto busy = h.checkout();
  h.dialer.succeed(0);
  h.settle();
  auto idle = h.checkout();  // #1 is full: a second connection
  ASSERT_EQ(h.dialer.started(), 2u);
  h.dialer.succeed(1);
  h.settle();
  ASSERT_TRUE(idle->ok());
  EXPECT_EQ(idle->value().connection_id, 2u);
  idle.reset();
  h.settle();
  ASSERT_TRUE(h.state().connections.at(1).has_sender);  // still takes streams

  h.pool->close_idle_connections();
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: closed 1 idle connection(s)"));
  EXPECT_TRUE(h.dialer.connections.at(1)->closed);
  EXPECT_FALSE(h.dialer.connections.at(0)->closed);
  const auto state = h.state();
  ASSERT_EQ(state.connections.size(), 1u);
  EXPECT_EQ(state.connections[0].id, 1u);
  EXPECT_EQ(h.pool->live_connections(), 1u);

  logs.clear();
  h.pool->close_idle_connections();  // nothing idle: no line
  EXPECT_FALSE(logs.contains("test pool: closed 0 idle connection(s)"));
}

TEST(H2Pool, RefusedStreamsRetireTheirConnectionAndAreRetriedOnce) {
  struct Case {
    const char* what;
    std::vector<h2::H2Error> refusals;  // per connection, in dial order
    std::string retired;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"GOAWAY, then a new connection",
       {h2::H2Error{h2::H2Error::Kind::GoAway, 2, std::nullopt, "goaway"}},
       "test pool: connection #1 takes no new streams: GOAWAY 2 (1 active)",
       std::nullopt},
      {"refused twice",
       {h2::H2Error{h2::H2Error::Kind::Reset, 7, std::nullopt, "refused stream"},
        h2::H2Error{h2::H2Error::Kind::Reset, 7, std::nullopt, "refused stream"}},
       "test pool: connection #1 takes no new streams: stream refused: refused stream (1 active)",
       "h2 io error"},
  };
  for (const auto& c : cases) {
    PoolHarness h(plain_config());
    log::CaptureSink logs;
    auto checkout = h.checkout();
    for (std::size_t i = 0; i < c.refusals.size() || i < 2; ++i) {
      if (checkout->done()) break;
      ASSERT_EQ(h.dialer.started(), i + 1) << c.what;
      auto connection = h.dialer.succeed(i);
      if (i < c.refusals.size()) connection->refusals.push_back(c.refusals[i]);
      h.settle();
    }
    ASSERT_TRUE(checkout->done()) << c.what;
    EXPECT_TRUE(logs.contains(c.retired)) << c.what;
    if (c.error) {
      EXPECT_EQ(checkout->error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(checkout->ok()) << c.what;
      EXPECT_EQ(checkout->value().connection_id, 2u) << c.what;
    }
    // The failed tries left no stream counted, and their connections,
    // retired and idle, are gone.
    const auto state = h.state();
    ASSERT_EQ(state.connections.size(), c.error ? 0u : 1u) << c.what;
    if (!c.error) {
      EXPECT_EQ(state.connections[0].active, 1u) << c.what;
    }
  }
}

// Checkouts on four threads, each on a strand of its own, with network
// changes and idle closes beside them: every checkout gets its stream, and
// every connection and driver is gone at the end.
TEST(H2Pool, CheckoutsOnManyThreadsShareConnectionsSafely) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  testing::FakeDialer dialer;
  dialer.automatic = true;
  auto config = plain_config();
  config.max_concurrency = 4;
  auto pool = H2Pool::create("parallel pool", config, h2::ClientSettings{});
  constexpr int kCheckouts = 64;
  std::atomic<int> ok{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (int i = 0; i < kCheckouts; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [pool, dial = dialer.dial(), &ok, &done]() -> asio::awaitable<void> {
          auto checking = h2_pool_checkout(pool, PoolKey{}, nullptr, dial);
          auto got = co_await std::move(checking);
          if (got) ok.fetch_add(1);
          const auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);  // the stream runs a moment
          done.fetch_add(1);
        },
        asio::detached);
    if (i % 16 == 0) {
      drop_pooled_on_network_change(fresh_network_id());
      pool->close_idle_connections();
    }
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < kCheckouts && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done.load(), kCheckouts);
  EXPECT_EQ(ok.load(), kCheckouts);
  work.reset();
  while (pool->live_connections() > 0 && std::chrono::steady_clock::now() < limit) {
    pool->close_idle_connections();
    for (const auto& c : dialer.all()) c->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool->live_connections(), 0u);
  if (std::chrono::steady_clock::now() >= limit) io.stop();
  for (auto& t : threads) t.join();
}

TEST(H2Pool, OpensPooledConnectionsThroughTheOwnersHandshake) {
  asio::io_context io;
  struct Seen {
    int dials = 0;
    int handshakes = 0;
    std::uint32_t window = 0;
    stream::ProxyStreamPtr peer;
  };
  auto seen = std::make_shared<Seen>();
  // The first dial stands, the second is refused.
  PoolDial dial = [seen]() -> asio::awaitable<IoResult<stream::ProxyStreamPtr>> {
    if (++seen->dials > 1) co_return std::unexpected(IoError(IoErrorKind::ConnectionRefused, "refused"));
    auto pair = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    seen->peer = std::move(pair.second);
    co_return std::move(pair.first);
  };
  Handshake handshake =
      [seen](stream::ProxyStreamPtr s,
             h2::ClientSettings settings) -> asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>> {
    ++seen->handshakes;
    seen->window = settings.initial_window_size;
    EXPECT_TRUE(s);
    co_return std::make_shared<testing::FakeConnection>();
  };
  PoolSources sources;
  sources.handshake = handshake;
  h2::ClientSettings settings;
  settings.initial_window_size = 16777216;
  auto pool = H2Pool::create("test pool", plain_config(), settings, sources);
  auto bare = H2Pool::create("bare pool", plain_config(), settings);
  std::optional<h2::H2Result<h2::H2ClientConnectionPtr>> opened, refused_dial, no_client;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto connect = pool->connection_dial(dial);
        auto a = connect();
        opened = co_await std::move(a);
        auto b = connect();
        refused_dial = co_await std::move(b);
        auto c = bare->connection_dial(dial)();
        no_client = co_await std::move(c);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(opened && *opened && **opened);
  EXPECT_EQ(seen->window, 16777216u);
  ASSERT_TRUE(refused_dial && !*refused_dial);
  EXPECT_EQ(refused_dial->error().kind, h2::H2Error::Kind::Io);
  EXPECT_EQ(h2_io_error(refused_dial->error()), IoError(IoErrorKind::ConnectionRefused, "refused"));
  EXPECT_EQ(seen->handshakes, 1);  // none after a failed dial
  ASSERT_TRUE(no_client && !*no_client);
  EXPECT_EQ(h2_io_error(no_client->error()).message(), "no HTTP/2 client in this build");
  EXPECT_EQ(seen->dials, 2);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::h2_pool
