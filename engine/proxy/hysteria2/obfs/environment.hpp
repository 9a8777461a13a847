#pragma once
// What the obfuscation and hopping layers take from outside: randomness
// (salts, padding, chunk counts, ports, windows) and a monotonic clock.
// Tests give scripted ones.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vexo::engine::proxy::hysteria2::obfs {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  // Uniform over [0, bound], both ends included.
  virtual std::uint64_t uniform(std::uint64_t bound) = 0;
};
using RandomSourcePtr = std::shared_ptr<RandomSource>;

// The operating system's generator (libsodium); one shared instance.
RandomSourcePtr system_random();

using Clock = std::function<std::chrono::steady_clock::time_point()>;
Clock steady_clock();

}  // namespace vexo::engine::proxy::hysteria2::obfs
