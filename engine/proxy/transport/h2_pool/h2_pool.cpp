#include "engine/proxy/transport/h2_pool/h2_pool.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "base/log/log.hpp"
#include "engine/proxy/transport/h2_pool/pool_driver.hpp"
#include "engine/proxy/transport/h2_pool/pool_registry.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::h2_pool");

constexpr std::uint64_t kBackgroundRetryMs = 5000;
constexpr std::uint64_t kRefusedRetryMs = 1000;
constexpr std::uint64_t kQuickDialMs = 5000;
constexpr std::uint64_t kFailureMemoryMs = 30000;

bool passed(const std::optional<std::uint64_t>& at, std::uint64_t now) { return !at || *at <= now; }

// Work that must wait until the pool's mutex is released: declared before
// the lock, it runs after the lock's release.
class AfterUnlock {
 public:
  AfterUnlock() = default;
  AfterUnlock(const AfterUnlock&) = delete;
  AfterUnlock& operator=(const AfterUnlock&) = delete;
  ~AfterUnlock() {
    for (auto& w : wakeups_) w.run();
    for (auto& f : work_) f();
  }
  void add(std::function<void()> f) { work_.push_back(std::move(f)); }
  void add(stream::WaitPoints::Wakeups w) { wakeups_.push_back(std::move(w)); }

 private:
  std::vector<std::function<void()>> work_;
  std::vector<stream::WaitPoints::Wakeups> wakeups_;
};

// What a dial came to: the connection, or the error it logs and keeps.
IoError dial_error(const h2::H2Error& e) {
  if (e.io) return *e.io;
  return IoError::other(e.text.empty() ? std::string("dial failed") : e.text);
}

std::string h2_error_text(const h2::H2Error& e) {
  if (!e.text.empty()) return e.text;
  if (e.io) return e.io->message();
  return "h2 error";
}

}  // namespace

IoError h2_io_error(const h2::H2Error& error) {
  if (error.io) return *error.io;
  return IoError::other("h2 io error");
}

asio::awaitable<h2::H2Result<h2::H2ClientConnectionPtr>> open_pooled_connection(PoolDial dial, Handshake handshake,
                                                                                h2::ClientSettings settings) {
  if (!handshake || !dial) {
    auto missing = IoError::other("no HTTP/2 client in this build");
    co_return std::unexpected(h2::H2Error{h2::H2Error::Kind::Io, 0, missing, missing.message()});
  }
  auto dialling = dial();
  auto dialled = co_await std::move(dialling);
  if (!dialled) {
    const std::string text = dialled.error().message();
    co_return std::unexpected(h2::H2Error{h2::H2Error::Kind::Io, 0, std::move(dialled.error()), text});
  }
  auto shaking = handshake(std::move(*dialled), settings);
  co_return co_await std::move(shaking);
}

struct H2Pool::Internals {
  using Entry = H2Pool::PoolEntry;
  using Connection = H2Pool::PooledConnection;

  struct Taken {
    h2::H2ClientConnectionPtr sender;
    LivenessPtr liveness;
    std::uint64_t id = 0;
    std::uint64_t dial_id = 0;
  };

  struct Acquired {
    enum class Kind : std::uint8_t { Use, Fail, Wait } kind = Kind::Fail;
    Taken taken;
    std::optional<IoError> error;
    std::uint64_t dial_id = 0;
    bool started_here = false;
    std::shared_ptr<H2Pool::DialBroadcast> broadcast;
    std::uint64_t streams_taken = 0;
    std::uint64_t failures = 0;
  };

  // --- retiring and rotating (pool mutex held) ---

  static void drop_sender(H2Pool& pool, Connection& c, std::string_view reason, AfterUnlock& after) {
    if (!c.sender) return;
    c.sender.reset();
    kLog.info("{}: connection #{} takes no new streams: {} ({} active)", pool.label_, c.id, reason, c.active());
    // Its driver drops it once its last stream is gone.
    after.add([liveness = c.liveness] { liveness->wake_driver(); });
  }

  static void rotate(H2Pool& pool, Connection& c, std::string_view reason, AfterUnlock& after) {
    if (!pool.config_.graceful_rotation) {
      drop_sender(pool, c, reason, after);
      return;
    }
    c.rotating = true;
    kLog.info("{}: connection #{} rotates: {}; it takes new streams only until its replacement is up ({} active)",
              pool.label_, c.id, reason, c.active());
  }

