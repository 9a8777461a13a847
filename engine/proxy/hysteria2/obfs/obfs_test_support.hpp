#pragma once
// Test support of the obfuscation layers (header-only): scripted random
// sources and a hand-moved clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include "engine/proxy/hysteria2/obfs/environment.hpp"

namespace vexo::engine::proxy::hysteria2::obfs::test_support {

// Bytes count up from `start`; uniform draws come from the script in
// order and, once it is used up, are `bound` (the top of the range).
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint8_t start = 0) : next_(start) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }
  std::uint64_t uniform(std::uint64_t bound) override {
    bounds.push_back(bound);
    if (script.empty()) return bound;
    const auto v = script.front();
    script.pop_front();
    return v > bound ? bound : v;
  }
  std::deque<std::uint64_t> script;
  std::deque<std::uint64_t> bounds;  // every bound asked for, in order

 private:
  std::uint8_t next_;
};

struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point(std::chrono::hours(1)));
  Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

}  // namespace vexo::engine::proxy::hysteria2::obfs::test_support
