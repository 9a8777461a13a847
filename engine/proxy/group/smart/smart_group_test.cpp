// The smart group over members behind Debian's dante SOCKS5 server and a
// loopback port where nothing listens, with statistics kept in a map.

#include "engine/proxy/group/smart/smart_group.hpp"
#include "engine/proxy/group/group_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/stream/async_rw_lock.hpp"

namespace vexo::engine::proxy::group::smart {
namespace {

namespace asio = boost::asio;
using proxy::socks::dante_test::DanteServer;
using session::Session;
using test_support::run;

OutboundHandlerPtr socks(std::string name, std::uint16_t port) {
  return proxy::socks::dante_test::loopback_socks5(std::move(name), port);
}

using test::ListProvider;

// Records in a map; a load waits for `gate` when one is set, as the cache
// store's callers wait for its lock.
class MapStore final : public SmartStatsStore {
 public:
  asio::awaitable<std::optional<SmartStateData>> load(std::string group) override {
    stream::AsyncRwLock::Guard held;
    if (gate) held = co_await gate->read();
    auto it = records.find(group);
    if (it == records.end()) co_return std::nullopt;
    co_return it->second;
  }
  asio::awaitable<void> store(std::string group, SmartStateData data) override {
    ++stores;
    records.insert_or_assign(std::move(group), std::move(data));
    co_return;
  }
  std::map<std::string, SmartStateData> records;
  int stores = 0;
  stream::AsyncRwLock* gate = nullptr;
};

Session tcp_to(std::uint16_t port) {
  Session s;
  s.source = session::SocketAddr{asio::ip::make_address("127.0.0.1"), 40000};
  s.destination = session::SocketAddr{asio::ip::make_address("127.0.0.1"), port};
  return s;
}

SmartOptions options_named(std::string name, std::optional<std::uint32_t> max_retries = std::nullopt) {
  SmartOptions o;
  o.name = std::move(name);
  o.max_retries = max_retries;
  return o;
}

class SmartGroupTest : public ::testing::Test {
 protected:
  asio::awaitable<SmartGroupPtr> build(std::vector<OutboundHandlerPtr> members, SmartOptions options,
                                       SmartStatsStorePtr store) {
    std::vector<ProxyProviderPtr> providers{std::make_shared<ListProvider>(std::move(members))};
    auto clock = [now = now_] { return now; };  // named (GCC 12)
    co_return co_await make_smart_group(std::move(options), std::move(providers), manager_, std::move(store),
                                        io_.get_executor(), clock);
  }
  SmartGroupPtr build_now(std::vector<OutboundHandlerPtr> members, SmartOptions options,
                          SmartStatsStorePtr store = nullptr) {
    return run(io_, build(std::move(members), std::move(options), std::move(store)));
  }
  bool runs_out() {
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    return io_.stopped();
  }

