/*
 * Drives both ends of one TCP channel pair: bytes given to deliver on the device end come out of
 * read_some on the stream, and what the stream writes comes out of next_send as items of kind
 * Data, EndOfData or Abort. The two ends share the executor of the running task, so the order of
 * the awaits in a test is the order in which things happen. The fatal checks are the CO_ASSERT
 * macros, since the plain gtest ones contain a return statement, which a coroutine may not have.
 */
#include "engine/proxy/l3stack/l3_tcp_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <numeric>
#include <vector>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::l3stack {
namespace {

namespace asio = boost::asio;
using test_support::run;
using test_support::text;
using Kind = L3SendItem::Kind;

// Values wrap after 255, so element 256 is 0 again. In a 3000-byte run the second block of 1000
// starts with 232 and the third with 208, so a repeated or swapped block breaks the comparison.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

// The connection's two ends, made on the running task's executor so that
// their timers end with the task.
asio::awaitable<std::pair<std::unique_ptr<L3TcpStream>, L3TcpDeviceEnd>> channels(std::size_t capacity = 1024) {
  co_return make_l3_tcp_channels(co_await asio::this_coro::executor, std::make_shared<ChunkPool>(), capacity);
}

TEST(L3TcpStream, BigChunkReadsThroughASmallBufferThenFromTheLeftover) {
  run([]() -> asio::awaitable<void> {
    auto [stream, device] = co_await channels();
    const auto sent = counting(3000);
    {
      const bool taken = co_await device.deliver(sent);
      CO_ASSERT_TRUE(taken);
    }
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(1000);
    // One delivery of 3000 bytes serves three reads of 1000, leaving 2000, 1000 and then 0 bytes
    // buffered.
    for (std::size_t left : {2000u, 1000u, 0u}) {
      auto n = co_await stream->read_some(buf);
      CO_ASSERT_TRUE(n.has_value());
      CO_ASSERT_EQ(*n, 1000u);
      got.insert(got.end(), buf.begin(), buf.end());
      // What is left is handed out without waiting for the device loop.
      EXPECT_EQ(stream->buffered_bytes(), left);
    }
    EXPECT_EQ(got, sent);
  }());
}

TEST(L3TcpStream, EndedChunkReceiverIsEndOfInput) {
  run([]() -> asio::awaitable<void> {
    auto [stream, device] = co_await channels();
    {
      const bool taken = co_await device.deliver(text("tail"));
      CO_ASSERT_TRUE(taken);
    }
    // Delivery ends while "tail" is still unread. The first read must still return its 4 bytes;
    // the end shows after that.
    device.end_delivery();
    std::vector<std::uint8_t> buf(16);
    auto n = co_await stream->read_some(buf);
    CO_ASSERT_EQ(n.value(), 4u);
    // Read twice because the end has to last: a second read after it gives 0 again and does not
    // wait.
    for (int i = 0; i < 2; ++i) EXPECT_EQ((co_await stream->read_some(buf)).value(), 0u);
  }());
}

TEST(L3TcpStream, LargeWriteIntoTheLastFreeSlotIsOneChunk) {
  run([]() -> asio::awaitable<void> {
    // Capacity counts chunks, not bytes. "a" takes one of the two slots and the 102400 bytes must
    // fit in the other. Nothing takes items off the queue until both writes are done, so a write
    // split over several slots would have no room to finish.
    auto [stream, device] = co_await channels(2);
    {
      const auto done = co_await stream->write(text("a"));
      CO_ASSERT_TRUE(done.has_value());
    }
    const auto big = counting(100 * 1024);
    {
      const auto done = co_await stream->write(big);
      CO_ASSERT_TRUE(done.has_value());
    }
    auto first = co_await device.next_send();
    auto second = co_await device.next_send();
    CO_ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, text("a"));
    EXPECT_EQ(second->kind, Kind::Data);
    EXPECT_EQ(second->data, big);
  }());
}

TEST(L3TcpStream, VectoredWriteQueuesTheFirstNonEmptySlice) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> slices;
    std::vector<std::uint8_t> queued;
  };
  // A call takes one slice and reports its length: for the slices "", "abc", "de" it returns 3,
  // and "de" is left for the caller to write again. With no bytes at all it returns 0 but still
  // queues an empty Data item, which is why next_send has something to return in the last two
  // cases.
  const std::vector<Case> cases = {
      {{{}, text("abc"), text("de")}, text("abc")},
      {{text("x")}, text("x")},
      {{{}, {}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The captured reference lives in the lambda object, not in the coroutine's frame. That object
    // lasts until the end of this statement, so run has to finish the coroutine within it.
    run([&c]() -> asio::awaitable<void> {
      auto [stream, device] = co_await channels();
      std::vector<stream::ConstBytes> slices(c.slices.begin(), c.slices.end());
      auto n = co_await stream->write_vectored(slices);
      CO_ASSERT_EQ(n.value(), c.queued.size());
      auto item = co_await device.next_send();
      CO_ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->kind, Kind::Data);
      EXPECT_EQ(item->data, c.queued);
    }());
  }
}

