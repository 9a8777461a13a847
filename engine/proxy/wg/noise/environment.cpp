/*
 * Binds a core's clocks and random source to steady_clock, system_clock and system_random,
 * bringing both clock readings to nanoseconds.
 */
#include "engine/proxy/wg/noise/environment.hpp"

#include "engine/proxy/wg/noise/crypto.hpp"

namespace vexo::engine::proxy::wg::noise {

NoiseEnvironment NoiseEnvironment::system() {
  return NoiseEnvironment{
      [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
      },
      [] {
        // The cast is needed because system_clock's tick length differs between standard
        // libraries.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
      },
      [](std::span<std::uint8_t> out) { system_random(out); },
  };
}

}  // namespace vexo::engine::proxy::wg::noise
