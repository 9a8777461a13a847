// The "/proxies" reader by a table of answers, and the refresher against a
// real engine: a snapshot at start and one per demand.

#include "core/clash_adapter/proxies_refresher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clash_adapter/test_engine.hpp"
#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
using records::AutoMemberState;

TEST(GetProxies, AnswersBecomeSortedGroupsAndProxies) {
  log::CaptureSink logs;
  auto snapshot = get_proxies(R"({"proxies":{
    "zeta":{"name":"zeta","type":"Shadowsocks","alive":true},
    "half":{"name":"half","type":"Selector","alive":true,"all":["zeta"]},
    "relay":{"name":"relay","type":"Relay","alive":false,"all":["zeta"],"now":"zeta","vexo":null},
    "auto":{"name":"auto","type":"URLTest","alive":true,"all":["zeta","b"],"now":"b","vexo":{"key":"k1","current":"b",
      "members":[{"name":"b","state":"current","ping_ms":40,"ping_at_ms":7},{"name":"zeta","state":"odd"}]}},
    "broken":{"name":"broken","type":"Fallback","alive":true,"all":[],"now":"","vexo":{"key":5}},
    "lb":{"name":"lb","type":"LoadBalance","alive":true,"all":["zeta"],"now":"zeta","extra":1},
    "PROXY":{"name":"PROXY","type":"Selector","alive":true,"all":["zeta"],"now":"zeta"}}})");
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::vector<std::string> proxies;
  for (const auto& p : snapshot->proxies) proxies.push_back(p.name);
  EXPECT_EQ(proxies, (std::vector<std::string>{"PROXY", "auto", "broken", "half", "lb", "relay", "zeta"}));
  EXPECT_EQ(snapshot->proxies.back(), (ProxyInfo{"zeta", "Shadowsocks", true}));

  struct Case {
    std::string name;
    ProxyGroupKind kind;
    std::string other_type;
    bool automatic;
  };
  const std::vector<Case> groups{{"PROXY", ProxyGroupKind::Selector, "", false},
                                 {"auto", ProxyGroupKind::UrlTest, "", true},
                                 {"broken", ProxyGroupKind::Fallback, "", false},
                                 {"lb", ProxyGroupKind::LoadBalance, "", false},
                                 {"relay", ProxyGroupKind::Other, "Relay", false}};
  ASSERT_EQ(snapshot->groups.size(), groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& g = snapshot->groups[i];
    EXPECT_EQ(g.name, groups[i].name);
    EXPECT_EQ(g.kind, groups[i].kind) << g.name;
    EXPECT_EQ(g.other_type, groups[i].other_type) << g.name;
    EXPECT_EQ(g.automatic.has_value(), groups[i].automatic) << g.name;
  }
  const auto& block = *snapshot->groups[1].automatic;
  EXPECT_EQ(block.key, "k1");
  EXPECT_EQ(block.current, "b");
  ASSERT_EQ(block.members.size(), 2u);
  EXPECT_EQ(block.members[0].state, AutoMemberState::Current);
  EXPECT_EQ(block.members[0].ping_ms, 40u);
  EXPECT_EQ(block.members[1].state, AutoMemberState::Unknown);
  EXPECT_EQ(snapshot->groups[1].members, (std::vector<std::string>{"zeta", "b"}));
  // Only the broken block is warned about, not the null one.
  int warnings = 0;
  for (const auto& e : logs.events()) {
    warnings += e.message == "/proxies: a vexo block does not read; the group goes without it";
  }
  EXPECT_EQ(warnings, 1);
}

