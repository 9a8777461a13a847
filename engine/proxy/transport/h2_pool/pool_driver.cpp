#include "engine/proxy/transport/h2_pool/pool_driver.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"

namespace vexo::engine::proxy::transport::h2_pool {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::h2_pool");

// A GOAWAY's debug data comes from the peer: bounded, without control bytes.
constexpr std::size_t kMaxReasonBytes = 256;

std::string peer_text(std::string_view text) {
  return encoding::escape_control_bytes(text.substr(0, std::min(text.size(), kMaxReasonBytes)));
}

void min_into(std::optional<std::uint64_t>& at, std::uint64_t candidate) {
  if (!at || candidate < *at) at = candidate;
}

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  explicit Driver(DriverStart start) : s_(std::move(start)) {}

  asio::awaitable<void> run();
  // Whatever the task's end: the connection counts as closed, its probes
  // get their answer, and it leaves its entry and the pool's count.
  void finish();

 private:
  struct Ping {
    bool sent = false;
    std::uint64_t at = 0;
    std::uint64_t last_receive = 0;
  };
  struct Watch {
    bool armed = false;
    std::uint64_t start = 0;
    std::uint64_t last_receive = 0;
  };

  std::uint64_t now() const { return s_.liveness->now(); }
  std::uint64_t last_receive() const { return s_.liveness->last_receive.load(std::memory_order_acquire); }
  std::uint64_t active() const { return s_.liveness->active.load(std::memory_order_acquire); }
  const char* carry_on_text() const { return retired_by_silence_ ? "its streams carry on" : "it takes streams again"; }

  void log_end(const h2::ConnectionEnd& end) const;
  void handle_pongs(std::uint64_t now);
  void handle_received_after_silence_ping();
  void silence_after_send(std::uint64_t now);
  void silence_watch(std::uint64_t now);
  void unanswered_silence_ping(std::uint64_t now);
  void keepalive(std::uint64_t now);
  void serve_probes(std::uint64_t now);
  std::optional<std::uint64_t> next_deadline() const;

  bool silence_ping_may_go_out(std::uint64_t now) const;
  bool send_ping(std::uint64_t now);
  // The PING in flight becomes the one the silence rules wait on.
  void make_silence_ping();
  void retire(std::string_view reason);
  void close_now();

  DriverStart s_;
  std::optional<h2::ConnectionEnd> end_;
  bool closing_ = false;

  Ping in_flight_;  // any PING: keepalive, probe or silence
  bool silence_ping_ = false;
  std::optional<std::uint64_t> last_silence_ping_;
  std::optional<std::uint64_t> last_probe_ping_;
  std::optional<std::uint64_t> answered_probe_receive_;
  ProbeSlotPtr waiting_probe_;
  Watch watch_;
  std::uint64_t handled_send_ = 0;
  std::optional<std::uint64_t> last_keepalive_;
  bool retired_by_silence_ = false;
};

void Driver::log_end(const h2::ConnectionEnd& end) const {
  switch (end.kind) {
    case h2::ConnectionEnd::Kind::Clean:
      kLog.info("{}: connection #{} closed", s_.label, s_.id);
      break;
    case h2::ConnectionEnd::Kind::GoAway:
      kLog.info("{}: connection #{} closed by GOAWAY {}: {}", s_.label, s_.id, end.code, peer_text(end.reason));
      break;
    case h2::ConnectionEnd::Kind::Error:
      kLog.info("{}: connection #{} closed: {}", s_.label, s_.id, peer_text(end.reason));
      break;
  }
}

bool Driver::send_ping(std::uint64_t now) {
  if (!s_.connection->send_ping()) return false;
  in_flight_ = Ping{true, now, last_receive()};
  s_.liveness->note_ping_sent(now);
  return true;
}

void Driver::make_silence_ping() { silence_ping_ = true; }

bool Driver::silence_ping_may_go_out(std::uint64_t now) const {
  if (in_flight_.sent) return false;
  const auto interval = static_cast<std::uint64_t>(s_.config.probe_interval.count());
  return interval == 0 || !last_silence_ping_ || ms_since(now, *last_silence_ping_) >= interval;
}

void Driver::retire(std::string_view reason) {
  if (auto pool = s_.pool.lock()) pool->retire_connection(s_.key, s_.id, reason);
}

void Driver::close_now() {
  closing_ = true;
  s_.connection->close();
}

void Driver::handle_pongs(std::uint64_t now) {
  if (s_.liveness->pongs.exchange(0, std::memory_order_acq_rel) == 0 || !in_flight_.sent) return;
  const Ping answered = in_flight_;
  const bool was_silence = silence_ping_;
  in_flight_ = Ping{};
  silence_ping_ = false;
  answered_probe_receive_ = answered.last_receive;
  if (waiting_probe_) std::exchange(waiting_probe_, nullptr)->answer(now);
  if (was_silence) {
    s_.liveness->suspended.store(false, std::memory_order_release);
    kLog.info("{}: connection #{} answered the PING in {} ms; {}", s_.label, s_.id, ms_since(now, answered.at),
              carry_on_text());
  }
}

