#include "core/bridge/call_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/bridge/exports.hpp"
#include "core/bridge/handle_registry.hpp"
#include "core/bridge/wire.hpp"
#include "base/log/log.hpp"

namespace vexo::bridge {
namespace {

using namespace std::chrono_literals;

// The UI end of the posting callback: keeps every message by port.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::vector<Bytes>> by_port;
  bool accept = true;

  static bool post(void* ctx, std::int64_t port, std::uint8_t* ptr, std::int32_t len) {
    auto* self = static_cast<Inbox*>(ctx);
    std::lock_guard lock(self->mutex);
    if (!self->accept) return false;
    self->by_port[port].emplace_back(ptr, ptr + len);
    vexo_bridge_free(ptr, len);
    self->changed.notify_all();
    return true;
  }

  std::vector<Bytes> wait(std::int64_t port, std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return by_port[port].size() >= n; });
    return by_port[port];
  }
  std::vector<Bytes> now(std::int64_t port) {
    std::lock_guard lock(mutex);
    return by_port[port];
  }
};

ArgBuffer args_of(const Bytes& bytes) {
  const auto cap = static_cast<std::int32_t>(bytes.size() + 8);
  std::uint8_t* p = vexo_bridge_alloc(cap);
  std::copy(bytes.begin(), bytes.end(), p);
  return {p, cap, static_cast<std::int32_t>(bytes.size())};
}

Bytes text_arg(std::string_view text) {
  WireWriter w;
  w.write_text(text);
  return w.take();
}

Bytes panic_of(std::string_view text) { return panic_reply(text); }

Work sync_echo(WireReader& r) {
  std::string text = r.read_text();
  return {.run =
              [text] {
                WireWriter w;
                w.write_u8(0);
                w.write_text(text);
                return w.take();
              },
          .run_async = {}};
}
Work pool_ok(WireReader&) {
  return {.run = [] { return Bytes{0}; }, .run_async = {}};
}
Work async_ok(WireReader& r) {
  const std::uint8_t v = r.read_u8();
  return {.run = {}, .run_async = [v]() -> boost::asio::awaitable<Bytes> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return Bytes{0, v};
          }};
}
Work pool_throw(WireReader&) {
  return {.run = []() -> Bytes { throw std::runtime_error("pool job failed"); }, .run_async = {}};
}
Work async_throw(WireReader&) {
  return {.run = {}, .run_async = []() -> boost::asio::awaitable<Bytes> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            timer.expires_after(1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            throw std::runtime_error("async task failed");
          }};
}
Work sync_non_std(WireReader&) {
  return {.run = []() -> Bytes { throw 42; }, .run_async = {}};
}
// A handle method: the handle argument is held (shared) while it runs.
Work pool_handle(WireReader& r) {
  HandleRef handle = take_handle_argument(r.read_u64());
  return {.run =
              [handle] {
                auto hold = handle->lock().lock_shared();
                return Bytes{0, handle->handle().backend_kind};
              },
          .run_async = {}};
}
Work async_handle(WireReader& r) {
  HandleRef handle = take_handle_argument(r.read_u64());
  return {.run = {}, .run_async = [handle]() -> boost::asio::awaitable<Bytes> {
            auto hold = co_await handle->lock().lock_shared_async();
            co_return Bytes{0, handle->handle().backend_kind};
          }};
}
Work no_work(WireReader&) { return {}; }

constexpr FunctionEntry kTable[] = {
    {1, "sync_echo", Mode::Sync, sync_echo},      {2, "pool_ok", Mode::Pool, pool_ok},
    {3, "async_ok", Mode::Async, async_ok},       {4, "pool_throw", Mode::Pool, pool_throw},
    {5, "async_throw", Mode::Async, async_throw}, {6, "sync_non_std", Mode::Sync, sync_non_std},
    {7, "pool_handle", Mode::Pool, pool_handle},  {8, "async_handle", Mode::Async, async_handle},
    {9, "no_work", Mode::Pool, no_work},
};

class CallExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vexo_bridge_register_post(&Inbox::post, &inbox_);
    (void)call_executor();
    baseline_ = bridge_buffers_live();
  }
  void TearDown() override {
    vexo_bridge_register_post(nullptr, nullptr);
    EXPECT_EQ(bridge_buffers_live(), baseline_) << "a bridge buffer was not released";
  }
  void primary(std::int32_t id, std::int64_t port, const Bytes& args) {
    dispatch_primary_with_table(kTable, id, port, args_of(args));
  }
  Inbox inbox_;
  std::int64_t baseline_ = 0;
};

