#include "engine/app/dispatcher/statistics_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/app/dispatcher/rate_ticker.hpp"

namespace vexo::engine::dispatcher {
namespace {

Session user_session(std::optional<std::string> user) {
  Session s;
  s.inbound_user = std::move(user);
  return s;
}

// A tracked connection without a stream: the tracker and the sending half
// of its close signal, entered in the manager.
struct Tracked {
  ConnectionTrackerPtr tracker;
  CloseReceiver close;
};

Tracked enter(StatisticsManager& m, const Session& session) {
  auto tracker = m.new_tracker(session, std::nullopt, nullptr);
  auto [sender, receiver] = make_close_signal();
  m.track(tracker, std::move(sender));
  return {tracker, std::move(receiver)};
}

TEST(ConnectionId, RandomV4TextRoundTrip) {
  const ConnectionId a = ConnectionId::random_v4();
  const ConnectionId b = ConnectionId::random_v4();
  EXPECT_NE(a, b);
  const std::string text = a.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');                                          // version
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);  // variant
  EXPECT_EQ(ConnectionId::parse(text), a);

  auto upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ConnectionId::parse(upper), a);
  for (const char* bad : {"", "not-a-uuid", "6f1c2a3b4c5d4e6f8a9b0c1d2e3f4a5b", "6f1c2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5",
                          "6f1c2a3b-4c5d-4e6f-8a9b_0c1d2e3f4a5b", "6f1c2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5g"}) {
    EXPECT_FALSE(ConnectionId::parse(bad)) << bad;
  }
}

TEST(CloseSignal, SeenOnceThenGone) {
  {
    auto [tx, rx] = make_close_signal();
    EXPECT_EQ(rx.poll(), CloseState::Open);
    tx.send();
    EXPECT_EQ(rx.poll(), CloseState::Signalled);
    EXPECT_EQ(rx.poll(), CloseState::SenderGone);
  }
  {
    auto [tx, rx] = make_close_signal();
    { CloseSender gone = std::move(tx); }
    EXPECT_EQ(rx.poll(), CloseState::SenderGone);
  }
  {
    // A request survives the sender being dropped right after it.
    auto [tx, rx] = make_close_signal();
    tx.send();
    { CloseSender gone = std::move(tx); }
    EXPECT_EQ(rx.poll(), CloseState::Signalled);
    EXPECT_EQ(rx.poll(), CloseState::SenderGone);
  }
}

TEST(StatisticsManager, TotalsAndRatesPerWindow) {
  auto m = StatisticsManager::create();
  auto a = enter(*m, Session{});
  auto b = enter(*m, Session{});

  m->count_upload(*a.tracker, 600);
  m->count_upload(*b.tracker, 400);
  m->count_download(*a.tracker, 5000);
  m->count_download(*a.tracker, 0);
  EXPECT_EQ(m->traffic_now(), (TrafficRate{0, 0}));  // the window has not ended

  m->tick_rates();
  EXPECT_EQ(m->traffic_now(), (TrafficRate{1000, 5000}));
  EXPECT_EQ(m->upload_total(), 1000u);
  EXPECT_EQ(m->download_total(), 5000u);
  EXPECT_EQ(a.tracker->upload_total, 600u);
  EXPECT_EQ(a.tracker->download_total, 5000u);
  EXPECT_EQ(b.tracker->upload_total, 400u);

  m->count_download(*b.tracker, 7);
  m->tick_rates();
  EXPECT_EQ(m->traffic_now(), (TrafficRate{0, 7}));
  m->tick_rates();  // a second without traffic
  EXPECT_EQ(m->traffic_now(), (TrafficRate{0, 0}));
  EXPECT_EQ(m->download_total(), 5007u);  // totals only grow
}

TEST(StatisticsManager, FreedMemoryIsReleasedOnceABusyStretchCalmsDown) {
  int released = 0;
  StatisticsManager::Options options;
  options.release_memory = [&] { ++released; };
  auto m = StatisticsManager::create(options);
  auto a = enter(*m, Session{});

  // Busy by bytes: nothing while the bytes flow, once at the first calm
  // second, and not again until another busy stretch.
  m->count_download(*a.tracker, StatisticsManager::kBusyBytes / 2);
  m->tick_rates();
  m->count_download(*a.tracker, StatisticsManager::kBusyBytes / 2);
  m->tick_rates();
  EXPECT_EQ(released, 0);
  m->count_upload(*a.tracker, StatisticsManager::kCalmBytes - 1);
  m->tick_rates();
  EXPECT_EQ(released, 1);
  m->tick_rates();
  m->tick_rates();
  EXPECT_EQ(released, 1);

  // Busy by connections: many ended, with hardly a byte between them.
  for (std::uint64_t i = 0; i + 1 < StatisticsManager::kBusyConnections; ++i) {
    auto t = enter(*m, Session{});
    m->untrack(*t.tracker);
  }
  m->tick_rates();
  EXPECT_EQ(released, 1);
  m->untrack(*a.tracker);
  m->tick_rates();
  EXPECT_EQ(released, 2);
  m->tick_rates();
  EXPECT_EQ(released, 2);
}

