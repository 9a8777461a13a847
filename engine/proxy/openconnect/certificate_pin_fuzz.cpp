// libFuzzer target: the certificate pin over arbitrary DER bytes. Every
// input gives a pin of the one form, walkable or not.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/proxy/openconnect/tls.hpp"
#include "engine/testing/fuzz_support.hpp"

using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string pin = certificate_pin(std::span<const std::uint8_t>(data, size));
  check(pin.starts_with("pin-sha256:") && pin.size() == 11 + 44 && pin.back() == '=');
  return 0;
}