TEST_F(CallExecutorTest, SyncCallReturnsItsReply) {
  auto reply = dispatch_sync_with_table(kTable, 1, args_of(text_arg("hi")));
  ASSERT_TRUE(reply);
  Bytes want{0};
  const Bytes text = text_arg("hi");
  want.insert(want.end(), text.begin(), text.end());
  EXPECT_EQ(*reply, want);
}

TEST_F(CallExecutorTest, AsyncAndPoolCallsPostExactlyOneReply) {
  primary(2, 1002, {});
  primary(3, 1003, {9});
  EXPECT_EQ(inbox_.wait(1002, 1), (std::vector<Bytes>{{0}}));
  EXPECT_EQ(inbox_.wait(1003, 1), (std::vector<Bytes>{{0, 9}}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inbox_.now(1002).size(), 1u);
  EXPECT_EQ(inbox_.now(1003).size(), 1u);
}

TEST_F(CallExecutorTest, FailuresBecomePanicReplies) {
  // A text count beyond the buffer, trailing bytes, failures while running,
  // a non-standard exception and a decoder that gives no work.
  const Bytes short_bytes{5, 0, 0, 0, 'a'};
  std::string decoder_text;
  try {
    WireReader direct(short_bytes);
    direct.read_text();
  } catch (const WireError& e) {
    decoder_text = e.what();
  }
  ASSERT_FALSE(decoder_text.empty());
  EXPECT_EQ(*dispatch_sync_with_table(kTable, 1, args_of(short_bytes)), panic_of(decoder_text));

  primary(2, 2001, {1});  // pool_ok takes no arguments
  primary(4, 2002, {});
  primary(5, 2003, {});
  primary(9, 2004, {});
  for (std::int64_t port : {2001, 2002, 2003, 2004}) {
    auto got = inbox_.wait(port, 1);
    ASSERT_EQ(got.size(), 1u) << port;
    EXPECT_EQ(got[0][0], 3) << port;
  }
  EXPECT_EQ(inbox_.now(2002)[0], panic_of("pool job failed"));
  EXPECT_EQ(inbox_.now(2003)[0], panic_of("async task failed"));
  EXPECT_EQ(*dispatch_sync_with_table(kTable, 6, args_of({})), panic_of(kPanicPlaceholder));

  // The library goes on answering.
  primary(2, 2005, {});
  EXPECT_EQ(inbox_.wait(2005, 1), (std::vector<Bytes>{{0}}));
}

TEST_F(CallExecutorTest, RefusedIdsAreNotAnsweredAndTheirBufferIsReleased) {
  struct Case {
    std::int32_t id;
    bool sync;
  };
  for (Case c : {Case{0, false}, Case{129, false}, Case{-1, false}, Case{1, false}, Case{2, true}, Case{0, true},
                 Case{129, true}}) {
    const auto before = bridge_buffers_live();
    if (c.sync) {
      EXPECT_FALSE(dispatch_sync_with_table(kTable, c.id, args_of({1, 2, 3})));
    } else {
      primary(c.id, 3000 + c.id, {1, 2, 3});
      EXPECT_TRUE(inbox_.now(3000 + c.id).empty());
    }
    EXPECT_EQ(bridge_buffers_live(), before) << c.id;
  }
}

TEST_F(CallExecutorTest, MalformedBufferIsAPanicNotACrash) {
  auto reply = dispatch_sync_with_table(kTable, 1, ArgBuffer{nullptr, 0, 4});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 3);
}

