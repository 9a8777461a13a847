// libFuzzer target: arbitrary bytes through the DNS message decoder.
// Besides crashes and reads out of bounds it checks that a message that
// decodes encodes again, with and without compression, unless it grows past
// what a message can hold (pointers the encoder does not use can make the
// input smaller than any encoding), and that the encoding decodes to the
// same message. The option list of every OPT record goes through the EDNS
// option reader: the decoder has checked it, so it must read, write back to
// the same bytes, and lose exactly its Padding options when they are
// removed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/dns/dns_message.hpp"
#include "engine/dns/edns.hpp"

namespace {

using namespace vexo::engine::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_options(DnsMessage message) {
  std::size_t kept = 0;
  for (const auto& record : message.additionals) {
    if (record.type != rtype::OPT) continue;
    const auto options = parse_edns_options(record.rdata);
    check(options.has_value());
    check(encode_edns_options(*options) == record.rdata);
    for (const auto& o : *options) kept += o.code == edns_option::PADDING ? 0 : 1;
  }
  const DnsMessage response = build_response_for(message, true, false);
  check(response.questions == message.questions && !has_edns_option(response, edns_option::PADDING));
  remove_edns_padding(message);
  check(!has_edns_option(message, edns_option::PADDING));
  for (const auto& record : message.additionals) {
    if (record.type == rtype::OPT) kept -= parse_edns_options(record.rdata)->size();
  }
  check(kept == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The same bytes as a bare option list: whatever reads writes back as it was.
  if (const auto options = parse_edns_options(std::span(data, size))) {
    check(encode_edns_options(*options) == Bytes(data, data + size));
  }
  const auto message = decode_dns_message(std::span(data, size));
  if (!message) {
    check(!dns_error_text(message.error()).empty());
    return 0;
  }
  check_options(*message);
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
