// certificate_ed25519_key over arbitrary bytes: the scan of a server's
// certificate must stay inside it whatever the certificate holds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/tls13/reality/reality.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> der(data, size);
  if (auto key = vexo::engine::tls13::reality::certificate_ed25519_key(der)) {
    volatile std::uint8_t sink = (*key)[0];
    (void)sink;
  }
  return 0;
}
