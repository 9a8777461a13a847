/*
 * Checks the event channel by publishing through the process-wide publish_group_event and reading
 * through receivers. Each test subscribes its own receiver, and since a receiver gets only what is
 * published after it subscribed, events of earlier tests do not leak in. Two tests drain with
 * try_recv; the other two await recv on an io_context run by the test.
 */
#include "engine/proxy/group/vexo_auto/group_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace vexo::engine::proxy::group::vexo_auto {
namespace {

namespace asio = boost::asio;

GroupEvent resumed(std::string key, std::string member) { return {std::move(key), 7, ResumedEvent{std::move(member)}}; }

TEST(GroupEvents, ReceiversSeeOnlyLaterEventsInOrderAndTellGroupsApart) {
  publish_group_event("early", 1, NoLiveEvent{});
  auto first = subscribe_auto_group_events();
  publish_group_event("a", 7, ResumedEvent{"x"});
  auto second = subscribe_auto_group_events();
  publish_group_event("b", 7, ResumedEvent{"y"});

  EXPECT_EQ(first.try_recv(), ReceivedEvent(resumed("a", "x")));
  EXPECT_EQ(first.try_recv(), ReceivedEvent(resumed("b", "y")));
  EXPECT_EQ(first.try_recv(), std::nullopt);
  EXPECT_EQ(second.try_recv(), ReceivedEvent(resumed("b", "y")));
  EXPECT_EQ(second.try_recv(), std::nullopt);
}

TEST(GroupEvents, AReceiverFarBehindLosesTheOldestAndIsToldHowMany) {
  auto receiver = subscribe_auto_group_events();
  for (int i = 0; i < 300; ++i) publish_group_event("k", static_cast<std::uint64_t>(i), NoLiveEvent{});
  // The loss notice comes before any event: 300 published less 44 lost leaves 256 held, and
  // time_ms equals the loop index, so the oldest one kept carries 44.
  EXPECT_EQ(receiver.try_recv(), ReceivedEvent(EventsLost{44}));
  auto oldest = receiver.try_recv();
  ASSERT_TRUE(oldest && std::holds_alternative<GroupEvent>(*oldest));
  EXPECT_EQ(std::get<GroupEvent>(*oldest).time_ms, 44u);
}

TEST(GroupEvents, AWaitingReceiverWakesOnAPublishFromAnotherThread) {
  asio::io_context io;
  auto receiver = subscribe_auto_group_events();
  std::optional<ReceivedEvent> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await receiver.recv(); }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));  // the receiver now waits
  std::thread([] { publish_group_event("t", 3, ResumedEvent{"m"}); }).join();
  // A run that ended for lack of work leaves the context stopped, and the next run_for would then
  // return at once.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, ReceivedEvent(GroupEvent{"t", 3, ResumedEvent{"m"}}));
}

TEST(GroupEvents, ACancelledWaitReturnsNothing) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto receiver = subscribe_auto_group_events();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        auto result = co_await (receiver.recv() || timer.async_wait(asio::use_awaitable));
        // Index 1 is the second operand: the timer won and the pending recv was cancelled.
        EXPECT_EQ(result.index(), 1u);
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  // Without this flag, a coroutine that never finished would skip its expectation unnoticed.
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vexo::engine::proxy::group::vexo_auto