TEST(StatisticsManager, CloseOneAndAll) {
  auto m = StatisticsManager::create();
  auto a = enter(*m, Session{});
  auto b = enter(*m, Session{});
  auto c = enter(*m, Session{});
  ASSERT_EQ(m->connection_count(), 3u);

  m->close_connection(ConnectionId::random_v4());  // unknown: nothing happens
  EXPECT_EQ(m->connection_count(), 3u);
  EXPECT_EQ(a.close.poll(), CloseState::Open);

  m->close_connection(a.tracker->id);
  EXPECT_EQ(m->connection_count(), 2u);
  EXPECT_EQ(a.close.poll(), CloseState::Signalled);
  EXPECT_EQ(b.close.poll(), CloseState::Open);

  m->close_all_connections();
  EXPECT_EQ(m->connection_count(), 0u);
  EXPECT_TRUE(m->statistics_snapshot().connections.empty());
  EXPECT_EQ(b.close.poll(), CloseState::Signalled);
  EXPECT_EQ(c.close.poll(), CloseState::Signalled);

  // The wrappers' later untrack finds nothing and disturbs nothing.
  auto d = enter(*m, Session{});
  m->untrack(*a.tracker);
  m->untrack(*b.tracker);
  EXPECT_EQ(m->connection_count(), 1u);
  m->untrack(*d.tracker);
  EXPECT_EQ(m->connection_count(), 0u);
}

TEST(StatisticsManager, UserTrafficIsReportedOnce) {
  auto m = StatisticsManager::create();
  auto alice1 = enter(*m, user_session("alice"));
  auto alice2 = enter(*m, user_session("alice"));
  auto anon = enter(*m, user_session(std::nullopt));
  m->count_upload(*alice1.tracker, 10);
  m->count_upload(*alice2.tracker, 20);
  m->count_download(*alice2.tracker, 5);
  m->count_upload(*anon.tracker, 1000);

  using Table = std::map<std::string, UserTraffic>;
  EXPECT_EQ(m->get_user_stats(), (Table{{"alice", {30, 5}}}));
  EXPECT_EQ(m->get_user_stats(), Table{});  // nothing new

  // A finished connection hands its unreported bytes over on untrack.
  m->count_download(*alice1.tracker, 3);
  m->untrack(*alice1.tracker);
  // A connection closed through the control API keeps its user's bytes too,
  // also those counted after the close by an operation already under way.
  m->count_upload(*alice2.tracker, 4);
  m->close_connection(alice2.tracker->id);
  m->count_upload(*alice2.tracker, 1);
  m->untrack(*alice2.tracker);
  m->count_upload(*anon.tracker, 1);
  EXPECT_EQ(m->get_user_stats(), (Table{{"alice", {5, 3}}}));
  EXPECT_EQ(m->get_user_stats(), Table{});
}

TEST(StatisticsManager, SnapshotCopiesTheTable) {
  std::uint64_t memory = 4096;
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto m = StatisticsManager::create(
      {.clock = [&] { return start; }, .memory_probe = [&] { return memory; }, .release_memory = {}});
  auto chain = std::make_shared<OutboundChain>("proxy-a");
  auto tracker = m->new_tracker(user_session("bob"), MatchedRule{"DomainSuffix", "example.com"}, chain);
  m->track(tracker, make_close_signal().first);
  m->count_upload(*tracker, 11);
  m->count_download(*tracker, 22);

  Snapshot snap = m->statistics_snapshot();
  chain->append("later");  // the snapshot keeps the chain of its moment
  ASSERT_EQ(snap.connections.size(), 1u);
  const TrackerInfo& info = snap.connections[0];
  EXPECT_EQ(info.id, tracker->id);
  EXPECT_EQ(info.session.inbound_user, "bob");
  EXPECT_EQ(info.upload, 11u);
  EXPECT_EQ(info.download, 22u);
  EXPECT_EQ(info.start, start);
  EXPECT_EQ(info.chains, std::vector<std::string>{"proxy-a"});
  EXPECT_EQ(info.rule, "DomainSuffix");
  EXPECT_EQ(info.rule_payload, "example.com");
  EXPECT_EQ(snap.upload_total, 11u);
  EXPECT_EQ(snap.download_total, 22u);
  EXPECT_EQ(snap.memory, 4096u);
}

// Each advance() lets the ticker pass one wait.
class ManualTicks {
 public:
  explicit ManualTicks(boost::asio::io_context& io) : gate_(io) {}
  TickWait wait() {
    return [this]() -> boost::asio::awaitable<void> {
      gate_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await gate_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
  }
  void advance() { gate_.cancel(); }

 private:
  boost::asio::steady_timer gate_;
};

TEST(RateTicker, TicksOnInjectedClockAndEndsWithManager) {
  boost::asio::io_context io;
  ManualTicks ticks(io);
  auto m = new_statistics_manager(io.get_executor(), {}, ticks.wait());
  std::weak_ptr<StatisticsManager> weak = m;
  auto t = enter(*m, Session{});

  m->count_upload(*t.tracker, 100);
  io.poll();  // the first tick is immediate and takes the bytes so far
  EXPECT_EQ(m->traffic_now(), (TrafficRate{100, 0}));

  m->count_upload(*t.tracker, 1000);
  m->count_download(*t.tracker, 5000);
  EXPECT_EQ(m->traffic_now(), (TrafficRate{100, 0}));
  ticks.advance();
  io.poll();
  EXPECT_EQ(m->traffic_now(), (TrafficRate{1000, 5000}));
  ticks.advance();
  io.poll();
  EXPECT_EQ(m->traffic_now(), (TrafficRate{0, 0}));

  // The ticker does not keep the manager alive and ends at its next tick.
  m.reset();
  t.tracker.reset();
  EXPECT_TRUE(weak.expired());
  ticks.advance();
  io.poll();
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace vexo::engine::dispatcher
