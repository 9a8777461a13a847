#pragma once
// Test support of the pool: a clock that moves only when told, a fake
// HTTP/2 connection and request stream, a dialler whose dials the test
// ends, and a harness that runs a pool on one io_context polled by hand.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::transport::h2_pool::testing {

namespace asio = boost::asio;

// Moves only through advance(), which wakes every alarm it made.
class ManualPoolClock final : public PoolClock {
 public:
  std::uint64_t now_ms() const override { return now_.load(); }
  std::chrono::steady_clock::time_point steady_at(std::uint64_t) const override {
    return std::chrono::steady_clock::time_point::max();
  }
  std::shared_ptr<PoolAlarm> make_alarm(const asio::any_io_executor& executor) override {
    auto alarm = PoolClock::make_alarm(executor);
    std::lock_guard lock(mutex_);
    alarms_.push_back(alarm);
    return alarm;
  }
  void advance(std::uint64_t ms) {
    now_.fetch_add(ms);
    std::vector<std::shared_ptr<PoolAlarm>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(alarms_, [&](const std::weak_ptr<PoolAlarm>& w) {
        auto a = w.lock();
        if (!a) return true;
        live.push_back(std::move(a));
        return false;
      });
    }
    for (auto& a : live) a->wake();
  }

 private:
  std::atomic<std::uint64_t> now_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<PoolAlarm>> alarms_;
};

class FakeRequestStream final : public h2::H2RequestStream {
 public:
  asio::awaitable<h2::H2Result<h2::ResponseHead>> response() override { co_return h2::ResponseHead{200, {}}; }
  asio::awaitable<h2::H2Result<std::optional<std::vector<std::uint8_t>>>> next_data() override {
    co_return std::nullopt;
  }
  void release(std::size_t) override {}
  asio::awaitable<h2::H2Result<std::size_t>> send_some(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  asio::awaitable<h2::H2Result<void>> end_stream() override { co_return h2::H2Result<void>{}; }
  asio::awaitable<h2::H2Result<void>> reset(std::uint32_t) override { co_return h2::H2Result<void>{}; }
};

// Runs until close() or end_with(); the test plays the peer through its
// hooks (receive, pong, sent). Safe to use from several threads: its end
// is under a mutex and its runner waits through WaitPoints.
class FakeConnection final : public h2::H2ClientConnection {
 public:
  asio::awaitable<h2::H2Result<h2::H2RequestStreamPtr>> open_stream(h2::RequestHead head) override {
    std::optional<h2::H2Error> refusal;
    {
      std::lock_guard lock(mutex_);
      paths.push_back(head.path);
      if (!refusals.empty()) {
        refusal = refusals.front();
        refusals.pop_front();
      }
    }
    if (refusal) co_return std::unexpected(std::move(*refusal));
    co_return std::make_shared<FakeRequestStream>();
  }
  std::uint32_t remote_max_concurrent_streams() const override { return max_streams; }
  bool send_ping() override {
    if (throw_on_ping) throw std::runtime_error("ping broke");
    if (!ping_ok) return false;
    ++pings;
    return true;
  }
  void set_events(h2::ConnectionEvents e) override { events = std::move(e); }
  asio::awaitable<h2::ConnectionEnd> run() override {
    auto waiting = stream::wait_until(mutex_, waiters_, [this] { return end_.has_value(); });
    co_await std::move(waiting);
    std::lock_guard lock(mutex_);
    co_return *end_;
  }
  void close() override {
    closed = true;
    end_with(h2::ConnectionEnd{});
  }
  bool is_closed() const override { return closed; }

  // The peer's side.
  void receive() const { events.on_receive(); }
  void pong() const {
    events.on_receive();
    events.on_pong();
  }
  void sent() const { events.on_send(); }
  void end_with(h2::ConnectionEnd end) {
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(mutex_);
      if (end_) return;
      end_ = std::move(end);
      wake = waiters_.take();
    }
    wake.run();
  }

  std::vector<std::string> paths;
  std::deque<h2::H2Error> refusals;
  std::uint32_t max_streams = 100;
  bool ping_ok = true;
  bool throw_on_ping = false;
  int pings = 0;
  std::atomic<bool> closed{false};
  h2::ConnectionEvents events;

 private:
  std::mutex mutex_;
  stream::WaitPoints waiters_;
  std::optional<h2::ConnectionEnd> end_;
};

// Each dial waits until the test ends it with succeed() or fail() (or, with
// `automatic`, succeeds at once).
class FakeDialer {
 public:
  struct Attempt {
    std::optional<h2::H2Result<h2::H2ClientConnectionPtr>> result;
    std::shared_ptr<asio::steady_timer> timer;
    bool cancelled = false;
  };

