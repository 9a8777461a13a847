// The queue under memory streams and UDP relays, with its ends on
// different strands of a runtime of four threads.

#include "engine/stream/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "engine/stream/memory_stream.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::stream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runtime of `threads` threads for the life of the object.
class Pool {
 public:
  // The work guard keeps run() from returning while no task is queued yet, so the threads outlast
  // the gaps between spawns.
  explicit Pool(int threads) : io_(threads), work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even if a task is still waiting, so a test that timed out can still
  // join. The joins come before the members go, since each thread uses io_.
  ~Pool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Each call makes a separate strand: tasks on two of them may run at the same moment, tasks on
  // one never do.
  asio::any_io_executor strand() { return asio::make_strand(io_); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Blocks the test's own thread, not one of the pool's. get() rethrows what the task threw, and the
// time limit turns a lost wakeup into a failure instead of a hang.
template <typename T>
T wait(std::future<T> f) {
  if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return f.get();
}

// Since 29 is odd, the values repeat only after 256 positions, so bytes lost, doubled or swapped
// within that span break the pattern. Position 10 with seed 3 gives 293 & 255 = 37.
std::uint8_t byte_at(std::size_t i, int seed) {
  return static_cast<std::uint8_t>((i * 29 + static_cast<std::size_t>(seed)) & 0xff);
}

asio::awaitable<bool> write_all(ProxyStreamPtr stream, std::size_t total, int seed) {
  std::vector<std::uint8_t> buf;
  std::size_t sent = 0;
  while (sent < total) {
    // Uneven sizes from 1 to 9000, cut to what remains. Seed 0 starts with 1, 8, 64, 512, 4096 and
    // 5768, so writes fall both below and above the reader's 4096 bytes.
    const std::size_t n = std::min<std::size_t>(total - sent, 1 + (sent * 7 + static_cast<std::size_t>(seed)) % 9000);
    buf.resize(n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(sent + i, seed);
    if (!co_await stream->write(buf)) co_return false;
    sent += n;
  }
  // The shutdown gives read_all the end it reads up to; a failed one counts as a failed transfer.
  co_return static_cast<bool>(co_await stream->shutdown());
}

// The bytes read until the end, checked against the pattern as they come.
asio::awaitable<std::size_t> read_all(ProxyStreamPtr stream, int seed) {
  std::vector<std::uint8_t> buf(4096);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    // An error and a proper end both return the count so far; the caller sees a cut-off stream as
    // a count below the total.
    if (!n || *n == 0) co_return got;
    for (std::size_t i = 0; i < *n; ++i) {
      // Positions run across reads, whose bounds need not match the writes. A wrong byte gives 0,
      // which can't pass for the expected total.
      if (buf[i] != byte_at(got + i, seed)) co_return 0;
    }
    got += *n;
  }
}

TEST(AsyncQueueThreads, MemoryStreamEndsOnDifferentStrandsCarryEveryByteInOrder) {
  Pool pool(4);
  constexpr int kPairs = 24;
  constexpr std::size_t kBytes = 600 * 1024;
  std::vector<std::future<bool>> writes;
  std::vector<std::future<std::size_t>> reads;
  for (int i = 0; i < kPairs; ++i) {
    auto writer_strand = pool.strand();
    auto [a, b] = make_memory_stream_pair(writer_strand, 4);
    writes.push_back(asio::co_spawn(writer_strand, write_all(std::move(a), kBytes, i), asio::use_future));
    // A sibling strand lets the two ends run in parallel; on writer_strand itself they would take
    // turns and the test would miss races between them.
    reads.push_back(asio::co_spawn(new_strand(writer_strand), read_all(std::move(b), i), asio::use_future));
  }
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_TRUE(wait(std::move(writes[static_cast<std::size_t>(i)])));
    EXPECT_EQ(wait(std::move(reads[static_cast<std::size_t>(i)])), kBytes) << "pair " << i;
  }
}

// Pushes first to first + count - 1 in order, and stops with false once the queue is closed.
asio::awaitable<bool> produce(std::shared_ptr<AsyncQueue<int>> queue, int first, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await queue->push(first + i)) co_return false;
  }
  co_return true;
}

asio::awaitable<std::vector<int>> consume(std::shared_ptr<AsyncQueue<int>> queue) {
  std::vector<int> out;
  while (auto item = co_await queue->pop()) out.push_back(*item);
  co_return out;
}