TEST_F(CallExecutorTest, UnacceptedMessagesAreReleased) {
  inbox_.accept = false;
  {
    log::CaptureSink logged;
    EXPECT_FALSE(post_message(4000, {0}));
    EXPECT_TRUE(logged.contains("a bridge message could not be posted"));
  }
  vexo_bridge_register_post(nullptr, nullptr);
  // With warnings off in the log the warning still shows, on standard output.
  log::set_max_level(log::Level::Error);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(post_message(4000, {0}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  log::set_max_level(log::Level::Info);
  EXPECT_NE(printed.find("a bridge message could not be posted"), std::string::npos) << printed;
  primary(2, 4001, {});
  std::this_thread::sleep_for(20ms);  // the reply is dropped, its buffer freed (checked at the end)
}

TEST_F(CallExecutorTest, ItemSinkPostsItemsThenOneClose) {
  auto sink = std::make_shared<ItemSink>(5000);
  auto copy = sink;
  EXPECT_TRUE(sink->add(std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(sink->add_error("bad"));
  sink.reset();
  EXPECT_EQ(inbox_.now(5000).size(), 2u);
  copy.reset();
  EXPECT_EQ(inbox_.now(5000), (std::vector<Bytes>{{0, 1, 2}, {1, 3, 0, 0, 0, 'b', 'a', 'd'}, {2}}));
}

TEST_F(CallExecutorTest, HandleArgumentReferenceGoesBackAfterTheCall) {
  auto state = std::make_shared<int>(1);
  std::weak_ptr<int> watch = state;
  ZaviraHandle handle;
  handle.state[0] = std::move(state);
  handle.backend_kind = 4;
  WireWriter out;
  const std::uint64_t id = register_handle(std::move(handle), out);
  WireReader wire(out.bytes());
  EXPECT_EQ(wire.read_u64(), id);
  EXPECT_EQ(wire.read_i32(), 112);
  wire.finish();

  WireWriter arg;
  arg.write_u64(id);
  for (std::int32_t func : {7, 8}) {
    handle_registry().increment(id);  // the UI's reference for the argument
    ASSERT_EQ(handle_registry().count(id), 2u);
    primary(func, 6000 + func, arg.bytes());
    EXPECT_EQ(inbox_.wait(6000 + func, 1), (std::vector<Bytes>{{0, 4}}));
    EXPECT_EQ(handle_registry().count(id), 1u) << func;
  }

  // A call whose decoding fails after taking the handle still gives it back.
  handle_registry().increment(id);
  Bytes extra = arg.bytes();
  extra.push_back(0);
  primary(7, 6100, extra);
  EXPECT_EQ(inbox_.wait(6100, 1)[0][0], 3);
  EXPECT_EQ(handle_registry().count(id), 1u);

  handle_registry().decrement(id);
  EXPECT_EQ(handle_registry().count(id), 0u);
  EXPECT_TRUE(watch.expired());
  // The id is gone: a method call is answered with a panic.
  primary(7, 6101, arg.bytes());
  EXPECT_EQ(inbox_.wait(6101, 1)[0][0], 3);
}

TEST(HandleRegistryTest, IdsCountsAndWrapping) {
  HandleRegistry registry;
  const auto first = registry.add({});
  const auto second = registry.add({});
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  registry.increment(first);
  registry.increment(first);
  registry.decrement(first);
  registry.decrement(first);
  EXPECT_EQ(registry.count(first), 1u);
  registry.decrement(first);
  EXPECT_EQ(registry.find(first), nullptr);
  // Unknown ids are refused, not a crash.
  EXPECT_FALSE(registry.increment(first));
  EXPECT_FALSE(registry.decrement(99));
  EXPECT_THROW(registry.take_argument(99), WireError);

  HandleRegistry near_end(kLastHandleId);
  EXPECT_EQ(near_end.add({}), kLastHandleId);
  EXPECT_EQ(near_end.add({}), 1u);
  EXPECT_EQ(near_end.add({}), 2u);
}

TEST(HandleRegistryTest, RemovedHandleLivesOnWhileACallHoldsIt) {
  HandleRegistry registry;
  auto state = std::make_shared<int>(1);
  std::weak_ptr<int> watch = state;
  ZaviraHandle handle;
  handle.state[5] = std::move(state);
  const auto id = registry.add(std::move(handle));
  registry.increment(id);
  HandleRef held = registry.take_argument(id);
  registry.decrement(id);  // the UI lets go; the call's reference remains
  EXPECT_EQ(registry.count(id), 1u);
  held.reset();
  EXPECT_EQ(registry.count(id), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST(CreateOnceTest, TwoThreadsSeeOneCreation) {
  CreateOnce<int> once;
  std::atomic<int> made{0};
  auto make = [&] {
    ++made;
    std::this_thread::sleep_for(30ms);
    return new int(7);
  };
  int* a = nullptr;
  int* b = nullptr;
  std::thread t1([&] { a = &once.get(make); });
  std::thread t2([&] { b = &once.get(make); });
  t1.join();
  t2.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(once.state(), CreateOnce<int>::State::Ready);
  delete a;
}

TEST(CreateOnceTest, FailedCreationFailsEveryLaterUse) {
  CreateOnce<int> once;
  int calls = 0;
  auto make = [&]() -> int* {
    ++calls;
    throw std::runtime_error("no threads");
  };
  EXPECT_THROW(once.get(make), std::runtime_error);
  EXPECT_THROW(once.get(make), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(once.state(), CreateOnce<int>::State::Failed);
}

TEST(CallExecutorProcessTest, OneExecutorForConcurrentFirstUses) {
  CallExecutor* a = nullptr;
  CallExecutor* b = nullptr;
  std::thread t1([&] { a = &call_executor(); });
  std::thread t2([&] { b = &call_executor(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_GE(a->pool_threads(), 1u);
}

}  // namespace
}  // namespace vexo::bridge
