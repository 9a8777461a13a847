#pragma once
// One WireGuard session: its indices, its two ChaCha20-Poly1305 keys, the
// sending counter and the replay window of the receiving side.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/zavira_result.hpp"

namespace vexo::engine::proxy::wg::noise {

// Whether two byte ranges share memory (a packet may be handed over inside
// the buffer it is to be written to).
bool overlaps(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The last 1024 counters of the receiving side: the bit of counter c is
// bit (c mod 64) of word ((c div 64) mod 16).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 1024;

  // Before decrypting: InvalidCounter (too old), DuplicateCounter, or none.
  std::optional<NoiseError> check(std::uint64_t counter) const;
  // After decrypting: takes the counter, or refuses it (it may have been
  // taken meanwhile).
  std::optional<NoiseError> mark(std::uint64_t counter);

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::array<std::uint64_t, kSize / 64> bits_{};
};

class NoiseSession {
 public:
  NoiseSession(std::uint32_t local_index, std::uint32_t peer_index, const Key& receiving_key, const Key& sending_key);
  NoiseSession(const NoiseSession&) = delete;
  NoiseSession& operator=(const NoiseSession&) = delete;

  std::uint32_t local_index() const { return local_index_; }
  std::uint32_t peer_index() const { return peer_index_; }

  // A data message of `payload` followed by `padding` zero bytes into
  // `dst` (which must hold payload + padding + 32 bytes; may begin with the
  // payload itself at offset 16): type 4, the peer index, the next sending
  // counter, the sealed payload and its tag. Returns the message.
  std::span<std::uint8_t> format_packet_data(std::span<const std::uint8_t> payload, std::size_t padding,
                                             std::span<std::uint8_t> dst);
  // Opens the encrypted payload and tag of a data message with `counter`
  // into `dst` (at least encrypted.size() - 16 bytes); none on a short
  // input or a wrong tag.
  std::optional<std::span<std::uint8_t>> open_packet_data(std::uint64_t counter,
                                                          std::span<const std::uint8_t> encrypted,
                                                          std::span<std::uint8_t> dst);

  ReplayWindow& replay() { return replay_; }
  std::uint64_t sending_counter() const { return sending_counter_.load(std::memory_order_relaxed); }

 private:
  std::uint32_t local_index_;
  std::uint32_t peer_index_;
  AeadKey receiving_;
  AeadKey sending_;
  std::atomic<std::uint64_t> sending_counter_{0};
  ReplayWindow replay_;
};

}  // namespace vexo::engine::proxy::wg::noise
