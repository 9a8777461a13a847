/*
 * Decides for each query whether it uses the present connection, joins a running connect, starts
 * one or holds off. acquire() reads the state and, for a new attempt, moves it to Connecting under
 * a fresh epoch; the caller connects without the lock and reports to settle(), which leaves the
 * slot Live or HeldBack, and mark_closed() ends a Live one. The caller also has to hand the result
 * to the attempt's finish(), because the slot does not wake the waiters itself.
 */
#include "engine/app/dns/client/connection_slot.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::dns {

namespace {
constexpr log::Logger kLog("vexo_wg_core::dns::client");

// Joins one lambda per state into a single visitor; std::visit does not compile when a state has
// no matching one.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Clang 16 (the fuzz build) deduces no aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

SlotClock::duration next_backoff(std::optional<SlotClock::duration> previous) {
  if (!previous) return kFirstBackoff;
  // 4 s doubled is 8 s, cut to 5 s; 5 s doubled is cut again, so the hold stays there.
  return std::min<SlotClock::duration>(*previous * 2, kMaxBackoff);
}

// ---------------------------------------------------------------- ConnectAttempt

bool ConnectAttempt::complete() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

void ConnectAttempt::finish(ConnectResult result) {
  stream::WaitPoints::Wakeups wake;
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_.emplace(std::move(result));
    // Taken under the lock but run after its release, since a woken waiter locks mutex_ itself in
    // wait().
    wake = waiters_.take();
  }
  wake.run();
}

boost::asio::awaitable<ConnectResult> ConnectAttempt::wait() {
  co_await stream::wait_until(mutex_, waiters_, [this] { return result_.has_value(); });
  std::lock_guard lock(mutex_);
  // A copy, because several queries may read the same result.
  co_return *result_;
}

// ---------------------------------------------------------------- ConnectionSlot

ConnectionSlot::ConnectionSlot(std::string client_id, std::string settings_text, SlotNow now)
    : client_id_(std::move(client_id)), settings_text_(std::move(settings_text)), now_(std::move(now)) {}

// Logs why the old state is left, so the visit has to come before state_ is overwritten.
ConnectionSlot::Start ConnectionSlot::start_attempt() {
  const std::uint64_t epoch = next_epoch_++;
  std::optional<SlotClock::duration> backoff;
  std::visit(Overload{
                 [&](const Idle&) { kLog.info("initializing dns client: {} client={}", settings_text_, client_id_); },
                 [&](const Live& live) {
                   const std::string reason = live.connection->alive() ? "the background task finished"
                                                                       : live.connection->end_reason();
                   kLog.warn(
                       "dns client background task is finished, likely connection closed, restarting a new one: "
                       "client={} epoch={} reason={}",
                       client_id_, epoch, reason);
                 },
                 [&](const Closed& closed) {
                   kLog.warn(
                       "dns client background task is finished, likely connection closed, restarting a new one: "
                       "client={} epoch={} reason={}",
                       client_id_, epoch, closed.reason);
                 },
                 [&](const Connecting& connecting) {
                   // Reached when an attempt was finished without settle(), which left the slot in
                   // Connecting.
                   kLog.debug("dns client connect {} left no result: client={}", connecting.epoch, client_id_);
                 },
                 [&](const HeldBack& held) {
                   kLog.debug("dns client retrying connect: client={} after: {}", client_id_, held.error);
                   // Only a held-back slot passes its back-off on. From any other state it stays
                   // empty, so the first failure after a success is held for 0.5 s again.
                   backoff = held.backoff;
                 },
             },
             state_);
  // A connection replaced while it still runs must not linger.
  if (auto* live = std::get_if<Live>(&state_)) live->connection->close();
  auto attempt = std::make_shared<ConnectAttempt>();
  state_ = Connecting{attempt, epoch};
  return Start{std::move(attempt), epoch, backoff};
}

