/*
 * Checks the tracked wrappers against a real StatisticsManager, with an in-memory stream pair or a
 * fake packet channel in place of the network. Coroutines are driven to their end by run() on a
 * local io_context, so the test bodies read as sequential code. The tests compare byte totals,
 * user totals, chain names and log lines, then close connections through the manager and expect
 * later traffic to be refused. Those that look for debug lines raise the global log level and set
 * it back to Info.
 */
#include "engine/app/dispatcher/tracked_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <vector>

#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"

namespace vexo::engine::dispatcher {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;

// Spawns the task, runs the context until no work is left and hands back the result. The task must
// be able to finish without outside help: if it stayed suspended, `out` would still be empty when
// io.run() returns.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // A context that ran out of work stays stopped and its next run() would return at once;
  // restart() lets a test use this helper repeatedly.
  io.restart();
  io.run();
  return std::move(*out);
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0x5a) { return std::vector<std::uint8_t>(n, fill); }

struct Pair {
  std::unique_ptr<TrackedStream> tracked;  // the outbound side, as dispatch holds it
  ProxyStreamPtr remote;                   // the far end of the outbound stream
};

// The chain starts with "proxy-a" and the rule is "Match" with an empty payload, which is what the
// snapshot checks look for.
Pair tracked_pair(asio::io_context& io, const StatisticsManagerPtr& m, Session session = {}) {
  auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
  auto chained = stream::chained_stream(std::move(near), "proxy-a");
  return {new_tracked_stream(std::move(chained), m, session, MatchedRule{"Match", ""}), std::move(far)};
}

TEST(TrackedStream, CountsExactBytesBothWays) {
  asio::io_context io;
  auto m = StatisticsManager::create();
  Session alice;
  alice.inbound_user = "alice";
  auto [tracked, remote] = tracked_pair(io, m, alice);
  ASSERT_EQ(m->connection_count(), 1u);

  // The closure is a temporary and its coroutine reaches the captures through it, so the coroutine
  // must end within this full expression. run() returns only after that.
  auto relayed = run(io, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    // 1000 bytes up in uneven pieces.
    for (std::size_t n : {1u, 499u, 500u}) {
      auto data = bytes(n);
      EXPECT_TRUE(co_await tracked->write(data));
    }
    EXPECT_TRUE(co_await tracked->flush());
    // 5000 bytes down, then the remote ends its side.
    for (int i = 0; i < 5; ++i) {
      auto data = bytes(1000);
      EXPECT_TRUE(co_await remote->write(data));
    }
    EXPECT_TRUE(co_await remote->shutdown());
    std::size_t down = 0;
    // 333 does not divide 1000, so reads do not line up with the writes and the totals depend on
    // real byte counts.
    std::vector<std::uint8_t> buf(333);
    for (;;) {
      auto n = co_await tracked->read_some(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;  // the end adds nothing
      down += *n;
    }
    // Reading once more after the end gives 0 again, not an error.
    EXPECT_EQ(co_await tracked->read_some(buf), std::size_t{0});
    std::size_t up = 0;
    // Stops at 1000 because the tracked side is not shut down: a further read would wait for bytes
    // that do not come.
    while (up < 1000) {
      auto n = co_await remote->read_some(buf);
      if (!n || *n == 0) break;
      up += *n;
    }
    co_return std::pair{up, down};
  }());

  EXPECT_EQ(relayed, (std::pair<std::size_t, std::size_t>{1000, 5000}));
  EXPECT_EQ(m->upload_total(), 1000u);
  EXPECT_EQ(m->download_total(), 5000u);
  EXPECT_EQ(tracked->tracker().upload_total, 1000u);
  EXPECT_EQ(tracked->tracker().download_total, 5000u);
  // The first tick covers everything moved so far, so the rate equals the totals, 1000 up and 5000
  // down.
  m->tick_rates();
  EXPECT_EQ(m->traffic_now(), (TrafficRate{1000, 5000}));

  // The tracker shares the outbound's chain; a later outer layer shows up.
  tracked->append_to_chain("group-b");
  auto snap = m->statistics_snapshot();
  ASSERT_EQ(snap.connections.size(), 1u);
  EXPECT_EQ(snap.connections[0].chains, (std::vector<std::string>{"proxy-a", "group-b"}));
  EXPECT_EQ(snap.connections[0].rule, "Match");

  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  // Copied now, since the reference into the tracker must not be used after the reset.
  const std::string id = tracked->tracker().id.to_string();
  tracked.reset();
  EXPECT_TRUE(sink.contains("untrack connection: " + id));
  log::set_max_level(log::Level::Info);
  EXPECT_EQ(m->connection_count(), 0u);
  // User totals stay after the connection they came from has been removed.
  EXPECT_EQ(m->get_user_stats(), (std::map<std::string, UserTraffic>{{"alice", {1000, 5000}}}));
}