  ConnectionDial dial() {
    return [this] { return attempt(); };
  }
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
  }
  const Attempt& at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return *attempts_.at(i);
  }

  // Single-threaded tests only.
  std::shared_ptr<FakeConnection> succeed(std::size_t i) {
    auto connection = std::make_shared<FakeConnection>();
    connections.push_back(connection);
    finish(i, connection);
    return connection;
  }
  void fail(std::size_t i, session::IoError error) {
    finish(i, std::unexpected(h2::H2Error{h2::H2Error::Kind::Io, 0, error, error.message()}));
  }

  std::vector<std::shared_ptr<FakeConnection>> all() const {
    std::lock_guard lock(mutex_);
    return connections;
  }

  bool automatic = false;
  // Runs as each dial starts (a network change while dialling, say).
  std::function<void()> on_dial;
  std::vector<std::shared_ptr<FakeConnection>> connections;

 private:
  void finish(std::size_t i, h2::H2Result<h2::H2ClientConnectionPtr> result) {
    std::shared_ptr<Attempt> a;
    {
      std::lock_guard lock(mutex_);
      a = attempts_.at(i);
    }
    a->result = std::move(result);
    a->timer->cancel();
  }

  asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>> attempt() {
    auto a = std::make_shared<Attempt>();
    a->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mutex_);
      attempts_.push_back(a);
    }
    if (on_dial) on_dial();
    if (automatic) {
      // Made and kept under the lock: automatic dials may run on several
      // threads at once.
      auto connection = std::make_shared<FakeConnection>();
      std::lock_guard lock(mutex_);
      connections.push_back(connection);
      a->result = connection;
    }
    while (!a->result) {
      auto [ec] = co_await a->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      auto state = co_await asio::this_coro::cancellation_state;
      if (!a->result && state.cancelled() != asio::cancellation_type::none) {
        a->cancelled = true;
        co_return std::unexpected(h2::H2Error{h2::H2Error::Kind::Closed, 0, std::nullopt, "cancelled"});
      }
    }
    co_return std::move(*a->result);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
};

// One pool on a manual clock, its io_context run by settle().
class PoolHarness {
 public:
  explicit PoolHarness(H2PoolConfig config, std::string label = "test pool") : work_(io.get_executor()) {
    log::set_max_level(log::Level::Debug);
    PoolSources sources;
    sources.clock = clock;
    sources.random = [this] { return random_value; };
    pool = H2Pool::create(std::move(label), config, h2::ClientSettings{}, std::move(sources));
  }
  ~PoolHarness() {
    // Connections end with the test: their drivers leave the pool's count.
    for (auto& c : dialer.connections) c->close();
    settle();
  }

  void settle() { io.poll(); }
  void advance(std::uint64_t ms) {
    clock->advance(ms);
    settle();
  }

  struct Checkout {
    std::optional<IoResult<PoolCheckout>> result;
    bool done() const { return result.has_value(); }
    bool ok() const { return result && result->has_value(); }
    const PoolCheckout& value() const { return **result; }
    std::string error() const { return result && !*result ? (*result).error().message() : std::string(); }
  };

  std::shared_ptr<Checkout> checkout(std::string path = "/") {
    auto out = std::make_shared<Checkout>();
    asio::co_spawn(
        io,
        [pool = pool, key = key, dial = dialer.dial(), out, path]() -> asio::awaitable<void> {
          auto build = [path] {
            h2::RequestHead head;
            head.path = path;
            return head;
          };
          auto checking = h2_pool_checkout(pool, key, build, dial);
          out->result = co_await std::move(checking);
        },
        asio::detached);
    settle();
    return out;
  }

  // A checkout whose own dial stands at once (the clock's current instant).
  std::shared_ptr<Checkout> dialled_checkout(std::string path = "/") {
    auto out = checkout(std::move(path));
    dialer.succeed(dialer.started() - 1);
    settle();
    EXPECT_TRUE(out->ok()) << out->error();
    return out;
  }

  H2Pool::EntryState state() const { return pool->entry_state(key); }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;

 public:
  std::shared_ptr<ManualPoolClock> clock = std::make_shared<ManualPoolClock>();
  std::uint64_t random_value = 0;
  FakeDialer dialer;
  PoolKey key;
  std::shared_ptr<H2Pool> pool;
};

// The messages of the captured events at `level` (all when none), in order.
inline std::vector<std::string> messages(const log::CaptureSink& logs, std::optional<log::Level> level = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (!level || e.level == *level) out.push_back(e.message);
  }
  return out;
}

}  // namespace vexo::engine::proxy::transport::h2_pool::testing