  static void rotate_out(H2Pool& pool, Entry& entry, AfterUnlock& after) {
    for (auto& c : entry.connections) {
      if (!c.rotating || !c.sender) continue;
      c.sender.reset();
      kLog.info("{}: connection #{} rotated out ({} active)", pool.label_, c.id, c.active());
      after.add([liveness = c.liveness] { liveness->wake_driver(); });
    }
  }

  static std::optional<std::string> retire_reason(const H2Pool& pool, const Connection& c, std::uint64_t now,
                                                  std::uint64_t epoch) {
    const ConnectionLiveness& l = *c.liveness;
    if (l.closed.load(std::memory_order_acquire)) return "connection closed";
    if (c.epoch != epoch) return "network changed";
    if (pool.config_.idle_timeout && c.active() == 0) {
      const std::uint64_t idle = ms_since(now, l.last_use.load(std::memory_order_acquire));
      if (idle >= static_cast<std::uint64_t>(pool.config_.idle_timeout->count())) {
        return fmt::format("idle for {} s", idle / 1000);
      }
    }
    const std::uint64_t silent = ms_since(now, l.last_receive.load(std::memory_order_acquire));
    if (silent > static_cast<std::uint64_t>(pool.config_.receive_timeout.count())) {
      return fmt::format("nothing received for {} s", silent / 1000);
    }
    return std::nullopt;
  }

  static void sweep_connection(H2Pool& pool, Connection& c, std::uint64_t now, std::uint64_t epoch,
                               AfterUnlock& after) {
    if (!c.sender) return;
    if (auto reason = retire_reason(pool, c, now, epoch)) {
      drop_sender(pool, c, *reason, after);
    } else if (c.has_deadline && now >= c.reusable_until && !c.rotating) {
      rotate(pool, c, "its reusable time is up", after);
    }
  }

  static void sweep(H2Pool& pool, Entry& entry, std::uint64_t now, AfterUnlock& after) {
    const std::uint64_t epoch = stream::network_epoch();
    for (auto& c : entry.connections) sweep_connection(pool, c, now, epoch, after);
    const bool any_usable = std::any_of(entry.connections.begin(), entry.connections.end(),
                                        [](const Connection& c) { return c.usable(); });
    if (any_usable) rotate_out(pool, entry, after);
  }

  // --- choosing (pool mutex held) ---

  static bool has_room(const H2Pool& pool, const Connection& c) {
    std::uint64_t limit = c.sender ? c.sender->remote_max_concurrent_streams() : 0;
    if (pool.config_.max_concurrency != 0) limit = std::min(limit, pool.config_.max_concurrency);
    return c.active() < limit;
  }

  template <typename Pred>
  static Connection* least_loaded(Entry& entry, Pred pred) {
    Connection* best = nullptr;
    for (auto& c : entry.connections) {
      if (!pred(c)) continue;
      if (!best || c.active() < best->active()) best = &c;
    }
    return best;
  }

  static Connection* least_loaded_usable(Entry& entry) {
    return least_loaded(entry, [](const Connection& c) { return c.usable(); });
  }
  static Connection* least_loaded_fallback(Entry& entry) {
    return least_loaded(entry, [](const Connection& c) { return c.fallback(); });
  }

  static Taken take_stream(H2Pool& pool, Entry& entry, Connection& c, std::uint64_t now, AfterUnlock& after) {
    Taken taken{c.sender, c.liveness, c.id, c.dial_id};
    c.liveness->stream_taken(now);
    ++entry.streams_taken;
    if (c.has_budget) {
      const std::uint64_t before = c.budget;
      if (c.budget > 0) --c.budget;
      if (before <= 1 && !c.rotating) rotate(pool, c, "its stream budget is spent", after);
    }
    return taken;
  }

  static bool pending_current(const Entry& entry, std::uint64_t epoch) {
    return entry.pending && entry.pending->epoch == epoch;
  }

  static void release_pending(Entry& entry, AfterUnlock& after) {
    if (!entry.pending) return;
    entry.pending->broadcast->done = true;
    after.add(entry.pending->broadcast->waiters.take());
    entry.pending.reset();
  }

  // --- dialling ---

