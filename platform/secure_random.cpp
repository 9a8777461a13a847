#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace vexo::platform {

void fill_secure_random(std::span<std::uint8_t> out) {
  // The kernel's generator straight away: asking OpenSSL would instantiate
  // its DRBG and providers at engine start (a few megabytes of library
  // touched) for the controller secret alone. A call may return fewer bytes
  // than asked (above 32 MiB) or be interrupted; the rest is asked again.
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source");
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace vexo::platform
