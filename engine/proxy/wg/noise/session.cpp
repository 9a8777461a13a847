/*
 * Seals and opens the data messages of a session and keeps track of which counters have arrived.
 * `open_packet_data` does not touch the replay window: the receiver calls `check`, opens the
 * message, and only then calls `mark`. Marking earlier would let a forged packet with a high
 * counter push the window past genuine ones.
 */
#include "engine/proxy/wg/noise/session.hpp"

#include <cstdint>
#include <cstring>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::proxy::wg::noise {

namespace {

constexpr std::uint64_t kWords = ReplayWindow::kSize / 64;
constexpr std::size_t kHeader = 16;  // type, receiver index, counter
constexpr std::uint64_t kLastCounter = ~std::uint64_t{0};

}  // namespace

// Ranges that only touch do not overlap. An empty range strictly inside the other does count, so
// the caller tests for emptiness first.
bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
  auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

std::optional<NoiseError> ReplayWindow::check(std::uint64_t counter) const {
  std::lock_guard lock(mutex_);
  // The last counter would wrap `next_` to 0 and reopen the whole window to replays.
  if (counter == kLastCounter) return NoiseError::InvalidCounter;
  if (counter >= next_) return std::nullopt;
  // Has to come before the bit is read, because counters 1024 apart share a bit. With `next_` at
  // 2001, counter 977 is the oldest still allowed and 976 is refused.
  if (next_ - counter > kSize) return NoiseError::InvalidCounter;
  if (bits_[(counter / 64) % kWords] & (std::uint64_t{1} << (counter % 64))) return NoiseError::DuplicateCounter;
  return std::nullopt;
}

std::optional<NoiseError> ReplayWindow::mark(std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  auto bit = [&](std::uint64_t c) -> std::uint64_t& { return bits_[(c / 64) % kWords]; };
  auto mask = [](std::uint64_t c) { return std::uint64_t{1} << (c % 64); };
  if (counter == kLastCounter) return NoiseError::InvalidCounter;
  if (counter < next_) {
    if (next_ - counter > kSize) return NoiseError::InvalidCounter;
    // The lock was released since `check`, so another thread may have taken this counter. Here a
    // duplicate gives InvalidCounter, not DuplicateCounter.
    if (bit(counter) & mask(counter)) return NoiseError::InvalidCounter;
    bit(counter) |= mask(counter);
    return std::nullopt;
  }
  if (counter - next_ >= kSize) {
    bits_.fill(0);
  } else {
    // Counters skipped over leave the window's future: clear their bits.
    for (std::uint64_t c = next_; c < counter;) {
      // Left set, a bit from 1024 counters ago would make a fresh packet look like a duplicate.
      // Going from `next_` 6 to counter 130 clears 6 to 63 singly, 64 to 127 as one word, then 128
      // and 129.
      if (c % 64 == 0 && counter - c >= 64) {
        bit(c) = 0;
        c += 64;
      } else {
        bit(c) &= ~mask(c);
        ++c;
      }
    }
  }
  bit(counter) |= mask(counter);
  next_ = counter + 1;
  return std::nullopt;
}

NoiseSession::NoiseSession(std::uint32_t local_index, std::uint32_t peer_index, const Key& receiving_key,
                           const Key& sending_key)
    : local_index_(local_index), peer_index_(peer_index), receiving_(receiving_key), sending_(sending_key) {}

std::span<std::uint8_t> NoiseSession::format_packet_data(std::span<const std::uint8_t> payload, std::size_t padding,
                                                         std::span<std::uint8_t> dst) {
  const std::size_t plain = payload.size() + padding;
  // The counter is the nonce, so two calls must never get the same one; the atomic increment
  // ensures that even across threads.
  std::uint64_t counter = sending_counter_.fetch_add(1, std::memory_order_relaxed);
  auto body = dst.subspan(kHeader, plain);
  // Without padding a payload apart from `dst` is sealed straight into it;
  // otherwise it is moved to offset 16 first (memmove: it may already sit
  // there or overlap), behind it go the zeros, and it is sealed in place.
  const bool apart = !payload.empty() && !overlaps(payload, dst.first(kHeader + plain + kTagSize));
  std::span<const std::uint8_t> text = body;
  if (padding == 0 && apart) {
    text = payload;
  } else {
    if (!payload.empty() && payload.data() != body.data()) std::memmove(body.data(), payload.data(), payload.size());
    std::memset(body.data() + payload.size(), 0, padding);
  }
  // Written after the move, since the payload may have been lying where the header goes.
  encoding::store_le<std::uint32_t>(dst.data(), 4);
  encoding::store_le(dst.data() + 4, peer_index_);
  encoding::store_le<std::uint64_t>(dst.data() + 8, counter);
  sending_.seal(counter, {}, text, body, std::span<std::uint8_t, kTagSize>(dst.data() + kHeader + plain, kTagSize));
  return dst.first(kHeader + plain + kTagSize);
}

std::optional<std::span<std::uint8_t>> NoiseSession::open_packet_data(std::uint64_t counter,
                                                                      std::span<const std::uint8_t> encrypted,
                                                                      std::span<std::uint8_t> dst) {
  if (encrypted.size() < kTagSize || dst.size() < encrypted.size() - kTagSize) return std::nullopt;
  const std::size_t n = encrypted.size() - kTagSize;
  auto out = dst.first(n);
  if (!receiving_.open(counter, {}, encrypted.first(n), out,
                       std::span<const std::uint8_t, kTagSize>(encrypted.data() + n, kTagSize)))
    return std::nullopt;
  // An empty payload gives an empty span, which is not the same as none.
  return out;
}

}  // namespace vexo::engine::proxy::wg::noise
