// The connection driver: silence after sending, PINGs, suspension, the
// silence watch, keepalive, probes, how connections end and the driver's
// own check, on the pool's manual clock.

#include "engine/proxy/transport/h2_pool/pool_driver.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/transport/h2_pool/pool_test_support.hpp"

namespace vexo::engine::proxy::transport::h2_pool {
namespace {

using testing::FakeConnection;
namespace asio = boost::asio;
using testing::PoolHarness;

struct Connected {
  std::shared_ptr<PoolHarness::Checkout> checkout;
  std::shared_ptr<FakeConnection> connection;
};

// One checkout that dialled connection #1 at the clock's current instant.
Connected connect(PoolHarness& h) {
  Connected c;
  c.checkout = h.dialled_checkout();
  c.connection = h.dialer.connections.back();
  return c;
}

bool suspended(const PoolHarness& h) { return h.state().connections.at(0).suspended; }

TEST(PoolDriver, XhttpConnectionSilentAfterSendingIsSuspendedUntilItsPong) {
  PoolHarness h(H2PoolConfig::xhttp({}));
  auto [checkout, connection] = connect(h);
  log::CaptureSink logs;
  connection->sent();
  h.advance(4999);
  EXPECT_EQ(connection->pings, 0);
  h.advance(1);
  EXPECT_EQ(connection->pings, 1);
  EXPECT_TRUE(
      logs.contains("test pool: connection #1 received nothing for 5000 ms after sending; no new streams "
                    "until it answers a PING (1 active)"));
  EXPECT_TRUE(suspended(h));
  auto other = h.checkout();  // a suspended connection takes no stream
  EXPECT_EQ(h.dialer.started(), 2u);

  h.advance(250);
  connection->pong();
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 answered the PING in 250 ms; it takes streams again"));
  EXPECT_FALSE(suspended(h));
}

TEST(PoolDriver, GrpcSilenceSoonAfterAPingRetiresAndWatches) {
  struct Case {
    const char* what;
    std::uint64_t second_send_at;  // the first silence PING went out at 5000
    std::string retired;
    std::string at_watch_end;
    std::optional<std::string> after_ping;
  };
  const Case cases[] = {
      {"watch ends within 300 s: closed", 6000,
       "test pool: connection #1 takes no new streams: received nothing for 5000 ms after sending, and no PING may "
       "go out yet (the last probe went out 6 s ago); it gets one, or is closed, if the silence lasts 60 s more "
       "(1 active)",
       "test pool: connection #1 received nothing for 65000 ms after sending, and no PING may go out yet; closing it "
       "(1 active streams fail)",
       std::nullopt},
      {"watch ends after 300 s: PINGed", 245000,
       "test pool: connection #1 takes no new streams: received nothing for 5000 ms after sending, and no PING may "
       "go out yet (the last probe went out 245 s ago); it gets one, or is closed, if the silence lasts 60 s more "
       "(1 active)",
       "test pool: connection #1 received nothing for 65000 ms after sending; closing it unless it answers a PING",
       "test pool: connection #1 did not answer a PING and received nothing for 85000 ms; closing it (1 active "
       "streams fail)"},
  };
  for (const auto& c : cases) {
    PoolHarness h(H2PoolConfig::grpc());
    auto [checkout, connection] = connect(h);
    log::CaptureSink logs;
    connection->sent();
    h.advance(5000);
    ASSERT_EQ(connection->pings, 1) << c.what;
    h.advance(100);
    connection->pong();
    h.settle();
    ASSERT_FALSE(suspended(h)) << c.what;
    // Traffic keeps it fresh (the gRPC pool retires 20 s of silence).
    while (h.clock->now_ms() + 10000 < c.second_send_at) {
      h.advance(10000);
      connection->receive();
    }
    h.advance(c.second_send_at - h.clock->now_ms());
    connection->receive();
    connection->sent();
    h.advance(5000);
    EXPECT_TRUE(logs.contains(c.retired)) << c.what;
    EXPECT_EQ(connection->pings, 1) << c.what;
    EXPECT_FALSE(h.state().connections.at(0).has_sender) << c.what;

    h.advance(59999);
    EXPECT_FALSE(logs.contains(c.at_watch_end)) << c.what;
    h.advance(1);
    EXPECT_TRUE(logs.contains(c.at_watch_end)) << c.what;
    if (c.after_ping) {
      EXPECT_EQ(connection->pings, 2) << c.what;
      EXPECT_FALSE(connection->closed) << c.what;
      h.advance(20000);
      EXPECT_TRUE(logs.contains(*c.after_ping)) << c.what;
    }
    EXPECT_TRUE(connection->closed) << c.what;
    EXPECT_TRUE(logs.contains("test pool: connection #1 closed")) << c.what;
  }
}

TEST(PoolDriver, SilenceWatchEndsWhenTheConnectionReceivesAgain) {
  PoolHarness h(H2PoolConfig::grpc());
  auto [checkout, connection] = connect(h);
  connection->sent();
  h.advance(5000);
  h.advance(100);
  connection->pong();
  h.settle();
  connection->sent();
  h.advance(5000);  // the second silence: retired, watched
  log::CaptureSink logs;
  h.advance(1000);
  connection->receive();
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 received again after a silence"));
  h.advance(60000);
  EXPECT_FALSE(connection->closed);
}

TEST(PoolDriver, UnansweredPingClosesTheConnection) {
  PoolHarness h(H2PoolConfig::xhttp({}));
  auto [checkout, connection] = connect(h);
  log::CaptureSink logs;
  connection->sent();
  h.advance(5000);
  ASSERT_EQ(connection->pings, 1);
  h.advance(19999);
  EXPECT_FALSE(connection->closed);
  h.advance(1);
  EXPECT_TRUE(
      logs.contains("test pool: connection #1 did not answer a PING and received nothing for 25000 ms; "
                    "closing it (1 active streams fail)"));
  EXPECT_TRUE(connection->closed);
  EXPECT_TRUE(logs.contains("test pool: connection #1 closed"));
  EXPECT_TRUE(h.state().connections.empty());
  EXPECT_EQ(h.pool->live_connections(), 0u);
  EXPECT_TRUE(checkout->value().liveness->closed.load());
}

TEST(PoolDriver, ReceivingAfterASilencePingLiftsTheSuspension) {
  PoolHarness h(H2PoolConfig::xhttp({}));
  auto [checkout, connection] = connect(h);
  log::CaptureSink logs;
  connection->sent();
  h.advance(5000);
  ASSERT_TRUE(suspended(h));
  h.advance(700);
  connection->receive();  // data, not the PONG
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 received again; it takes streams again"));
  EXPECT_FALSE(suspended(h));
}

TEST(PoolDriver, KeepalivePingsAnIdleConnection) {
  PoolHarness h(H2PoolConfig::xhttp({}));  // keepalive 45 s
  auto [checkout, connection] = connect(h);
  log::CaptureSink logs;
  h.advance(44999);
  EXPECT_EQ(connection->pings, 0);
  h.advance(1);
  EXPECT_EQ(connection->pings, 1);
  h.advance(5000);
  EXPECT_TRUE(
      logs.contains("test pool: connection #1 has not answered a keepalive PING for 50000 ms; no new "
                    "streams until it does (1 active)"));
  EXPECT_TRUE(suspended(h));
  connection->pong();
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 answered the PING in 5000 ms; it takes streams again"));
  EXPECT_FALSE(suspended(h));
  h.advance(44999);  // counted from the PONG
  EXPECT_EQ(connection->pings, 1);
  h.advance(1);
  EXPECT_EQ(connection->pings, 2);
}

TEST(PoolDriver, TwoProbesAtOnceGetOnePing) {
  PoolHarness h(H2PoolConfig::xhttp({}));
  auto [first, connection] = connect(h);
  auto second = h.checkout();
  ASSERT_TRUE(second->ok());
  auto handle = second->value().probe;
  ASSERT_TRUE(handle);

  using Answer = std::optional<std::optional<std::uint64_t>>;
  auto probe = [&]() {
    auto out = std::make_shared<Answer>();
    asio::co_spawn(
        h.io,
        [handle, out]() -> asio::awaitable<void> {
          auto asking = probe_connection(*handle);
          *out = co_await std::move(asking);
        },
        asio::detached);
    return out;
  };
  h.advance(100);
  auto a = probe();
  auto b = probe();
  h.settle();
  EXPECT_EQ(connection->pings, 1);
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(**b, std::nullopt);
  EXPECT_FALSE(a->has_value());
  h.advance(40);
  connection->pong();
  h.settle();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ(**a, std::optional<std::uint64_t>(140));

  auto soon = probe();  // within 15 s of the last probe PING
  h.settle();
  ASSERT_TRUE(soon->has_value());
  EXPECT_EQ(**soon, std::nullopt);
  EXPECT_EQ(connection->pings, 1);
}

TEST(PoolDriver, LogsHowTheConnectionEnded) {
  struct Case {
    h2::ConnectionEnd end;
    std::string line;
  };
  const Case cases[] = {
      {{h2::ConnectionEnd::Kind::Clean, 0, "", std::nullopt}, "test pool: connection #1 closed"},
      {{h2::ConnectionEnd::Kind::GoAway, 2, "going\naway", std::nullopt},
       "test pool: connection #1 closed by GOAWAY 2: going\\x0aaway"},
      {{h2::ConnectionEnd::Kind::Error, 0, "reset by peer", std::nullopt},
       "test pool: connection #1 closed: reset by peer"},
  };
  for (const auto& c : cases) {
    PoolHarness h(H2PoolConfig::grpc());
    auto [checkout, connection] = connect(h);
    log::CaptureSink logs;
    connection->end_with(c.end);
    h.settle();
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    EXPECT_TRUE(h.state().connections.empty());
    EXPECT_EQ(h.pool->live_connections(), 0u);
    // A probe of a closed connection has its answer at once.
    auto liveness = checkout->value().liveness;
    EXPECT_TRUE(liveness->closed.load());
    EXPECT_FALSE(liveness->queue_probe(std::make_shared<ProbeSlot>(nullptr)));
  }
}

TEST(PoolDriver, ADriverThatFailsIsReportedAndItsConnectionGoes) {
  PoolHarness h(H2PoolConfig::xhttp({}));
  auto [checkout, connection] = connect(h);
  log::CaptureSink logs;
  connection->throw_on_ping = true;
  connection->sent();
  h.advance(5000);
  EXPECT_TRUE(logs.contains("test pool: connection #1 lost its driver to a panic"));
  for (const auto& e : logs.events()) {
    if (e.message == "test pool: connection #1 lost its driver to a panic") {
      EXPECT_EQ(e.level, log::Level::Warn);
    }
  }
  EXPECT_TRUE(connection->closed);
  EXPECT_TRUE(h.state().connections.empty());
  EXPECT_EQ(h.pool->live_connections(), 0u);
}

TEST(PoolDriver, RetiredIdleConnectionIsDroppedByItsDriver) {
  auto config = H2PoolConfig::xhttp({});
  config.request_times = {1, 1};  // one stream, then no new ones
  PoolHarness h(config);
  auto [checkout, connection] = connect(h);
  ASSERT_FALSE(h.state().connections.at(0).has_sender);
  log::CaptureSink logs;
  checkout.reset();  // its last stream ends
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 idle and retired, dropping it"));
  EXPECT_FALSE(logs.contains("test pool: connection #1 closed"));
  EXPECT_TRUE(connection->closed);
  EXPECT_TRUE(h.state().connections.empty());
  EXPECT_EQ(h.pool->live_connections(), 0u);
}

TEST(PoolDriver, ConnectionsOfAGonePoolCloseOnceIdle) {
  PoolHarness h(H2PoolConfig::grpc());
  auto [checkout, connection] = connect(h);
  auto idle = h.checkout();  // a second stream on the same connection
  ASSERT_TRUE(idle->ok());
  idle.reset();
  log::CaptureSink logs;
  h.pool.reset();
  h.settle();
  EXPECT_FALSE(connection->closed);  // a stream still runs on it
  checkout.reset();
  h.settle();
  EXPECT_TRUE(logs.contains("test pool: connection #1 idle and retired, dropping it"));
  EXPECT_TRUE(connection->closed);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::h2_pool
