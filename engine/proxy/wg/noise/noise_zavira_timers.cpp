// The time-driven side of NoiseZavira: handshake retries, rekeying,
// keepalives, expiry, and the random draws behind their thresholds.
#include <algorithm>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kCookieLifetime{120};

// Defaults of the timer options.
constexpr std::uint32_t kRekeyAfter = 120;
constexpr std::uint32_t kRekeyTimeout = 5;
constexpr std::uint32_t kRejectAfter = 180;
constexpr std::uint32_t kKeepaliveTimeout = 10;

// The receiving side rekeys a little before the sender's keys run out.
std::uint32_t receive_rekey_after(std::uint32_t reject, std::uint32_t keepalive_lo, std::uint32_t rekey_lo) {
  // Each subtraction stops at 0 so that the unsigned value cannot wrap. The defaults give 180 - 10
  // - 5 = 165; a reject time of 12 gives 2 and then 0.
  for (std::uint32_t cut : {keepalive_lo, rekey_lo}) reject = reject > cut ? reject - cut : 0;
  return reject;
}

}  // namespace

const std::optional<TimerRange>& NoiseZavira::option(OptionRange field) const {
  // The function returns a reference, so the empty value needs static storage. Callers cannot tell
  // absent options from an unset field; both lead to the fallback.
  static const std::optional<TimerRange> kNone;
  return options_ ? (*options_).*field : kNone;
}

std::uint32_t NoiseZavira::lower(OptionRange field, std::uint32_t fallback) const {
  const auto& range = option(field);
  return range ? range->lo : fallback;
}

std::uint32_t NoiseZavira::upper(OptionRange field, std::uint32_t fallback) const {
  const auto& range = option(field);
  return range ? range->hi : fallback;
}

std::uint32_t NoiseZavira::draw(const std::optional<TimerRange>& range, std::uint32_t fallback) {
  return range ? random_in_range(range->lo, range->hi) : fallback;
}

std::uint32_t NoiseZavira::random_below(std::uint64_t n) {
  // A call of the system's generator costs about what sealing a packet does,
  // and a send after a receive draws a jitter: the draws (none of them a
  // secret) come from a pool filled 64 at a time.
  if (draw_pool_used_ + 4 > draw_pool_.size()) {
    // `draw_pool_used_` starts at the pool's size, so the first draw fills the pool.
    env_.random(draw_pool_);
    draw_pool_used_ = 0;
  }
  const std::uint64_t bits = encoding::load_le<std::uint32_t>(draw_pool_.data() + draw_pool_used_);
  draw_pool_used_ += 4;
  // Scales 32 random bits to 0..n-1 without a division: for n = 334, bits of 0x80000000 give 167.
  // The product fits 64 bits for n up to 2^32.
  return static_cast<std::uint32_t>((bits * n) >> 32);
}

std::uint32_t NoiseZavira::random_in_range(std::uint32_t lo, std::uint32_t hi) {
  // Both ends are included, so 10 to 20 has 11 values. The count is taken in 64 bits because 0 to
  // 0xffffffff has 2^32 values, which would wrap to 0 in 32 bits. Needs lo <= hi.
  return lo + random_below(std::uint64_t{hi} - lo + 1);
}

nanoseconds NoiseZavira::random_jitter() { return milliseconds(random_below(334)); }

nanoseconds NoiseZavira::since_creation() const { return env_.monotonic() - monotonic_at_creation_; }

// Stamps the slot with the stored CurrentTime and not with a fresh clock reading, so events
// between two updates can carry equal times. The strict comparisons in `update_timers` treat equal
// times as not later.
void NoiseZavira::timer_tick(TimerSlot slot) {
  timer(slot) = timer(TimerSlot::CurrentTime);
  if (slot == TimerSlot::LastPacketReceived) {
    // The threshold is drawn when the first packet arrives after a send; further packets neither
    // redraw nor postpone it. Receiving also shows that the peer is alive, which cancels the wish
    // for a new handshake.
    if (!want_keepalive_)
      keepalive_threshold_ = seconds(draw(option(&NoiseZaviraOptions::keepalive_timeout), kKeepaliveTimeout));
    want_keepalive_ = true;
    want_handshake_ = false;
  } else if (slot == TimerSlot::LastPacketSent) {
    // The mirror case: the first send after a receive fixes how long silence is tolerated, by
    // default 10 + 5 seconds plus up to 333 ms. Any sent packet also does the work of a keepalive.
    if (!want_handshake_)
      keepalive_rekey_threshold_ = seconds(upper(&NoiseZaviraOptions::keepalive_timeout, kKeepaliveTimeout)) +
                                   seconds(draw(option(&NoiseZaviraOptions::rekey_timeout), kRekeyTimeout)) +
                                   random_jitter();
    want_handshake_ = true;
    want_keepalive_ = false;
  }
}

