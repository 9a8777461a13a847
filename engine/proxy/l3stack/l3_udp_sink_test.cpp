/*
 * Runs the sink against a queue with one slot, so a second datagram already finds it full. The
 * first test goes through the calls that do not wait; the second parks send and has another
 * coroutine free the slot or close the queue.
 */
#include "engine/proxy/l3stack/l3_udp_sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::l3stack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test_support::run;
using test_support::text;

L3UdpDatagram datagram(std::string_view payload) {
  return {text(payload), {asio::ip::make_address_v4("10.0.0.2"), 5353}, {asio::ip::make_address_v4("10.0.0.1"), 53}};
}

TEST(L3UdpSink, HandsOverWithoutWaitingAndKeepsWhatAFullQueueRefused) {
  run([]() -> asio::awaitable<void> {
    auto queue = std::make_shared<L3UdpQueue>(co_await asio::this_coro::executor, 1);
    L3UdpSink sink(queue);
    EXPECT_EQ(sink.flush(), true);  // nothing pending

    sink.submit(datagram("a"));
    EXPECT_EQ(sink.ready(), true);  // handed over by the readiness check
    EXPECT_EQ(sink.flush(), true);  // already sent: no second copy
    EXPECT_EQ(queue->size(), 1u);

    sink.submit(datagram("b"));
    sink.submit(datagram("c"));  // replaces b
    // "a" still holds the slot, so "c" is refused and kept. Once "a" is popped, close() pushes
    // "c"; "b" is not seen again.
    EXPECT_EQ(sink.flush(), false);
    EXPECT_EQ(sink.ready(), false);
    EXPECT_TRUE(sink.has_pending());
    EXPECT_EQ((co_await queue->pop())->payload, text("a"));
    EXPECT_EQ(sink.close(), true);
    EXPECT_EQ((co_await queue->pop())->payload, text("c"));

    sink.submit(datagram("d"));
    queue->close();
    // Both earlier datagrams were popped, so the slot is free and the error comes from the close
    // alone.
    const auto closed = sink.flush();
    CO_ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), session::IoError(session::IoErrorKind::BrokenPipe, "closed"));
    EXPECT_TRUE(sink.has_pending());
  }());
}

TEST(L3UdpSink, WaitingSendWakesWhenASlotFrees) {
  run([]() -> asio::awaitable<void> {
    auto queue = std::make_shared<L3UdpQueue>(co_await asio::this_coro::executor, 1);
    L3UdpSink sink(queue);
    {
      const auto done = co_await sink.send(datagram("first"));
      CO_ASSERT_TRUE(done.has_value());
    }
    // The post gives the sender a turn to find the queue full before the pop. The size returned is
    // 5, the length of "first", which shows that the older datagram came out.
    auto device = [&queue]() -> asio::awaitable<std::size_t> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return (co_await queue->pop())->payload.size();
    };
    auto [sent, popped] = co_await (sink.send(datagram("second")) && device());
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(popped, 5u);
    EXPECT_EQ((co_await queue->pop())->payload, text("second"));

    // A queue that ends under a parked sender fails it instead of stalling it.
    sink.submit(datagram("x"));
    // Fills the slot so that "y" has to wait.
    CO_ASSERT_EQ(sink.flush(), true);
    auto closer = [&queue]() -> asio::awaitable<int> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      queue->close();
      co_return 0;
    };
    // A failed send is a returned value, not an exception, so the && does not cancel closer and
    // both results arrive.
    auto [failed, unused] = co_await (sink.send(datagram("y")) && closer());
    (void)unused;
    EXPECT_FALSE(failed.has_value());
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