  static const PendingDial& start_dial(H2Pool& pool, const PoolKey& key, Entry& entry, bool background,
                                       std::optional<std::uint64_t> start_at, const ConnectionDial& dial,
                                       const asio::any_io_executor& executor, AfterUnlock& after) {
    const std::uint64_t id = pool.next_dial_id_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t epoch = stream::network_epoch();
    release_pending(entry, after);
    entry.pending = PendingDial{id, epoch, background, std::make_shared<DialBroadcast>()};
    after.add([weak = pool.weak_from_this(), key, id, epoch, background, start_at, dial, executor] {
      asio::co_spawn(stream::new_strand(executor), dial_task(weak, key, id, epoch, background, start_at, dial),
                     asio::detached);
    });
    return *entry.pending;
  }

  static void start_background_dial_if_due(H2Pool& pool, const PoolKey& key, Entry& entry, std::uint64_t now,
                                           const ConnectionDial& dial, const asio::any_io_executor& executor,
                                           AfterUnlock& after) {
    if (passed(entry.dial_not_before, now) && passed(entry.background_not_before, now)) {
      start_dial(pool, key, entry, true, std::nullopt, dial, executor, after);
    }
  }

  static Acquired use(Taken taken) {
    Acquired a;
    a.kind = Acquired::Kind::Use;
    a.taken = std::move(taken);
    return a;
  }
  static Acquired fail(IoError error) {
    Acquired a;
    a.kind = Acquired::Kind::Fail;
    a.error = std::move(error);
    return a;
  }
  static Acquired wait_for(const Entry& entry, bool started_here) {
    Acquired a;
    a.kind = Acquired::Kind::Wait;
    a.dial_id = entry.pending->id;
    a.broadcast = entry.pending->broadcast;
    a.started_here = started_here;
    a.streams_taken = entry.streams_taken;
    a.failures = entry.total_failed;
    return a;
  }

  static Acquired acquire_stream(H2Pool& pool, const PoolKey& key, Entry& entry, bool retry_after_dial,
                                 std::uint64_t failures_seen, const ConnectionDial& dial,
                                 const asio::any_io_executor& executor, AfterUnlock& after) {
    const std::uint64_t now = pool.clock_->now_ms();
    sweep(pool, entry, now, after);
    const std::uint64_t epoch = stream::network_epoch();
    const std::uint64_t usable = static_cast<std::uint64_t>(std::count_if(
        entry.connections.begin(), entry.connections.end(), [](const Connection& c) { return c.usable(); }));
    const std::uint64_t max_connections = pool.config_.max_connections;
    const std::uint64_t share_from = max_connections == 0 ? 4 : max_connections;

    if (Connection* chosen = least_loaded_usable(entry); chosen && (has_room(pool, *chosen) || usable >= share_from)) {
      Taken taken = take_stream(pool, entry, *chosen, now, after);
      if (!retry_after_dial && usable < max_connections && !pending_current(entry, epoch)) {
        start_background_dial_if_due(pool, key, entry, now, dial, executor, after);
      }
      return use(std::move(taken));
    }

    // Any connection that still takes streams, full or rotating.
    auto take_any = [&]() -> std::optional<Taken> {
      Connection* c = least_loaded_usable(entry);
      if (!c) c = least_loaded_fallback(entry);
      if (!c) return std::nullopt;
      return take_stream(pool, entry, *c, now, after);
    };

    if (retry_after_dial && entry.total_failed != failures_seen && !entry.quick_failure) {
      // The dial this caller waited for failed slowly: another dial could
      // keep it waiting as long again.
      if (auto taken = take_any()) return use(std::move(*taken));
      if (entry.last_error) return fail(*entry.last_error);
      return fail(IoError::other("dial failed"));
    }
    if (entry.consecutive_failed > 1 && entry.dial_not_before && *entry.dial_not_before > now) {
      if (auto taken = take_any()) return use(std::move(*taken));
      const IoError last = entry.last_error ? *entry.last_error : IoError::other("dial failed");
      return fail(IoError(last.kind(), fmt::format("{} backing off: {}", pool.label_, last.message())));
    }
    if (usable == 0) {
      if (Connection* fallback = least_loaded_fallback(entry); fallback && has_room(pool, *fallback)) {
        Taken taken = take_stream(pool, entry, *fallback, now, after);
        if (!pending_current(entry, epoch)) start_background_dial_if_due(pool, key, entry, now, dial, executor, after);
        return use(std::move(taken));
      }
    }
    if (pending_current(entry, epoch)) {
      // Someone waits on it now: its failure is a foreground one.
      entry.pending->background = false;
      return wait_for(entry, false);
    }
    std::optional<std::uint64_t> start_at;
    if (entry.dial_not_before && *entry.dial_not_before > now) start_at = entry.dial_not_before;
    start_dial(pool, key, entry, false, start_at, dial, executor, after);
    return wait_for(entry, true);
  }