ConnectionSlot::Step ConnectionSlot::acquire() {
  std::lock_guard lock(mutex_);
  if (auto* live = std::get_if<Live>(&state_)) {
    // The epoch goes with the connection so that the query can later name exactly this one to
    // mark_closed().
    if (live->connection->alive()) return Use{ConnectionHandle{live->connection, live->epoch}};
    return start_attempt();
  }
  if (auto* connecting = std::get_if<Connecting>(&state_)) {
    // Waiting on a complete attempt would only give its old result again, so a new one replaces
    // it.
    if (connecting->attempt->complete()) return start_attempt();
    return Await{connecting->attempt};
  }
  if (auto* held = std::get_if<HeldBack>(&state_)) {
    const auto now = now_();
    if (now < held->retry_at) {
      const auto remaining = held->retry_at - now;
      // With 0.8 s left the query fails at once, with 0.4 s it sleeps; exactly 0.5 s still sleeps.
      if (remaining > kHoldWait) {
        return Fail{"connect held back for " + encoding::duration_text(remaining) + " after: " + held->error};
      }
      // Sleep reserves nothing: the caller asks again afterwards, and the first to do so starts
      // the attempt.
      return Sleep{remaining};
    }
  }
  return start_attempt();  // Idle, Closed, or a hold that has passed
}

// Needs the mutex held. `backoff` is the hold before this attempt, retry_in the one after it.
void ConnectionSlot::record_failure(std::uint64_t epoch, std::optional<SlotClock::duration> backoff,
                                    const std::string& error) {
  const auto retry_in = next_backoff(backoff);
  kLog.warn("dns client connect failed: client={} epoch={} retry_in={} err={}", client_id_, epoch,
            encoding::duration_text(retry_in), error);
  state_ = HeldBack{error, now_() + retry_in, retry_in};
}

ConnectResult ConnectionSlot::settle(std::uint64_t epoch, std::optional<SlotClock::duration> backoff,
                                     std::expected<DnsConnectionPtr, std::string> outcome, SlotClock::duration took) {
  std::lock_guard lock(mutex_);
  auto* connecting = std::get_if<Connecting>(&state_);
  // Being in Connecting is not enough: when attempt 1 has replaced attempt 0, a late report of 0
  // finds the state of 1.
  if (connecting == nullptr || connecting->epoch != epoch) {
    // The slot does not keep a late connection, so it is closed here and not left running.
    if (outcome) (*outcome)->close();
    return std::unexpected("superseded by a newer connect");
  }
  if (!outcome) {
    record_failure(epoch, backoff, outcome.error());
    return std::unexpected(outcome.error());
  }
  kLog.debug("dns client connected: client={} epoch={} took={}", client_id_, epoch, encoding::duration_text(took));
  state_ = Live{*outcome, epoch};
  return ConnectionHandle{*outcome, epoch};
}

void ConnectionSlot::mark_closed(std::uint64_t epoch, std::string reason) {
  std::lock_guard lock(mutex_);
  auto* live = std::get_if<Live>(&state_);
  // Several queries may see the same connection fail. The first closes it; the others find Closed
  // or a newer epoch and must not touch that.
  if (live == nullptr || live->epoch != epoch) return;
  live->connection->close();
  state_ = Closed{std::move(reason)};
}

ConnectionSlot::~ConnectionSlot() { close(); }

void ConnectionSlot::close() {
  std::lock_guard lock(mutex_);
  if (auto* live = std::get_if<Live>(&state_)) live->connection->close();
}

std::string_view ConnectionSlot::state_name() const {
  std::lock_guard lock(mutex_);
  // In the order of the alternatives of State, whose index picks the name; a change there has to
  // be made here too.
  static constexpr std::string_view kNames[] = {"Idle", "Live", "Closed", "Connecting", "HeldBack"};
  return kNames[state_.index()];
}

std::uint64_t ConnectionSlot::epochs_started() const {
  std::lock_guard lock(mutex_);
  // Epochs count from 0, so the next one equals the number started: after epochs 0 and 1 it is 2.
  return next_epoch_;
}

}  // namespace vexo::engine::dns