  asio::io_context io_;
  // Time stands still: penalties do not fade between the attempts.
  Now now_ = system_now();
  proxy_manager::ProxyManager manager_ = *proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  OutboundHandlerPtr dead_ = socks("dead", test_support::free_loopback_port());
};

asio::awaitable<std::string> echo_through(const SmartGroup& group, Session session, std::string text,
                                          std::vector<std::string>* chain) {
  auto stream = co_await group.connect_stream(session, nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  if ((*stream)->chain()) *chain = (*stream)->chain()->names();
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  auto wrote = co_await (*stream)->write(bytes);
  if (!wrote) co_return "write failed";
  std::string back;
  std::array<std::uint8_t, 64> buf{};
  while (back.size() < text.size()) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n || *n == 0) break;
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

TEST_F(SmartGroupTest, RetriesPastADeadMemberAndLearnsFromBothAttempts) {
  DanteServer dante;
  if (auto why = dante.start(DanteServer::Auth::None); !why.empty()) GTEST_SKIP() << "no SOCKS5 server: " << why;
  auto alive = socks("alive", dante.port());
  const auto echo = test_support::start_tcp_echo(io_);
  // Untested members score alike, so the first one, the dead port, goes first.
  auto group = build_now({dead_, alive}, options_named("smart-retry"));
  std::vector<std::string> chain;
  EXPECT_EQ(run(io_, echo_through(*group, tcp_to(echo), "through the group", &chain)), "through the group");
  EXPECT_EQ(chain, (std::vector<std::string>{"alive", "smart-retry"}));

  const auto stats = group->statistics();
  EXPECT_EQ(stats.penalty.at("dead").value, 2);
  EXPECT_EQ(stats.penalty.at("alive").value, 0);
  for (const char* target : {"127.0.0.1"}) {
    EXPECT_EQ(stats.site_stats.at("dead").at(target).success_history, std::deque<bool>{false});
    EXPECT_EQ(stats.site_stats.at("alive").at(target).success_history, std::deque<bool>{true});
    EXPECT_EQ(stats.site_stats.at("alive").at(target).delay_history.size(), 1u);
  }
  // The next connection goes straight to the member that worked.
  EXPECT_EQ(run(io_, group->smart_select(tcp_to(echo)))->first, alive);
}

TEST_F(SmartGroupTest, WithoutMembersEveryConnectFailsClearly) {
  auto group = build_now({}, options_named("smart-empty"));
  const auto udp = [] {
    auto s = tcp_to(53);
    s.network = session::Network::Udp;
    return s;
  }();
  std::vector<std::string> errors;
  errors.push_back(run(io_, group->connect_stream(tcp_to(80), nullptr)).error().message());
  errors.push_back(run(io_, group->connect_datagram(udp, nullptr)).error().message());
  errors.push_back(run(io_, group->connect_stream_with_connector(tcp_to(80), nullptr, nullptr)).error().message());
  for (const auto& e : errors) EXPECT_EQ(e, "no available proxy in smart group");
}

TEST_F(SmartGroupTest, FailedAttemptsEndWithTheRetryCountAndADatagramTriesOnce) {
  auto group = build_now({dead_}, options_named("smart-dead", 2));
  auto failed = run(io_, group->connect_stream(tcp_to(80), nullptr));
  ASSERT_FALSE(failed.has_value());
  // The second choice is the member already tried: counted, not connected.
  EXPECT_EQ(failed.error().message(), "smart proxy selection failed after 2 retries");
  EXPECT_EQ(group->statistics().site_stats.at("dead").at("127.0.0.1").success_history.size(), 1u);

  auto s = tcp_to(53);
  s.network = session::Network::Udp;
  EXPECT_FALSE(run(io_, group->connect_datagram(s, nullptr)).has_value());
  EXPECT_EQ(group->statistics().site_stats.at("dead").at("127.0.0.1").success_history.size(), 1u)
      << "datagram choices teach nothing";
}

TEST_F(SmartGroupTest, StatisticsAreSavedWhenTheGroupGoesAndLoadedByTheNextOne) {
  auto store = std::make_shared<MapStore>();
  log::CaptureSink logs;
  auto first = build_now({dead_}, options_named("smart-saved", 1), store);
  EXPECT_TRUE(logs.contains("smart-saved no smart stats found in cache, initializing new state"));
  io_.restart();
  io_.poll();
  EXPECT_EQ(store->stores, 1) << "the first save does not wait for a period";
  EXPECT_EQ(store->records.at("smart-saved"), SmartStateData{});
  ASSERT_FALSE(run(io_, first->connect_stream(tcp_to(80), nullptr)).has_value());
  const auto learnt = first->statistics();
  ASSERT_EQ(learnt.penalty.at("dead").value, 2);
  EXPECT_EQ(store->stores, 1) << "the next save waits for the period";

  first.reset();
  EXPECT_TRUE(runs_out()) << "the save task outlived its group";
  EXPECT_EQ(store->stores, 2);
  EXPECT_EQ(store->records.at("smart-saved"), learnt);

  // As a reload builds it: the same name gets the saved record back.
  auto second = build_now({dead_}, options_named("smart-saved", 1), store);
  EXPECT_TRUE(logs.contains("smart-saved successfully loaded smart stats from cache"));
  EXPECT_EQ(second->statistics(), learnt);
  second.reset();
  EXPECT_TRUE(runs_out());
  EXPECT_EQ(store->stores, 4) << "one save at the build, one last save";
}

TEST_F(SmartGroupTest, BuildingAwaitsALoadThatAnotherTaskOfTheSameRuntimeHolds) {
  stream::AsyncRwLock lock;
  auto store = std::make_shared<MapStore>();
  store->records["smart-gated"].penalty["dead"] = ProxyPenalty{4, 1};
  store->gate = &lock;
  // A task of this one-thread runtime holds the lock and lets go only when
  // it runs again: a build that blocked the thread would never see it.
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.write();
    co_await asio::post(io_.get_executor(), asio::use_awaitable);
    co_await asio::post(io_.get_executor(), asio::use_awaitable);
  };
  asio::co_spawn(io_, holder(), asio::detached);
  auto group = build_now({dead_}, options_named("smart-gated"), store);
  EXPECT_EQ(group->statistics().penalty.at("dead").value, 4);
}

TEST_F(SmartGroupTest, GroupViewAndDebugText) {
  SmartOptions o = options_named("smart-view", 3);
  o.icon = "icon.png";
  auto group = build_now({dead_, dead_}, o);
  EXPECT_EQ(group->debug_text(), "SmartHandler { name: \"smart-view\", udp: true, max_retries: Some(3) }");
  EXPECT_EQ(group->outbound_type(), stream::OutboundType::Smart);
  EXPECT_EQ(run(io_, group->support_connector()), stream::ConnectorSupport::TcpOnly);
  EXPECT_EQ(run(io_, group->current_member()), nullptr);
  const auto map = run(io_, group->group_as_map());
  EXPECT_FALSE(map.contains("now"));
  EXPECT_EQ(map.at("icon"), "icon.png");
  EXPECT_EQ(map.at("testUrl"), "");
}

}  // namespace
}  // namespace vexo::engine::proxy::group::smart
