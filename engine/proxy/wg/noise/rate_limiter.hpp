#pragma once
// The responder's guard of handshake work: MAC1 on every initiation and
// response, a count per second, and above the limit a valid MAC2 (a cookie
// bound to the sender's address and port) or a cookie reply instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/environment.hpp"
#include "engine/proxy/wg/noise/zavira_result.hpp"

namespace vexo::engine::proxy::wg::noise {

class RateLimiter {
 public:
  // `environment` supplies the clock and the random keys; it is kept.
  RateLimiter(const Key& own_public_key, std::uint64_t limit, NoiseEnvironment environment);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter();

  // Sets the count to 0 when a whole second has passed since the last reset.
  void reset_count();
  // The monotonic instant at which `reset_count` next changes something;
  // none while the count is 0.
  std::optional<std::chrono::nanoseconds> next_reset_due() const;

  // Checks a handshake initiation or response (type and size already
  // checked): Done to accept, Failed (InvalidMac, UnderLoad,
  // DestinationBufferTooSmall), or SendToPeer with a 64-byte cookie reply
  // written to `scratch`.
  ZaviraResult verify(const std::optional<PeerAddress>& source, std::span<const std::uint8_t> message,
                      std::span<std::uint8_t> scratch);

 private:
  Tag cookie_for(const PeerAddress& source) const;

  NoiseEnvironment env_;
  SecretKey secret_;  // 16 bytes used
  SecretKey nonce_key_;
  Key mac1_key_{};
  Key cookie_key_{};
  std::chrono::nanoseconds start_{};
  std::atomic<std::uint64_t> nonce_counter_{0};
  std::uint64_t limit_;
  std::atomic<std::uint64_t> count_{0};
  mutable std::mutex reset_mutex_;
  std::chrono::nanoseconds last_reset_{};
};

}  // namespace vexo::engine::proxy::wg::noise