  // Clears the key's pending mark when the dial task ends without doing so
  // itself (its pool gone at the start, a cancelled or failed task).
  class PendingGuard {
   public:
    PendingGuard(std::weak_ptr<H2Pool> pool, PoolKey key, std::uint64_t id)
        : pool_(std::move(pool)), key_(std::move(key)), id_(id) {}
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
    ~PendingGuard() {
      if (!armed_) return;
      auto pool = pool_.lock();
      if (!pool) return;
      AfterUnlock after;
      std::lock_guard lock(pool->mutex_);
      auto it = pool->entries_.find(key_);
      if (it == pool->entries_.end()) return;
      if (it->second.pending && it->second.pending->id == id_) release_pending(it->second, after);
    }
    void disarm() { armed_ = false; }

   private:
    std::weak_ptr<H2Pool> pool_;
    PoolKey key_;
    std::uint64_t id_;
    bool armed_ = true;
  };

  // The dial under the 15 s limit on the pool's clock.
  static asio::awaitable<IoResult<h2::H2ClientConnectionPtr>> dial_within_limit(const ConnectionDial& dial,
                                                                                std::shared_ptr<PoolAlarm> alarm,
                                                                                std::uint64_t deadline) {
    struct Race {
      std::optional<IoResult<h2::H2ClientConnectionPtr>> result;
      bool abandoned = false;
      asio::cancellation_signal cancel;
    };
    auto race = std::make_shared<Race>();
    asio::co_spawn(
        alarm->executor(),
        [race, dial, alarm]() -> asio::awaitable<void> {
          IoResult<h2::H2ClientConnectionPtr> r = std::unexpected(IoError::other("dial failed"));
          try {
            auto dialling = dial();
            auto opened = co_await std::move(dialling);
            if (opened) r = std::move(*opened);
            else r = std::unexpected(dial_error(opened.error()));
          } catch (const std::exception&) {
            // Cancelled at the limit, or a dial that threw: "dial failed".
          }
          if (race->abandoned) {
            // Came in after the limit: nobody takes it.
            if (r && *r) (*r)->close();
            co_return;
          }
          race->result = std::move(r);
          alarm->wake();
        },
        asio::bind_cancellation_slot(race->cancel.slot(), asio::detached));
    while (!race->result && alarm->clock().now_ms() < deadline) co_await alarm->wait(deadline);
    if (race->result) co_return std::move(*race->result);
    race->abandoned = true;
    race->cancel.emit(asio::cancellation_type::terminal);
    co_return std::unexpected(
        IoError(IoErrorKind::TimedOut, fmt::format("dial timed out after {} s", kDialLimitMs / 1000)));
  }

  static asio::awaitable<void> dial_task(std::weak_ptr<H2Pool> weak, PoolKey key, std::uint64_t dial_id,
                                         std::uint64_t epoch, bool background, std::optional<std::uint64_t> start_at,
                                         ConnectionDial dial) {
    PendingGuard guard(weak, key, dial_id);
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<PoolClock> clock;
    {
      auto pool = weak.lock();
      if (!pool) co_return;
      clock = pool->clock_;
    }
    auto alarm = clock->make_alarm(executor);
    if (start_at) {
      co_await alarm->sleep_until(*start_at);
      if (weak.expired()) co_return;
    }
    const std::uint64_t started = clock->now_ms();
    auto dialling = dial_within_limit(dial, alarm, started + kDialLimitMs);
    auto result = co_await std::move(dialling);
    const std::uint64_t dial_ms = ms_since(clock->now_ms(), started);
    auto pool = weak.lock();
    if (!pool) {
      if (result && *result) (*result)->close();
      co_return;
    }
    guard.disarm();
    finish_dial(*pool, key, dial_id, epoch, background, std::move(result), dial_ms, executor);
  }

