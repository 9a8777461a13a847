// libFuzzer target: the acceptance of a DNS answer over arbitrary bytes.
// The bytes are a message for a fixed A and a fixed AAAA query; besides
// crashes it checks what an accepted answer gives: only addresses of the
// asked family, and an error only with a response code other than NOERROR
// and NXDOMAIN.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/doh/dns_rules.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::doh;
using vexo::engine::fuzz_support::check;

void judge(const vexo::engine::dns::DnsMessage& message, Family family) {
  static const auto v4 = make_query("fuzz.test", Family::V4, 0);
  static const auto v6 = make_query("fuzz.test", Family::V6, 0);
  const auto& query = family == Family::V4 ? *v4 : *v6;
  const auto answer = answer_to(message, query);
  if (!answer) return;
  check(message.header.qr && message.header.id == query.id);
  if (!*answer) {
    check(answer->error().kind == LookupErrorKind::ResponseCode);
    check(answer->error().code != 0 && answer->error().code != 3);
    return;
  }
  for (const auto& address : **answer) check(in_family(address, family));
  if (message.header.tc) check((*answer)->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = vexo::engine::dns::decode_dns_message(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  // A DoH answer comes with id 0: the first two bytes decide nothing else.
  message->header.id = 0;
  judge(*message, Family::V4);
  judge(*message, Family::V6);
  return 0;
}
