#pragma once
// What a WireGuard core takes from outside: its clocks, its random source
// and the address a datagram came from.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace vexo::engine::proxy::wg::noise {

// Time and randomness of one core. `monotonic` never goes back (any
// origin); `wall` is the time since the Unix epoch; `random` fills bytes
// from a cryptographically secure source.
struct NoiseEnvironment {
  std::function<std::chrono::nanoseconds()> monotonic;
  std::function<std::chrono::nanoseconds()> wall;
  std::function<void(std::span<std::uint8_t>)> random;

  // steady_clock, system_clock and the operating system's generator.
  static NoiseEnvironment system();
};

// The UDP source of a datagram: what a cookie is bound to.
struct PeerAddress {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  bool v6 = false;
  std::uint16_t port = 0;

  bool operator==(const PeerAddress&) const = default;
};

}  // namespace vexo::engine::proxy::wg::noise
