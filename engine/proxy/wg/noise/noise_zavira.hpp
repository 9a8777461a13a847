#pragma once
// NoiseZavira: the WireGuard protocol state of one peer (the Noise IKpsk2
// handshake, sessions and data messages, timers, cookies and the rate
// limiter), with AmneziaWG's options for timers, padding and cookies. It
// does no I/O and never waits: callers hand it datagrams, IP packets and a
// destination buffer and act on the ZaviraResult. It always reads and
// writes the standard message types 1 to 4; AmneziaWG's packet transforms
// happen outside it. Not thread-safe: one mutex of the caller guards it.
//
// Clocks and randomness come from a NoiseEnvironment, so that tests can
// drive time by hand; `next_timer_due()` tells when `update_timers` has
// work next.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/environment.hpp"
#include "engine/proxy/wg/noise/rate_limiter.hpp"
#include "engine/proxy/wg/noise/session.hpp"
#include "engine/proxy/wg/noise/timer_range.hpp"
#include "engine/proxy/wg/noise/zavira_result.hpp"

namespace vexo::engine::proxy::wg::noise {

using std::chrono::nanoseconds;

// AmneziaWG's options that reach the core (built from "amnezia-wg-option").
struct NoiseZaviraOptions {
  std::uint64_t mtu = 1420;
  std::optional<TimerRange> content_padding;
  std::uint32_t s4 = 0;
  bool random_trailers = false;
  std::optional<TimerRange> rekey_after_time;
  std::optional<TimerRange> rekey_timeout;
  std::optional<TimerRange> reject_after_time;
  std::optional<TimerRange> keepalive_timeout;
  std::optional<TimerRange> max_handshake_attempts;
  bool disable_cookies = false;

  bool operator==(const NoiseZaviraOptions&) const = default;
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kMinDataSize = 32;
inline constexpr std::size_t kMaxQueuedPackets = 256;
inline constexpr std::size_t kSessionSlots = 8;

class NoiseZavira {
 public:
  // `index_base` is a 24-bit value; local indices are (base << 8) plus a
  // low byte that wraps.
  NoiseZavira(const Key& own_private_key, const Key& peer_public_key, std::optional<Key> preshared_key,
              std::optional<TimerRange> persistent_keepalive, std::uint32_t index_base,
              std::optional<NoiseZaviraOptions> options, NoiseEnvironment environment = NoiseEnvironment::system());
  NoiseZavira(const NoiseZavira&) = delete;
  NoiseZavira& operator=(const NoiseZavira&) = delete;
  ~NoiseZavira();

  const Key& public_key() const { return own_public_; }
  const std::optional<NoiseZaviraOptions>& options() const { return options_; }

  // Builds a handshake initiation (148 bytes) unless one is in progress and
  // `force` is false (then Done).
  ZaviraResult format_handshake_initiation(std::span<std::uint8_t> dst, bool force);
  // Encrypts one IP packet (empty: a keepalive) into a data message; queues
  // it and starts a handshake when there is no session. The packet may sit
  // at offset 16 of `dst` already; `dst` needs packet + padding + 32 bytes.
  ZaviraResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);
  // Handles one datagram from the peer's endpoint (`source`: its address,
  // for cookies). An empty datagram sends the next queued packet: after a
  // SendToPeer the caller repeats the empty call until Done. The datagram
  // may lie in `dst` itself (decrypting in the receive buffer).
  ZaviraResult decapsulate(const std::optional<PeerAddress>& source, std::span<const std::uint8_t> datagram,
                           std::span<std::uint8_t> dst);
  // The timer rules; called about every 100 ms by the outbound.
  ZaviraResult update_timers(std::span<std::uint8_t> dst);
  // The monotonic time (of the environment's clock) at or after which
  // `update_timers` may do something other than return Done. Never later
  // than the real next event; callers may call earlier. Sending and
  // receiving move it: ask again after any other call.
  nanoseconds next_timer_due() const;

  // For the outbound's health and the tests.
  bool has_current_session() const;
  std::size_t queued_packets() const { return queue_.size(); }
  std::uint32_t handshake_attempts() const { return handshake_attempts_; }
  std::uint32_t max_handshake_attempts() const { return max_handshake_attempts_; }
  bool is_expired() const;
  bool cookie_held() const { return cookie_.has_value(); }

