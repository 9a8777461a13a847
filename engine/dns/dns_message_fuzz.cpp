// libFuzzer target: arbitrary bytes through the DNS message decoder.
// Besides crashes and reads out of bounds it checks that a message that
// decodes encodes again, with and without compression, unless it grows past
// what a message can hold (pointers the encoder does not use can make the
// input smaller than any encoding), and that the encoding decodes to the
// same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/dns/dns_message.hpp"

namespace {

using namespace vexo::engine::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = decode_dns_message(std::span(data, size));
  if (!message) {
    check(!dns_error_text(message.error()).empty());
    return 0;
  }
  for (bool compress : {true, false}) {
    const auto wire = encode_dns_message(*message, {.compress = compress});
    if (!wire) {
      check(wire.error() == DnsError::too_large);
      continue;
    }
    const auto again = decode_dns_message(*wire);
    check(again.has_value() && *again == *message);
  }
  return 0;
}
