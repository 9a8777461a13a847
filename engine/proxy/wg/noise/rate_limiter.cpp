/*
 * Decides with a few hashes whether a handshake message is worth the costly key exchange. Cookies
 * are computed anew from a secret, the time and the sender, so nothing is stored per peer. The
 * count goes down only through `reset_count`, which the owner has to call; `next_reset_due` tells
 * it when. The counters are atomic, while the time of the last reset is guarded by the mutex.
 */
#include "engine/proxy/wg/noise/rate_limiter.hpp"

#include <algorithm>
#include <string_view>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::size_t kCookieReply = 64;
constexpr std::size_t kSecretSize = 16;

}  // namespace

RateLimiter::RateLimiter(const Key& own_public_key, std::uint64_t limit, NoiseEnvironment environment)
    : env_(std::move(environment)), limit_(limit) {
  env_.random(std::span(secret_.bytes).first(kSecretSize));
  env_.random(nonce_key_.bytes);
  mac1_key_ = mac1_key(own_public_key);
  cookie_key_ = cookie_key(own_public_key);
  start_ = env_.monotonic();
  last_reset_ = start_;
}

RateLimiter::~RateLimiter() { wipe(cookie_key_.data(), cookie_key_.size()); }

// The new second starts at the call, not at the end of the old one: after a reset at 2.5 s the
// next is possible at 3.5 s.
void RateLimiter::reset_count() {
  std::lock_guard lock(reset_mutex_);
  nanoseconds now = env_.monotonic();
  if (now - last_reset_ >= seconds(1)) {
    count_.store(0, std::memory_order_relaxed);
    last_reset_ = now;
  }
}

// If the last reset is more than a second old, the instant returned is already past and a reset is
// due at once.
std::optional<nanoseconds> RateLimiter::next_reset_due() const {
  if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(reset_mutex_);
  return last_reset_ + seconds(1);
}

Tag RateLimiter::cookie_for(const PeerAddress& source) const {
  // The cookie proves that the sender receives at this address and port; it
  // changes every 128 seconds.
  std::uint64_t epoch = static_cast<std::uint64_t>(
      std::chrono::duration_cast<seconds>(env_.monotonic() - start_).count() / 128);
  // Epoch, address and port at fixed places; an IPv4 address leaves 12 zeros behind it. The epoch
  // is 0 up to second 127 and 1 from second 128.
  std::array<std::uint8_t, 8 + 16 + 2> input{};
  encoding::store_le(input.data(), epoch);
  std::copy_n(source.ip.begin(), source.v6 ? 16 : 4, input.begin() + 8);
  input[24] = static_cast<std::uint8_t>(source.port >> 8);
  input[25] = static_cast<std::uint8_t>(source.port);
  Tag cookie{};
  blake2s_keyed(std::span(secret_.bytes).first(kSecretSize), {input}, cookie);
  return cookie;
}

ZaviraResult RateLimiter::verify(const std::optional<PeerAddress>& source, std::span<const std::uint8_t> message,
                                 std::span<std::uint8_t> scratch) {
  // The message must hold at least the two MACs, or this subtraction wraps. In a 148-byte
  // initiation the body is 116 bytes, MAC1 starts at 116 and MAC2 at 132.
  const std::size_t body = message.size() - 2 * kTagSize;
  Tag mac{};
  blake2s_keyed(mac1_key_, {message.first(body)}, mac);
  if (!equal_ct(mac, message.subspan(body, kTagSize))) return ZaviraResult::failed(NoiseError::InvalidMac);

  // Counted only after MAC1 holds, so junk does not use up the limit. `fetch_add` gives the old
  // value: with a limit of 10 the values 0 to 9 pass and the 11th message needs a cookie.
  if (count_.fetch_add(1, std::memory_order_relaxed) < limit_) return ZaviraResult::done();
  if (!source) return ZaviraResult::failed(NoiseError::UnderLoad);

  Tag cookie = cookie_for(*source);
  blake2s_keyed(cookie, {message.first(body + kTagSize)}, mac);
  bool mac2_valid = equal_ct(mac, message.subspan(body + kTagSize, kTagSize));
  if (mac2_valid) {
    wipe(cookie.data(), cookie.size());
    return ZaviraResult::done();
  }
  if (scratch.size() < kCookieReply) {
    wipe(cookie.data(), cookie.size());
    return ZaviraResult::failed(NoiseError::DestinationBufferTooSmall);
  }

  // Cookie reply: type 3, the sender index of the message, nonce, sealed cookie.
  scratch[0] = 3;
  scratch[1] = scratch[2] = scratch[3] = 0;
  std::copy_n(message.begin() + 4, 4, scratch.begin() + 4);
  std::array<std::uint8_t, 8> counter{};
  encoding::store_le(counter.data(), nonce_counter_.fetch_add(1, std::memory_order_relaxed));
  std::span<std::uint8_t, 24> nonce(scratch.data() + 8, 24);
  blake2s_keyed(nonce_key_.bytes, {counter}, nonce);
  // MAC1 as associated data ties the reply to this one message.
  xaead_seal(cookie_key_, nonce, message.subspan(body, kTagSize), cookie, scratch.subspan(32, 32));
  wipe(cookie.data(), cookie.size());
  return ZaviraResult::send(scratch.first(kCookieReply));
}

}  // namespace vexo::engine::proxy::wg::noise
