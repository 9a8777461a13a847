#include "platform/secure_random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace vexo::platform {

void fill_secure_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; secrets are far smaller, but a larger
  // request is filled piecewise rather than cut.
  while (!out.empty()) {
    std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : static_cast<std::size_t>(INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no secure random source");
    out = out.subspan(n);
  }
}

}  // namespace vexo::platform