TEST(L3TcpStream, WriteAfterTheSendQueueEndedIsBrokenPipe) {
  run([]() -> asio::awaitable<void> {
    auto [stream, device] = co_await channels();
    // The device end closes the queue here, with free slots left, so the failure below comes from
    // the close and not from a lack of room.
    device.stop_sending();
    auto written = co_await stream->write(text("late"));
    CO_ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), stream::IoError(session::IoErrorKind::BrokenPipe, "l3 tunnel tcp socket closed"));
  }());
}

TEST(L3TcpStream, ShutdownEndsTheDataAndReadingGoesOn) {
  run([]() -> asio::awaitable<void> {
    auto [stream, device] = co_await channels();
    {
      const auto done = co_await stream->write(text("one"));
      CO_ASSERT_TRUE(done.has_value());
    }
    {
      const auto done = co_await stream->write(text("two"));
      CO_ASSERT_TRUE(done.has_value());
    }
    {
      const auto done = co_await stream->shutdown();
      CO_ASSERT_TRUE(done.has_value());
    }
    auto late = co_await stream->write(text("three"));
    CO_ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), session::IoErrorKind::BrokenPipe);

    // The loop stops at the first empty result, so it relies on shutdown having ended the queue
    // behind the EndOfData item. Comparing the whole list also shows that the refused "three" left
    // nothing behind.
    std::vector<std::pair<Kind, std::vector<std::uint8_t>>> items;
    while (auto item = co_await device.next_send()) items.emplace_back(item->kind, item->data);
    const std::vector<std::pair<Kind, std::vector<std::uint8_t>>> want = {
        {Kind::Data, text("one")}, {Kind::Data, text("two")}, {Kind::EndOfData, {}}};
    EXPECT_EQ(items, want);

    {
      // Shutdown closes one direction: the device can still deliver, and the 5 bytes of "reply"
      // are read as usual.
      const bool taken = co_await device.deliver(text("reply"));
      CO_ASSERT_TRUE(taken);
    }
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ((co_await stream->read_some(buf)).value(), 5u);
  }());
}

TEST(L3TcpStream, DropEndsAfterTheQueuedDataAndAbortsOnlyWithUnreadInput) {
  for (const bool unread : {false, true}) {
    run([unread]() -> asio::awaitable<void> {
      auto [stream, device] = co_await channels();
      {
        const auto done = co_await stream->write(text("req"));
        CO_ASSERT_TRUE(done.has_value());
      }
      if (unread) {
        const bool taken = co_await device.deliver(text("unread reply"));
        CO_ASSERT_TRUE(taken);
      }
      // Destroying the stream is what queues the closing item. "req" was queued earlier and must
      // come out first in both cases; the unread reply changes just the kind of the item after it,
      // from EndOfData to Abort.
      stream.reset();
      auto data = co_await device.next_send();
      auto end = co_await device.next_send();
      CO_ASSERT_TRUE(data && end);
      EXPECT_EQ(data->data, text("req"));
      EXPECT_EQ(end->kind, unread ? Kind::Abort : Kind::EndOfData) << "unread " << unread;
      EXPECT_FALSE(co_await device.next_send());
      // Nobody reads any more: further deliveries are refused.
      EXPECT_FALSE(co_await device.deliver(text("more")));
    }());
  }
}

TEST(L3TcpStream, SteadyTrafficReusesItsChunks) {
  run([]() -> asio::awaitable<void> {
    auto pool = std::make_shared<ChunkPool>();
    // Calls the factory directly, not through channels, to keep hold of the pool and read its
    // counters at the end.
    auto [stream, device] = make_l3_tcp_channels(co_await asio::this_coro::executor, pool);
    const auto payload = counting(1400);
    std::vector<std::uint8_t> buf(2000);
    for (int round = 0; round < 100; ++round) {
      {
        const auto done = co_await stream->write(payload);
        CO_ASSERT_TRUE(done.has_value());
      }
      auto item = co_await device.next_send();
      CO_ASSERT_TRUE(item.has_value());
      // Gives the written chunk back to the pool. Without this the next round's write would find
      // nothing of its own to reuse.
      device.release(std::move(item->data));
      {
        const bool taken = co_await device.deliver(payload);
        CO_ASSERT_TRUE(taken);
      }
      {
        // The buffer is larger than the payload, so one read empties the delivered chunk and no
        // leftover keeps it in use.
        const auto got = co_await stream->read_some(buf);
        CO_ASSERT_EQ(got.value(), payload.size());
      }
    }
    const auto stats = pool->stats();
    // 100 rounds with one write and one delivery need 200 chunks: 2 allocated at first and 198
    // reused.
    EXPECT_LE(stats.allocations, 2u);
    EXPECT_GE(stats.reuses, 198u);
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