TEST(AsyncQueueThreads, ProducersOnManyStrandsAndACloseLoseNothing) {
  Pool pool(4);
  constexpr int kProducers = 8;
  constexpr int kEach = 5000;
  auto consumer_strand = pool.strand();
  // Room for 3 items among eight producers makes pushes wait, so the wakeups from pop to push are
  // exercised too.
  auto queue = std::make_shared<AsyncQueue<int>>(consumer_strand, 3);
  auto consumed = asio::co_spawn(consumer_strand, consume(queue), asio::use_future);
  std::vector<std::future<bool>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(pool.strand(), produce(queue, p * kEach, kEach), asio::use_future));
  }
  // All pushes must be done before close(), as a push that finds the queue closed returns false.
  for (auto& f : producers) EXPECT_TRUE(wait(std::move(f)));
  // What was queued before the close is still delivered.
  queue->close();
  auto items = wait(std::move(consumed));
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kProducers * kEach));
  // Each producer's items arrive in its order.
  std::vector<int> next(kProducers, 0);
  for (int v : items) {
    // The ranges don't overlap, so the value names its producer: 12345 is item 2345 of producer 2.
    // With the total checked above, an unbroken count per producer means nothing was lost or
    // doubled.
    const int p = v / kEach;
    EXPECT_EQ(v % kEach, next[static_cast<std::size_t>(p)]);
    next[static_cast<std::size_t>(p)] = v % kEach + 1;
  }
}

asio::awaitable<int> pop_after_a_cancelled_pop(std::shared_ptr<AsyncQueue<int>> queue, asio::any_io_executor pusher) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
  // The timer wins; the pop is cancelled while it waits.
  auto raced = co_await (queue->pop() || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. The operator cancels the losing pop and waits for it to finish, so no
  // reader is left when the push below starts.
  if (raced.index() != 1) co_return -1;
  asio::co_spawn(pusher, produce(queue, 7, 1), asio::detached);
  // Had the cancelled pop kept a claim on the item, this one would wait until the test's time
  // limit.
  auto item = co_await queue->pop();
  co_return item.value_or(-2);
}

TEST(AsyncQueueThreads, ACancelledPopLeavesTheNextItemToTheNextPop) {
  Pool pool(4);
  auto strand = pool.strand();
  auto queue = std::make_shared<AsyncQueue<int>>(strand, 2);
  EXPECT_EQ(wait(asio::co_spawn(strand, pop_after_a_cancelled_pop(queue, pool.strand()), asio::use_future)), 7);
  EXPECT_EQ(queue->size(), 0u);
}

// A reader of two queues waits on both and finds the item still queued in
// the one another strand filled; the losing wait leaves nothing behind.
asio::awaitable<int> wait_on_two(std::shared_ptr<AsyncQueue<int>> a, std::shared_ptr<AsyncQueue<int>> b,
                                 asio::any_io_executor pusher) {
  using namespace asio::experimental::awaitable_operators;
  // The push may land before or after the waits begin; wait_readable must return in both cases.
  asio::co_spawn(pusher, produce(b, 5, 1), asio::detached);
  auto either = a->wait_readable() || b->wait_readable();
  const auto woke = co_await std::move(either);
  // b still being ready shows that the wait took nothing.
  if (woke.index() != 1 || !b->ready() || a->ready()) co_return -1;
  auto item = co_await b->pop();
  a->close();
  co_await a->wait_readable();  // an ended queue is readable: its pop ends at once
  co_return item.value_or(-2);
}

TEST(AsyncQueueThreads, WaitReadableWakesWithoutTakingTheItem) {
  Pool pool(4);
  auto strand = pool.strand();
  auto a = std::make_shared<AsyncQueue<int>>(strand, 2);
  auto b = std::make_shared<AsyncQueue<int>>(strand, 2);
  EXPECT_EQ(wait(asio::co_spawn(strand, wait_on_two(a, b, pool.strand()), asio::use_future)), 5);
  EXPECT_EQ(b->size(), 0u);
}

TEST(Strands, NewStrandIsASiblingNotNestedInTheCaller) {
  asio::io_context io;
  const asio::any_io_executor outer = asio::make_strand(io);
  const auto inner = new_strand(outer);
  // Strands compare equal only when they are the same strand, so this rules out getting the
  // caller's own back.
  EXPECT_NE(inner, outer);
  // Both sit directly on the io_context's executor.
  EXPECT_TRUE(pool_executor(inner) == asio::any_io_executor(io.get_executor()));
  EXPECT_TRUE(pool_executor(outer) == asio::any_io_executor(io.get_executor()));
  // Given a plain executor instead of a strand, each call still makes a new strand.
  EXPECT_NE(new_strand(io.get_executor()), new_strand(io.get_executor()));
}

}  // namespace
}  // namespace vexo::engine::stream
