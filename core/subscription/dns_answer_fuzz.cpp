// libFuzzer target: arbitrary bytes as the answers of the lookups made past
// the tunnel, a JSON DNS body and a DNS message. Besides crashes it checks
// that the addresses of a message are exactly its A records and that bytes
// that are no message give none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "core/subscription/past_tunnel_fetch.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core::subscription;
namespace dns = vexo::engine::dns;

using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)json_dns_addresses(std::string_view(reinterpret_cast<const char*>(data), size));

  const auto addresses = dns_answer_addresses(bytes);
  const auto message = dns::decode_dns_message(bytes);
  if (!message) {
    check(addresses.empty());
    return 0;
  }
  std::size_t at = 0;
  for (const auto& record : message->answers) {
    const auto a = record.a();
    if (!a || record.klass != dns::rclass::IN) continue;
    check(at < addresses.size() && addresses[at] == *a);
    ++at;
  }
  check(at == addresses.size());
  return 0;
}