  static void finish_dial(H2Pool& pool, const PoolKey& key, std::uint64_t dial_id, std::uint64_t epoch, bool background,
                          IoResult<h2::H2ClientConnectionPtr> result, std::uint64_t dial_ms,
                          const asio::any_io_executor& executor) {
    // The liveness and the connection's hooks are made before the lock:
    // nothing of the connection is called under it.
    LivenessPtr liveness;
    std::shared_ptr<PoolAlarm> driver_alarm;
    if (result) {
      driver_alarm = pool.clock_->make_alarm(executor);
      liveness = std::make_shared<ConnectionLiveness>(pool.clock_, driver_alarm);
      (*result)->set_events(h2::ConnectionEvents{[liveness] { liveness->note_receive(); },
                                                 [liveness] { liveness->note_send(); },
                                                 [liveness] { liveness->note_pong(); }});
    }

    AfterUnlock after;
    std::lock_guard lock(pool.mutex_);
    Entry& entry = pool.entries_[key];
    const std::uint64_t now = pool.clock_->now_ms();
    const bool same_network = stream::network_epoch() == epoch;
    const bool still_pending = entry.pending && entry.pending->id == dial_id;
    if (still_pending) background = entry.pending->background;

    if (result && !same_network) {
      kLog.info("{}: dialled in {} ms on a network that is gone; dropping the connection", pool.label_, dial_ms);
      after.add([connection = *result] { connection->close(); });
    } else if (result) {
      Connection c;
      c.id = pool.next_connection_id_.fetch_add(1, std::memory_order_relaxed);
      c.epoch = epoch;
      c.dial_id = dial_id;
      c.liveness = liveness;
      c.sender = *result;
      c.connection = *result;
      const std::uint64_t reuse = pick_in_range(pool.config_.reuse_times, pool.random_);
      const std::uint64_t requests = pick_in_range(pool.config_.request_times, pool.random_);
      if (reuse != 0 || requests != 0) {
        c.has_budget = true;
        c.budget = reuse == 0 ? requests : requests == 0 ? reuse : std::min(reuse, requests);
      }
      if (const std::uint64_t secs = pick_in_range(pool.config_.reusable_secs, pool.random_); secs != 0) {
        c.has_deadline = true;
        c.reusable_until = now + secs * 1000;
      }
      entry.consecutive_failed = 0;
      entry.dial_not_before.reset();
      entry.background_not_before.reset();
      entry.connections.push_back(c);
      rotate_out(pool, entry, after);
      const auto usable = std::count_if(entry.connections.begin(), entry.connections.end(),
                                        [](const Connection& x) { return x.usable(); });
      kLog.info("{}: connection #{} dialled in {} ms ({} usable)", pool.label_, c.id, dial_ms, usable);
      pool.live_->fetch_add(1, std::memory_order_acq_rel);
      after.add([start = DriverStart{pool.weak_from_this(), key, c.id, *result, liveness, driver_alarm, pool.label_,
                                     pool.config_, pool.live_}]() mutable { spawn_driver(std::move(start)); });
    } else if (!same_network) {
      kLog.info("{}: dial on a network that is gone failed after {} ms: {}", pool.label_, dial_ms,
                result.error().message());
    } else if (background) {
      entry.background_not_before = now + kBackgroundRetryMs;
      kLog.info("{}: dial in the background failed after {} ms: {}; the next one in {} s at the earliest", pool.label_,
                dial_ms, result.error().message(), kBackgroundRetryMs / 1000);
    } else {
      record_foreground_failure(pool, entry, result.error(), dial_ms, now);
    }
    if (still_pending) release_pending(entry, after);
  }