TEST(GetProxies, UnreadableAnswersAreErrors) {
  for (std::string_view body :
       {"", "[]", R"({"proxies":{"a":{"name":"a","type":1,"alive":true}}})", R"({"proxies":7})"}) {
    EXPECT_FALSE(get_proxies(body)) << body;
  }
  auto empty = get_proxies(R"({"proxies":{}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ProxiesSnapshot{});
}

TEST(ProxiesRequests, FixedTargets) {
  EXPECT_EQ(get_proxies_request().target, "/proxies");
  EXPECT_EQ(get_version_request().target, "/version");
  EXPECT_EQ(get_version_request().headers, (std::vector<std::pair<std::string, std::string>>{{"host", "localhost"}}));
}

// Counts the snapshots: the first at start, then `demands` asked at once,
// each answered by one more.
asio::awaitable<std::vector<ProxiesSnapshot>> watch_refresher(RefresherInputs inputs, int demands) {
  auto ex = co_await asio::this_coro::executor;
  auto events = inputs.events;
  auto refresh = inputs.refresh;
  RunToken cancel = inputs.cancel;
  asio::co_spawn(ex, run_proxies_refresher(std::move(inputs), std::chrono::hours(1)), asio::detached);
  std::vector<ProxiesSnapshot> seen;
  while (static_cast<int>(seen.size()) < demands + 1) {
    auto e = co_await events->pop();
    if (!e) break;
    if (auto* update = std::get_if<ProxiesUpdated>(&*e)) {
      seen.push_back(update->snapshot);
      if (seen.size() == 1) {
        for (int i = 0; i < demands; ++i) request_refresh(refresh, 1);
      }
    }
  }
  cancel.cancel();
  co_return seen;
}

TEST(ProxiesRefresher, SnapshotAtStartAndOnePerDemand) {
  VEXO_NEED_TEST_ENGINE(engine);
  asio::io_context io;
  RefresherInputs inputs{engine.pipe, engine.secret, make_event_channel(io.get_executor()), RunToken(),
                         make_refresh_channel(io.get_executor())};
  auto seen = engine::test_support::run(io, watch_refresher(std::move(inputs), 3));
  ASSERT_EQ(seen.size(), 4u);
  const auto& groups = seen.front().groups;
  auto proxy = std::ranges::find(groups, std::string("PROXY"), &ProxyGroupInfo::name);
  ASSERT_NE(proxy, groups.end());
  EXPECT_EQ(proxy->kind, ProxyGroupKind::Selector);
  EXPECT_EQ(proxy->members, (std::vector<std::string>{"DIRECT"}));
  EXPECT_NE(std::ranges::find(seen.front().proxies, std::string("DIRECT"), &ProxyInfo::name),
            seen.front().proxies.end());
}

// A closed demand channel ends the refreshes, not the task: it still waits
// for its cancellation.
asio::awaitable<std::size_t> closed_channel(RefresherInputs inputs) {
  auto ex = co_await asio::this_coro::executor;
  auto events = inputs.events;
  RunToken cancel = inputs.cancel;
  RunToken ended;
  inputs.refresh->close();
  asio::co_spawn(
      ex,
      [](RefresherInputs in, RunToken done) -> asio::awaitable<void> {
        co_await run_proxies_refresher(std::move(in), std::chrono::milliseconds(10));
        done.cancel();
      }(std::move(inputs), ended),
      asio::detached);
  asio::steady_timer timer(ex, std::chrono::milliseconds(100));
  co_await timer.async_wait(asio::use_awaitable);
  const bool ended_early = ended.is_cancelled();
  cancel.cancel();
  co_await ended.wait();
  events->close();
  std::size_t updates = 0;
  while (auto e = co_await events->pop()) updates += std::holds_alternative<ProxiesUpdated>(*e);
  co_return ended_early ? 0 : updates;
}

TEST(ProxiesRefresher, ClosedDemandChannelStopsRefreshingButNotTheTask) {
  VEXO_NEED_TEST_ENGINE(engine);
  asio::io_context io;
  RefresherInputs inputs{engine.pipe, engine.secret, make_event_channel(io.get_executor()), RunToken(),
                         make_refresh_channel(io.get_executor())};
  EXPECT_EQ(engine::test_support::run(io, closed_channel(std::move(inputs))), 1u);
}

// A controller that takes the request and never answers does not keep the
// task past its cancellation, and the cut request is no failure to report.
asio::awaitable<int> cancel_while_waiting(RefresherInputs inputs) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await timer.async_wait(asio::use_awaitable);
  inputs.cancel.cancel();
  co_return 0;
}

TEST(ProxiesRefresher, SilentControllerDoesNotOutliveTheCancellation) {
  const std::string pipe = fmt::format("\\\\.\\pipe\\vexo-adapter-silent-{}", ::getpid());
  auto listener = platform::local_pipes()->create(pipe);
  ASSERT_TRUE(listener) << listener.error().message();
  asio::io_context io;
  RefresherInputs inputs{pipe, "s", make_event_channel(io.get_executor()), RunToken(),
                         make_refresh_channel(io.get_executor())};
  log::CaptureSink logs;
  asio::co_spawn(io, cancel_while_waiting(inputs), asio::detached);
  engine::test_support::run(io, [](RefresherInputs in) -> asio::awaitable<int> {
    co_await run_proxies_refresher(std::move(in));
    co_return 0;
  }(inputs));
  EXPECT_FALSE(logs.contains("/proxies http err"));
  EXPECT_EQ(inputs.events->size(), 0u);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