 private:
  struct InitiationSent {
    std::uint32_t local_index = 0;
    Key hash{};
    SecretKey chaining_key;
    SecretKey ephemeral_secret;
    nanoseconds built_at{};  // monotonic, since creation
  };
  struct HandshakeState {
    enum class Kind : std::uint8_t { NoHandshake, InitiationSent, InitiationReceived, Expired };
    Kind kind = Kind::NoHandshake;
    InitiationSent sent;  // Kind::InitiationSent only
  };
  // A parsed and MAC-checked message of the peer.
  struct Message;
  // Classifies a datagram and checks the MACs of handshake messages: the
  // message, or a result to return at once (an error or a cookie reply).
  std::optional<ZaviraResult> parse_incoming_packet(const std::optional<PeerAddress>& source,
                                                    std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst,
                                                    Message& out);

  ZaviraResult handle_initiation(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  ZaviraResult handle_response(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  ZaviraResult handle_cookie_reply(std::span<const std::uint8_t> msg);
  ZaviraResult handle_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst);
  ZaviraResult send_queued_packet(std::span<std::uint8_t> dst);
  std::uint32_t next_local_index();
  void append_macs(std::span<std::uint8_t> message);
  std::size_t padding_length(std::size_t payload);
  NoiseSession* current_session() const;
  void set_current_session(std::uint32_t index);
  std::array<std::uint8_t, 12> timestamp_now() const;

  // Timers.
  enum class TimerSlot : std::uint8_t {
    CurrentTime,
    SessionEstablished,
    LastPacketReceived,
    LastPacketSent,
    LastDataReceived,
    LastDataSent,
    CookieReceived,
    PersistentKeepalive,
    Count,
  };
  nanoseconds since_creation() const;
  nanoseconds& timer(TimerSlot slot) { return timers_[static_cast<std::size_t>(slot)]; }
  nanoseconds timer(TimerSlot slot) const { return timers_[static_cast<std::size_t>(slot)]; }
  void timer_tick(TimerSlot slot);
  void note_session_established(bool initiator, std::size_t slot);
  void reset_timers();
  void clear_all();
  void expire_handshake();
  using OptionRange = std::optional<TimerRange> NoiseZaviraOptions::*;
  const std::optional<TimerRange>& option(OptionRange field) const;
  std::uint32_t lower(OptionRange field, std::uint32_t fallback) const;
  std::uint32_t upper(OptionRange field, std::uint32_t fallback) const;
  std::uint32_t draw(const std::optional<TimerRange>& option, std::uint32_t fallback);
  std::uint32_t random_below(std::uint64_t n);
  std::uint32_t random_in_range(std::uint32_t lo, std::uint32_t hi);
  nanoseconds random_jitter();

  NoiseEnvironment env_;
  std::optional<NoiseZaviraOptions> options_;

  // Identity.
  SecretKey own_private_;
  Key own_public_{};
  Key peer_public_{};
  SecretKey preshared_;
  SecretKey static_static_;
  bool static_static_valid_ = false;  // false for a low-order peer key
  Key initial_chaining_key_{};
  Key initiator_hash_{};  // initial hash mixed with the peer's static key
  Key responder_hash_{};  // initial hash mixed with our own static key
  Key mac1_key_{};        // HASH("mac1----" || peer public key)
  Key cookie_key_{};      // HASH("cookie--" || peer public key): opens cookie replies

  // Handshake.
  HandshakeState current_;
  HandshakeState previous_;
  std::uint32_t next_index_ = 0;
  std::array<std::uint8_t, 12> greatest_timestamp_{};
  std::optional<Tag> cookie_;
  std::optional<std::pair<Tag, std::uint32_t>> last_mac1_;  // MAC1 sent, index of its message
  nanoseconds wall_at_creation_{};
  nanoseconds monotonic_at_creation_{};

  // Sessions.
  std::array<std::unique_ptr<NoiseSession>, kSessionSlots> sessions_;
  std::uint32_t current_index_ = 0;
  std::deque<std::vector<std::uint8_t>> queue_;

  // Timers.
  std::array<nanoseconds, static_cast<std::size_t>(TimerSlot::Count)> timers_{};
  std::array<nanoseconds, kSessionSlots> session_timers_{};
  bool want_keepalive_ = false;
  bool want_handshake_ = false;
  nanoseconds keepalive_threshold_{};
  nanoseconds keepalive_rekey_threshold_{};
  nanoseconds retry_deadline_{};
  std::uint32_t handshake_attempts_ = 0;
  std::uint32_t max_handshake_attempts_ = 18;
  bool initiator_ = false;
  std::optional<TimerRange> persistent_range_;
  std::uint32_t persistent_interval_ = 0;  // whole seconds, at least 1
  // Random bytes for the draws of random_below, 4 a draw.
  std::array<std::uint8_t, 256> draw_pool_{};
  std::size_t draw_pool_used_ = 256;

  std::shared_ptr<RateLimiter> rate_limiter_;
};

}  // namespace vexo::engine::proxy::wg::noise
