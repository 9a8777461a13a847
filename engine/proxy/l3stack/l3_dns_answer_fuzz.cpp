// libFuzzer target: the answer matcher of tunnel DNS lookups on arbitrary
// datagrams. The input's first two bytes are the query id, the third picks
// the wanted family, the rest is the datagram. Besides crashes it checks
// that an address in an answer is of the wanted family and that a datagram
// that does not decode is skipped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "engine/proxy/l3stack/l3_dns.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::l3stack;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint16_t id = input.u16();
  const bool want_ipv6 = (input.byte() & 1) != 0;
  const auto datagram = input.rest();
  const auto match = l3_dns_answer(datagram, id, want_ipv6);
  const auto decoded = vexo::engine::dns::decode_dns_message(datagram);
  if (!decoded || decoded->header.id != id) check(std::holds_alternative<L3DnsSkip>(match));
  if (const auto* answer = std::get_if<L3DnsAnswer>(&match); answer && answer->address) {
    check(answer->address->is_v6() == want_ipv6);
    check(answer->ttl.has_value());
  }
  if (const auto* failure = std::get_if<L3DnsFailure>(&match)) check(failure->rcode != 0 && failure->rcode != 3);
  return 0;
}