void Driver::handle_received_after_silence_ping() {
  if (!silence_ping_ || last_receive() <= in_flight_.last_receive) return;
  silence_ping_ = false;
  s_.liveness->suspended.store(false, std::memory_order_release);
  kLog.info("{}: connection #{} received again; {}", s_.label, s_.id, carry_on_text());
}

void Driver::silence_after_send(std::uint64_t now) {
  const std::uint64_t first = s_.liveness->first_unanswered_send.load(std::memory_order_acquire);
  if (first == 0 || first == handled_send_ || silence_ping_) return;
  const std::uint64_t sent_at = first - 1;
  const std::uint64_t received = last_receive();
  if (received > sent_at || now < sent_at + kSilenceAfterSendMs) return;
  handled_send_ = first;
  const std::uint64_t silence = ms_since(now, received);
  if (in_flight_.sent) {
    make_silence_ping();
    s_.liveness->suspended.store(true, std::memory_order_release);
    kLog.info(
        "{}: connection #{} has not answered a keepalive PING for {} ms; no new streams until it does ({} active)",
        s_.label, s_.id, silence, active());
    return;
  }
  if (silence_ping_may_go_out(now) && send_ping(now)) {
    make_silence_ping();
    last_silence_ping_ = now;
    s_.liveness->suspended.store(true, std::memory_order_release);
    kLog.info(
        "{}: connection #{} received nothing for {} ms after sending; no new streams until it answers a PING "
        "({} active)",
        s_.label, s_.id, silence, active());
    return;
  }
  if (!watch_.armed) watch_ = Watch{true, now, received};
  retired_by_silence_ = true;
  const std::string last_probe = last_silence_ping_ ? fmt::format(" (the last probe went out {} s ago)",
                                                                  ms_since(now, *last_silence_ping_) / 1000)
                                                    : std::string();
  retire(
      fmt::format("received nothing for {} ms after sending, and no PING may go out yet{}; it gets one, or is "
                  "closed, if the silence lasts {} s more",
                  silence, last_probe, kSilenceWatchMs / 1000));
}

void Driver::silence_watch(std::uint64_t now) {
  if (!watch_.armed) return;
  const std::uint64_t received = last_receive();
  if (received != watch_.last_receive) {
    watch_.armed = false;
    kLog.debug("{}: connection #{} received again after a silence", s_.label, s_.id);
    return;
  }
  if (now < watch_.start + kSilenceWatchMs) return;
  watch_.armed = false;
  if (silence_ping_) return;  // its own deadline decides
  const std::uint64_t silence = ms_since(now, received);
  if (silence_ping_may_go_out(now) && send_ping(now)) last_silence_ping_ = now;
  if (in_flight_.sent) {
    make_silence_ping();
    kLog.info("{}: connection #{} received nothing for {} ms after sending; closing it unless it answers a PING",
              s_.label, s_.id, silence);
    return;
  }
  kLog.info(
      "{}: connection #{} received nothing for {} ms after sending, and no PING may go out yet; closing it ({} "
      "active streams fail)",
      s_.label, s_.id, silence, active());
  close_now();
}

void Driver::unanswered_silence_ping(std::uint64_t now) {
  if (!silence_ping_ || now < in_flight_.at + kPingAnswerMs) return;
  kLog.info(
      "{}: connection #{} did not answer a PING and received nothing for {} ms; closing it ({} active streams "
      "fail)",
      s_.label, s_.id, ms_since(now, last_receive()), active());
  silence_ping_ = false;
  close_now();
}

void Driver::keepalive(std::uint64_t now) {
  // A keepalive or probe PING whose PONG never came while other frames did
  // is taken as lost, so that PINGs can go out again.
  if (in_flight_.sent && !silence_ping_ && now >= in_flight_.at + kPingAnswerMs) {
    in_flight_ = Ping{};
    if (waiting_probe_) std::exchange(waiting_probe_, nullptr)->answer(std::nullopt);
  }
  if (!s_.config.keepalive || in_flight_.sent) return;
  const auto period = static_cast<std::uint64_t>(s_.config.keepalive->count());
  if (now < std::max(last_receive(), last_keepalive_.value_or(0)) + period) return;
  last_keepalive_ = now;
  send_ping(now);
}

void Driver::serve_probes(std::uint64_t now) {
  bool first = true;
  for (auto& request : s_.liveness->take_probes()) {
    if (waiting_probe_ || !first) {
      request->answer(std::nullopt);
      continue;
    }
    first = false;
    if (in_flight_.sent) {
      waiting_probe_ = std::move(request);
      continue;
    }
    const auto interval = static_cast<std::uint64_t>(s_.config.request_probe_interval.count());
    const bool due = !last_probe_ping_ || ms_since(now, *last_probe_ping_) >= interval;
    const bool heard = !answered_probe_receive_ || last_receive() > *answered_probe_receive_;
    if (due && heard && send_ping(now)) {
      last_probe_ping_ = now;
      waiting_probe_ = std::move(request);
    } else {
      request->answer(std::nullopt);
    }
  }
}

