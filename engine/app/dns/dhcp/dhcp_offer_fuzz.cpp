// libFuzzer target: arbitrary bytes as a datagram that reached the DHCP
// client's port, through the message decoder and the offer reader, once
// for the transaction id the datagram carries (so the reader goes past
// that check) and once for another. Besides crashes and reads out of
// bounds it checks that every DNS server answered was in the datagram's
// option 6 and is one a query may go to, and that an offer read for
// another id is refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/app/dns/dhcp/dhcp_message.hpp"

namespace {

using namespace vexo::engine::dns;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> wire(data, size);
  const auto message = decode_dhcp_message(wire);
  if (!message) {
    check(!dhcp_refusal_text(message.error()).empty());
    check(!read_dhcp_offer(wire, 0).has_value());
    return 0;
  }
  std::size_t option_bytes = 0;
  for (const auto& [code, value] : message->options) option_bytes += value.size();
  check(option_bytes <= size);
  check(message->hlen <= kDhcpChaddrLength);

  const auto servers = read_dhcp_offer(wire, message->xid);
  check(!read_dhcp_offer(wire, message->xid + 1).has_value() || !servers.has_value());
  if (!servers) return 0;
  const auto* listed = message->option(dhcp_option::kDomainNameServers);
  check(listed != nullptr && listed->size() % 4 == 0 && !servers->empty() && servers->size() <= listed->size() / 4);
  for (const auto& server : *servers) {
    check(!server.is_unspecified() && !server.is_multicast() && server != boost::asio::ip::address_v4::broadcast());
    const auto bytes = server.to_bytes();
    bool found = false;
    for (std::size_t at = 0; at + 4 <= listed->size() && !found; at += 4) {
      found = std::equal(bytes.begin(), bytes.end(), listed->begin() + static_cast<std::ptrdiff_t>(at));
    }
    check(found);
  }
  return 0;
}