// Restarts the age of the session and of its slot, and gives the next round of retries a clean
// count with a newly drawn limit. `initiator` decides whether this side rekeys by age in
// `update_timers`.
void NoiseZavira::note_session_established(bool initiator, std::size_t slot) {
  timer(TimerSlot::SessionEstablished) = timer(TimerSlot::CurrentTime);
  session_timers_[slot] = timer(TimerSlot::CurrentTime);
  initiator_ = initiator;
  handshake_attempts_ = 0;
  max_handshake_attempts_ = draw(option(&NoiseZaviraOptions::max_handshake_attempts), 18);
}

void NoiseZavira::reset_timers() {
  // This includes CurrentTime and SessionEstablished, so the wait for the connection's expiry
  // starts over. The slots' own times in `session_timers_` are not touched.
  timers_.fill(since_creation());
  want_keepalive_ = false;
  want_handshake_ = false;
}

void NoiseZavira::clear_all() {
  for (auto& session : sessions_) session.reset();
  queue_.clear();
  reset_timers();
}

// Both states are replaced, so the data of outstanding initiations is dropped and a late response
// has nothing to match.
void NoiseZavira::expire_handshake() {
  current_ = HandshakeState{HandshakeState::Kind::Expired, {}};
  previous_ = HandshakeState{HandshakeState::Kind::Expired, {}};
}

// Returns at most one result a call, so the order of the rules is their priority: dropping old
// sessions, expiry, handshake retry, rekeying, keepalive. A rule passed over by an early return is
// looked at again on a later call.
ZaviraResult NoiseZavira::update_timers(std::span<std::uint8_t> dst) {
  rate_limiter_->reset_count();
  const nanoseconds now = since_creation();
  timer(TimerSlot::CurrentTime) = now;

  const nanoseconds session_lifetime = seconds(upper(&NoiseZaviraOptions::reject_after_time, kRejectAfter));
  for (std::size_t slot = 0; slot < kSessionSlots; ++slot) {
    // A session exactly as old as the lifetime is kept, which is why `next_timer_due` adds one
    // nanosecond.
    if (now - session_timers_[slot] <= session_lifetime) continue;
    if (sessions_[slot]) {
      kLog.debug("SESSION_EXPIRED(KEYCHAIN_EXPIRE_TIME)", {{"session", sessions_[slot]->local_index()}});
      sessions_[slot].reset();
    }
    session_timers_[slot] = now;
  }

  if (is_expired()) return ZaviraResult::failed(NoiseError::ConnectionExpired);

  if (cookie_ && now - timer(TimerSlot::CookieReceived) >= kCookieLifetime) {
    wipe(cookie_->data(), cookie_->size());
    cookie_.reset();
  }

  // Counted from the last established session or timer reset: by default 3 * 180 = 540 seconds.
  if (now - timer(TimerSlot::SessionEstablished) >= 3 * session_lifetime) {
    kLog.error("CONNECTION_EXPIRED(KEYCHAIN_EXPIRE_TIME * 3)");
    expire_handshake();
    clear_all();
    return ZaviraResult::failed(NoiseError::ConnectionExpired);
  }

  // While an initiation is outstanding, the rules below are not reached: this branch waits,
  // retries or gives up.
  if (current_.kind == HandshakeState::Kind::InitiationSent) {
    if (since_creation() - current_.sent.built_at < retry_deadline_) return ZaviraResult::done();
    // Checked before the increment, so a limit of 18 lets counts 0 to 18 through, which is 19
    // retries; the next timeout expires the connection.
    if (handshake_attempts_ > max_handshake_attempts_) {
      kLog.error("CONNECTION_EXPIRED(MAX_HANDSHAKE_ATTEMPTS)");
      expire_handshake();
      clear_all();
      return ZaviraResult::failed(NoiseError::ConnectionExpired);
    }
    ++handshake_attempts_;
    kLog.warn("HANDSHAKE(REKEY_TIMEOUT)");
    return format_handshake_initiation(dst, true);
  }

  bool handshake = false;
  if (initiator_) {
    const nanoseconds established = timer(TimerSlot::SessionEstablished);
    // Age alone does not rekey; data must have been sent since the session began. A configured
    // range is drawn anew at every check, so the rekey comes at a varying moment within it.
    if (established < timer(TimerSlot::LastDataSent) &&
        now - established >= seconds(draw(option(&NoiseZaviraOptions::rekey_after_time), kRekeyAfter))) {
      kLog.debug("HANDSHAKE(KEY_REFRESH_TIMEOUT_SENDING (on send))");
      handshake = true;
    }
    if (established < timer(TimerSlot::LastDataReceived)) {
      std::uint32_t limit = receive_rekey_after(draw(option(&NoiseZaviraOptions::reject_after_time), kRejectAfter),
                                                lower(&NoiseZaviraOptions::keepalive_timeout, kKeepaliveTimeout),
                                                lower(&NoiseZaviraOptions::rekey_timeout, kRekeyTimeout));
      if (now - established >= seconds(limit)) {
        kLog.warn("HANDSHAKE(KEY_REFRESH_TIMEOUT_RECEIVING (on receive))");
        handshake = true;
      }
    }
  }
  const nanoseconds received = timer(TimerSlot::LastPacketReceived);
  // Data went out and nothing has come back for the whole threshold. Clearing the flag stops the
  // rule from firing again until another packet is sent. It returns before the age-based rekey
  // because one initiation serves both.
  if (received < timer(TimerSlot::LastDataSent) && now - received >= keepalive_rekey_threshold_ && want_handshake_) {
    want_handshake_ = false;
    kLog.warn("HANDSHAKE(KEEPALIVE + REKEY_TIMEOUT)");
    return format_handshake_initiation(dst, true);
  }
  if (handshake) return format_handshake_initiation(dst, true);

  bool keepalive = false;
  const nanoseconds sent = timer(TimerSlot::LastPacketSent);
  // The reverse of the rule above: data arrived and nothing has been sent since, so the peer needs
  // a sign of life.
  if (sent < timer(TimerSlot::LastDataReceived) && now - sent >= keepalive_threshold_ && want_keepalive_) {
    want_keepalive_ = false;
    kLog.debug("KEEPALIVE(KEEPALIVE_TIMEOUT)");
    keepalive = true;
  }
  if (persistent_range_ && now - timer(TimerSlot::PersistentKeepalive) >= seconds(persistent_interval_)) {
    kLog.debug("KEEPALIVE(PERSISTENT_KEEPALIVE)");
    timer(TimerSlot::PersistentKeepalive) = now;
    // The next interval is drawn for each keepalive. The minimum of 1 stops a range starting at 0
    // from sending on every call.
    persistent_interval_ = std::max<std::uint32_t>(1, draw(persistent_range_, 1));
    keepalive = true;
  }
  // Both keepalive rules set the same flag, so one empty packet goes out even when both are due.
  if (keepalive) return encapsulate({}, dst);
  return ZaviraResult::done();
}

