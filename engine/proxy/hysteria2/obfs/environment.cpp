#include "engine/proxy/hysteria2/obfs/environment.hpp"

#include <sodium.h>

#include <limits>
#include <stdexcept>

namespace vexo::engine::proxy::hysteria2::obfs {

namespace {

class SodiumRandom final : public RandomSource {
 public:
  SodiumRandom() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
  std::uint64_t uniform(std::uint64_t bound) override {
    if (bound < std::numeric_limits<std::uint32_t>::max()) {
      return randombytes_uniform(static_cast<std::uint32_t>(bound + 1));
    }
    // Wider than libsodium's draw: reject the top values that would bias it.
    if (bound == std::numeric_limits<std::uint64_t>::max()) return next();
    const std::uint64_t span = bound + 1;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % span;
    for (;;) {
      const std::uint64_t v = next();
      if (v < limit) return v % span;
    }
  }

 private:
  static std::uint64_t next() {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
  }
};

}  // namespace

RandomSourcePtr system_random() {
  static const RandomSourcePtr shared = std::make_shared<SodiumRandom>();
  return shared;
}

Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