TEST(TrackedStream, ClosedConnectionFailsWithBrokenPipe) {
  asio::io_context io;
  auto m = StatisticsManager::create();
  auto one = tracked_pair(io, m);
  auto two = tracked_pair(io, m);
  auto three = tracked_pair(io, m);
  const std::string id = one.tracked->tracker().id.to_string();

  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  m->close_connection(one.tracked->tracker().id);
  // Closing takes the connection off the list at once, 3 down to 2, although its wrapper still
  // exists.
  EXPECT_EQ(m->connection_count(), 2u);
  std::vector<std::uint8_t> buf(16);
  // The remote has written nothing, so this read can only finish because the signal is polled
  // before the inner stream is asked.
  auto first = run(io, one.tracked->read_some(buf));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), IoErrorKind::BrokenPipe);
  EXPECT_TRUE(sink.contains("connection closed by sig: " + id));
  // The first poll after the close sees Signalled and the next one SenderGone, hence a different
  // log line for the same kind of failure.
  auto second = run(io, one.tracked->read_some(buf));
  ASSERT_FALSE(second);
  EXPECT_TRUE(sink.contains("connection closed drop: " + id));
  auto data = bytes(8);
  auto write = run(io, one.tracked->write(data));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), IoErrorKind::BrokenPipe);
  log::set_max_level(log::Level::Info);

  // The others are untouched until everything is closed.
  EXPECT_TRUE(run(io, two.tracked->write(data)));
  m->close_all_connections();
  EXPECT_TRUE(m->statistics_snapshot().connections.empty());
  EXPECT_FALSE(run(io, two.tracked->write(data)));
  EXPECT_FALSE(run(io, three.tracked->read_some(buf)));
  EXPECT_EQ(m->upload_total(), 8u);  // only the write that went through
}

UdpPacket packet(std::size_t n) {
  UdpPacket p;
  p.data = bytes(n);
  return p;
}

// A packet channel that hands out queued packets and keeps what it is sent.
class FakeDatagram final : public ProxyDatagram {
 public:
  std::deque<UdpPacket> inbox;
  std::vector<UdpPacket> sent;

  asio::awaitable<std::optional<UdpPacket>> recv_from() override {
    // An empty inbox counts as the end of the channel and does not wait, so run() gets its result.
    if (inbox.empty()) co_return std::nullopt;
    UdpPacket p = std::move(inbox.front());
    inbox.pop_front();
    co_return p;
  }
  asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override {
    sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> close() override { co_return IoResult<void>{}; }
};

TEST(TrackedDatagram, CountsPayloadsAndEndsWhenClosed) {
  asio::io_context io;
  auto m = StatisticsManager::create();
  auto owned = std::make_unique<FakeDatagram>();
  // Kept to look inside the fake once ownership has moved on; valid while `tracked` lives.
  FakeDatagram* fake = owned.get();
  fake->inbox.push_back(packet(300));
  // An empty datagram must come out as a packet of size 0 and not as the end of the channel.
  fake->inbox.push_back(packet(0));
  fake->inbox.push_back(packet(5));
  Session udp;
  udp.network = session::Network::Udp;
  auto tracked = new_tracked_datagram(std::move(owned), m, udp, std::nullopt);
  // A channel without a chain gets one that the tracker shares.
  ASSERT_TRUE(tracked->chain());
  EXPECT_EQ(tracked->chain(), tracked->tracker().chain);

  EXPECT_TRUE(run(io, tracked->send_to(packet(40))));
  EXPECT_TRUE(run(io, tracked->send_to(packet(2))));
  EXPECT_EQ(run(io, tracked->recv_from())->data.size(), 300u);
  EXPECT_EQ(run(io, tracked->recv_from())->data.size(), 0u);
  // 40 + 2 up and 300 + 0 down; the 5-byte packet is still queued.
  EXPECT_EQ(m->upload_total(), 42u);
  EXPECT_EQ(m->download_total(), 300u);
  EXPECT_EQ(tracked->tracker().rule, "");
  EXPECT_EQ(tracked->tracker().rule_payload, "");

  m->close_connection(tracked->tracker().id);
  EXPECT_EQ(run(io, tracked->recv_from()), std::nullopt);  // the queued packet is not handed out
  auto dropped = run(io, tracked->send_to(packet(9)));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), IoErrorKind::BrokenPipe);
  // The refused 9-byte packet reached neither the fake nor the totals.
  EXPECT_EQ(fake->sent.size(), 2u);
  EXPECT_EQ(m->upload_total(), 42u);
  EXPECT_EQ(m->download_total(), 300u);
}

}  // namespace
}  // namespace vexo::engine::dispatcher