  static void record_foreground_failure(H2Pool& pool, Entry& entry, const IoError& error, std::uint64_t dial_ms,
                                        std::uint64_t now) {
    if (entry.last_failure_at && ms_since(now, *entry.last_failure_at) >= kFailureMemoryMs)
      entry.consecutive_failed = 0;
    entry.last_error = error;
    entry.last_failure_at = now;
    ++entry.total_failed;
    ++entry.consecutive_failed;
    entry.quick_failure = dial_ms < kQuickDialMs && error.kind() != IoErrorKind::TimedOut;
    std::string consequence;
    if (entry.consecutive_failed == 1) {
      if (entry.quick_failure && error.kind() == IoErrorKind::ConnectionRefused) {
        entry.dial_not_before = now + kRefusedRetryMs;
        consequence = fmt::format("its callers get one more dial in {} ms", kRefusedRetryMs);
      } else if (entry.quick_failure) {
        consequence = "its callers get one more dial";
      } else {
        consequence = "its callers get the error: a second dial could keep them waiting as long";
      }
    } else {
      const double r = random_unit(pool.random_);
      const double secs = std::min(
          std::pow(1.5, static_cast<double>(entry.consecutive_failed - 1)) * 0.5 * (0.8 + 0.4 * r), 1.0);
      const auto backoff = static_cast<std::uint64_t>(std::llround(secs * 1000.0));
      entry.dial_not_before = now + backoff;
      consequence = fmt::format("backing off {} ms", backoff);
    }
    kLog.info("{}: dial failed after {} ms: {}; {}", pool.label_, dial_ms, error.message(), consequence);
  }
};

H2Pool::H2Pool(std::string label, H2PoolConfig config, h2::ClientSettings settings, PoolSources sources)
    : label_(std::move(label)),
      config_(std::move(config)),
      settings_(std::move(settings)),
      clock_(sources.clock ? std::move(sources.clock) : make_steady_pool_clock()),
      random_(sources.random ? std::move(sources.random) : make_random_source()),
      handshake_(std::move(sources.handshake)) {}

H2Pool::~H2Pool() {
  // The drivers drop their idle connections once they see the pool gone.
  for (auto& [key, entry] : entries_) {
    for (auto& c : entry.connections) c.liveness->wake_driver();
  }
}

std::shared_ptr<H2Pool> H2Pool::create(std::string label, H2PoolConfig config, h2::ClientSettings settings,
                                       PoolSources sources) {
  std::shared_ptr<H2Pool> pool(
      new H2Pool(std::move(label), std::move(config), std::move(settings), std::move(sources)));
  PoolRegistry::instance().add(pool);
  return pool;
}

ConnectionDial H2Pool::connection_dial(PoolDial dial) const {
  return [dial = std::move(dial), handshake = handshake_, settings = settings_] {
    return open_pooled_connection(dial, handshake, settings);
  };
}

void H2Pool::close_idle_connections() {
  AfterUnlock after;
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto& [key, entry] : entries_) {
    auto& list = entry.connections;
    for (auto it = list.begin(); it != list.end();) {
      if (it->active() != 0) {
        ++it;
        continue;
      }
      // Its driver ends with the connection, and leaves the count then.
      after.add([connection = it->connection] {
        if (connection) connection->close();
      });
      it = list.erase(it);
      ++removed;
    }
  }
  if (removed > 0) kLog.info("{}: closed {} idle connection(s)", label_, removed);
}

void H2Pool::retire_connection(const PoolKey& key, std::uint64_t id, std::string_view reason) {
  AfterUnlock after;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  for (auto& c : it->second.connections) {
    if (c.id == id) Internals::drop_sender(*this, c, reason, after);
  }
}

void H2Pool::on_network_change() {
  AfterUnlock after;
  std::lock_guard lock(mutex_);
  const std::uint64_t epoch = stream::network_epoch();
  const std::uint64_t now = clock_->now_ms();
  for (auto& [key, entry] : entries_) {
    entry.consecutive_failed = 0;
    entry.last_failure_at.reset();
    entry.dial_not_before.reset();
    entry.background_not_before.reset();
    // Its waiters wake and dial again, on the new network.
    if (entry.pending && entry.pending->epoch != epoch) Internals::release_pending(entry, after);
    Internals::sweep(*this, entry, now, after);
  }
}

H2Pool::EntryState H2Pool::entry_state(const PoolKey& key) const {
  std::lock_guard lock(mutex_);
  EntryState out;
  auto it = entries_.find(key);
  if (it == entries_.end()) return out;
  const PoolEntry& e = it->second;
  for (const auto& c : e.connections) {
    ConnectionState s;
    s.id = c.id;
    s.has_sender = c.sender != nullptr;
    s.rotating = c.rotating;
    s.suspended = c.suspended();
    s.active = c.active();
    if (c.has_budget) s.budget = c.budget;
    if (c.has_deadline) s.reusable_until = c.reusable_until;
    out.connections.push_back(s);
  }
  out.total_failed = e.total_failed;
  out.consecutive_failed = e.consecutive_failed;
  out.dial_not_before = e.dial_not_before;
  out.background_not_before = e.background_not_before;
  out.dial_pending = e.pending.has_value();
  out.pending_background = e.pending && e.pending->background;
  out.streams_taken = e.streams_taken;
  return out;
}