std::optional<std::uint64_t> Driver::next_deadline() const {
  std::optional<std::uint64_t> at;
  if (closing_) return at;
  if (silence_ping_) {
    min_into(at, in_flight_.at + kPingAnswerMs);
  } else {
    const std::uint64_t first = s_.liveness->first_unanswered_send.load(std::memory_order_acquire);
    if (first != 0 && first != handled_send_) min_into(at, first - 1 + kSilenceAfterSendMs);
    if (in_flight_.sent) min_into(at, in_flight_.at + kPingAnswerMs);
  }
  if (watch_.armed) min_into(at, watch_.start + kSilenceWatchMs);
  if (s_.config.keepalive && !in_flight_.sent) {
    min_into(at, std::max(last_receive(), last_keepalive_.value_or(0)) +
                     static_cast<std::uint64_t>(s_.config.keepalive->count()));
  }
  return at;
}

asio::awaitable<void> Driver::run() {
  auto self = shared_from_this();
  asio::co_spawn(
      s_.alarm->executor(),
      [self]() -> asio::awaitable<void> {
        h2::ConnectionEnd end;
        try {
          auto running = self->s_.connection->run();
          end = co_await std::move(running);
        } catch (const std::exception& e) {
          end.kind = h2::ConnectionEnd::Kind::Error;
          end.reason = e.what();
        }
        self->end_ = std::move(end);
        self->s_.alarm->wake();
      },
      asio::detached);

  bool dropped = false;
  for (;;) {
    if (end_) {
      if (!dropped) log_end(*end_);
      co_return;
    }
    const std::uint64_t at = now();
    const std::uint64_t received = last_receive();
    if (!closing_) {
      handle_pongs(at);
      handle_received_after_silence_ping();
      silence_after_send(at);
      if (!closing_) silence_watch(at);
      if (!closing_) unanswered_silence_ping(at);
      if (!closing_) keepalive(at);
      if (!closing_) serve_probes(at);
    }
    if (!closing_ && s_.pool.expired() && active() == 0) {
      // Its pool (its outbound) is gone: no stream will ever come again.
      kLog.debug("{}: connection #{} idle and retired, dropping it", s_.label, s_.id);
      dropped = true;
      close_now();
    }
    if (!closing_) {
      if (auto pool = s_.pool.lock()) {
        switch (pool->own_check(s_.key, s_.id)) {
          case H2Pool::OwnCheck::Keep:
            break;
          case H2Pool::OwnCheck::Dropped:
            kLog.debug("{}: connection #{} idle and retired, dropping it", s_.label, s_.id);
            dropped = true;
            close_now();
            break;
          case H2Pool::OwnCheck::Gone:
            // Taken out of the pool (closed as idle): the connection goes.
            close_now();
            break;
        }
      }
    }
    const bool awaiting = silence_ping_ || watch_.armed || in_flight_.sent;
    s_.liveness->awaiting_reply.store(awaiting, std::memory_order_release);
    // A receive between the checks and the flag woke nobody: look again.
    if (awaiting && last_receive() != received) continue;
    const std::uint64_t until = next_deadline().value_or(kNoDeadline);
    co_await s_.alarm->wait(until);
  }
}

void Driver::finish() {
  // A driver that failed leaves no connection running undriven.
  if (!end_) s_.connection->close();
  s_.liveness->closed.store(true, std::memory_order_release);
  s_.liveness->awaiting_reply.store(false, std::memory_order_release);
  if (waiting_probe_) std::exchange(waiting_probe_, nullptr)->answer(std::nullopt);
  s_.liveness->close_probes();
  if (auto pool = s_.pool.lock()) pool->forget_connection(s_.key, s_.id);
  s_.live->fetch_sub(1, std::memory_order_acq_rel);
}

// Held by the driver's task: runs however the task ends (returned, threw,
// or its frame destroyed with a stopped runtime).
class DriverExitGuard {
 public:
  explicit DriverExitGuard(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  DriverExitGuard(const DriverExitGuard&) = delete;
  DriverExitGuard& operator=(const DriverExitGuard&) = delete;
  ~DriverExitGuard() { driver_->finish(); }

 private:
  std::shared_ptr<Driver> driver_;
};

asio::awaitable<void> driver_task(std::shared_ptr<Driver> driver) {
  DriverExitGuard guard(driver);
  auto running = driver->run();
  co_await std::move(running);
}

}  // namespace

void watch_pool_driver(const std::string& label, std::uint64_t id, std::exception_ptr failure) {
  if (failure) kLog.warn("{}: connection #{} lost its driver to a panic", label, id);
}

void spawn_driver(DriverStart start) {
  auto executor = start.alarm->executor();
  std::string label = start.label;
  const std::uint64_t id = start.id;
  auto driver = std::make_shared<Driver>(std::move(start));
  asio::co_spawn(executor, driver_task(std::move(driver)),
                 [label = std::move(label), id](std::exception_ptr failure) { watch_pool_driver(label, id, failure); });
}

}  // namespace vexo::engine::proxy::transport::h2_pool