nanoseconds NoiseZavira::next_timer_due() const {
  // Deadlines in time since creation; each is the earliest moment its rule
  // can fire, taking the lower bound of any range drawn at the check.
  const nanoseconds current = timer(TimerSlot::CurrentTime);
  // A moment already past, so the caller runs `update_timers` at once and gets the expiry error.
  if (is_expired()) return monotonic_at_creation_ + current;

  const nanoseconds session_lifetime = seconds(upper(&NoiseZaviraOptions::reject_after_time, kRejectAfter));
  nanoseconds due = timer(TimerSlot::SessionEstablished) + 3 * session_lifetime;
  for (std::size_t slot = 0; slot < kSessionSlots; ++slot)
    if (sessions_[slot]) due = std::min(due, session_timers_[slot] + session_lifetime + nanoseconds(1));
  if (cookie_) due = std::min(due, timer(TimerSlot::CookieReceived) + kCookieLifetime);

  // Follows the early return in `update_timers`: with an initiation outstanding, the rekey and
  // keepalive deadlines would only wake the caller for nothing.
  if (current_.kind == HandshakeState::Kind::InitiationSent) {
    due = std::min(due, current_.sent.built_at + retry_deadline_);
  } else {
    const nanoseconds established = timer(TimerSlot::SessionEstablished);
    if (initiator_ && established < timer(TimerSlot::LastDataSent))
      due = std::min(due, established + seconds(lower(&NoiseZaviraOptions::rekey_after_time, kRekeyAfter)));
    if (initiator_ && established < timer(TimerSlot::LastDataReceived)) {
      std::uint32_t limit = receive_rekey_after(lower(&NoiseZaviraOptions::reject_after_time, kRejectAfter),
                                                lower(&NoiseZaviraOptions::keepalive_timeout, kKeepaliveTimeout),
                                                lower(&NoiseZaviraOptions::rekey_timeout, kRekeyTimeout));
      due = std::min(due, established + seconds(limit));
    }
    const nanoseconds received = timer(TimerSlot::LastPacketReceived);
    // This threshold and the keepalive one were drawn when their flags were set, so these
    // deadlines are exact and need no lower bound.
    if (want_handshake_ && received < timer(TimerSlot::LastDataSent))
      due = std::min(due, received + keepalive_rekey_threshold_);
    const nanoseconds sent = timer(TimerSlot::LastPacketSent);
    if (want_keepalive_ && sent < timer(TimerSlot::LastDataReceived)) due = std::min(due, sent + keepalive_threshold_);
    if (persistent_range_) due = std::min(due, timer(TimerSlot::PersistentKeepalive) + seconds(persistent_interval_));
  }
  // Converted to the environment's clock before the rate limiter's deadline is compared, because
  // that one is already in clock time.
  due = monotonic_at_creation_ + due;
  if (auto reset = rate_limiter_->next_reset_due()) due = std::min(due, *reset);
  return due;
}

}  // namespace vexo::engine::proxy::wg::noise