H2Pool::OwnCheck H2Pool::own_check(const PoolKey& key, std::uint64_t id) {
  AfterUnlock after;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return OwnCheck::Gone;
  auto& list = it->second.connections;
  auto c = std::find_if(list.begin(), list.end(), [id](const PooledConnection& x) { return x.id == id; });
  if (c == list.end()) return OwnCheck::Gone;
  Internals::sweep_connection(*this, *c, clock_->now_ms(), stream::network_epoch(), after);
  if (c->sender || c->active() != 0) return OwnCheck::Keep;
  list.erase(c);
  return OwnCheck::Dropped;
}

void H2Pool::forget_connection(const PoolKey& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::erase_if(it->second.connections, [id](const PooledConnection& c) { return c.id == id; });
}

h2::InnerFacts pooled_stream_facts(PoolCheckout& call) {
  h2::InnerFacts facts;
  facts.handle = call.probe;
  facts.keep_alive = std::make_shared<ActiveStream>(std::move(call.active));
  return facts;
}

asio::awaitable<IoResult<PoolCheckout>> h2_pool_checkout(std::shared_ptr<H2Pool> pool, PoolKey key,
                                                         BuildRequest build_request, ConnectionDial dial) {
  using Internals = H2Pool::Internals;
  using Kind = Internals::Acquired::Kind;
  const auto executor = co_await asio::this_coro::executor;
  bool retry_after_dial = false;
  std::uint64_t failures_seen = 0;
  int dials_waited = 0;
  std::optional<std::uint64_t> taken_at_last_wait;
  std::vector<std::uint64_t> own_dials;
  bool refused_once = false;
  for (;;) {
    Internals::Acquired got;
    {
      AfterUnlock after;
      std::lock_guard lock(pool->mutex_);
      auto& entry = pool->entries_[key];
      got = Internals::acquire_stream(*pool, key, entry, retry_after_dial, failures_seen, dial, executor, after);
    }
    if (got.kind == Kind::Fail) co_return std::unexpected(std::move(*got.error));
    if (got.kind == Kind::Wait) {
      if (got.started_here) own_dials.push_back(got.dial_id);
      // Dials that end without a stream for anybody count towards the
      // limit; a stream taken by anyone in between starts it again.
      if (taken_at_last_wait && *taken_at_last_wait == got.streams_taken) {
        if (dials_waited == kMaxDialsWaited) {
          co_return std::unexpected(
              IoError(IoErrorKind::ConnectionAborted,
                      fmt::format("{}: no usable connection after {} dials", pool->label(), kMaxDialsWaited)));
        }
      } else {
        dials_waited = 0;
      }
      taken_at_last_wait = got.streams_taken;
      failures_seen = got.failures;
      auto broadcast = got.broadcast;
      auto waiting = stream::wait_until(pool->mutex_, broadcast->waiters, [broadcast] { return broadcast->done; });
      co_await std::move(waiting);
      ++dials_waited;
      retry_after_dial = true;
      continue;
    }

    ActiveStream active(got.taken.liveness);
    auto head = build_request ? build_request() : h2::RequestHead{};
    auto opening = got.taken.sender->open_stream(std::move(head));
    auto opened = co_await std::move(opening);
    if (!opened) {
      const h2::H2Error& e = opened.error();
      const std::string reason = e.is_goaway() ? fmt::format("GOAWAY {}", e.code)
                                               : fmt::format("stream refused: {}", h2_error_text(e));
      pool->retire_connection(key, got.taken.id, reason);
      if (!refused_once) {
        refused_once = true;
        retry_after_dial = false;
        continue;
      }
      co_return std::unexpected(h2_io_error(e));
    }
    const bool dialled_here = std::find(own_dials.begin(), own_dials.end(), got.taken.dial_id) != own_dials.end();
    PoolCheckout out;
    out.stream = std::move(*opened);
    out.liveness = got.taken.liveness;
    if (!dialled_here) out.probe = std::make_shared<ProbeHandle>(got.taken.liveness);
    out.active = std::move(active);
    out.connection_id = got.taken.id;
    co_return out;
  }
}

}  // namespace vexo::engine::proxy::transport::h2_pool
