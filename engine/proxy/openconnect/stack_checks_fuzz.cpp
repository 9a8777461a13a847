// libFuzzer target: the checks every packet from the gateway passes before
// the stack takes it (the MSS clamp, then the address and protocol check)
// on arbitrary bytes. Besides crashes it checks that the clamp never
// changes a packet's size, that a clamped SYN announces the limit with a
// valid TCP checksum, and that the stack only takes IPv4 TCP or UDP for
// the tunnel address.

#include <cstddef>
#include <cstdint>

#include "engine/netstack/headers.hpp"
#include "engine/proxy/openconnect/mss.hpp"
#include "engine/proxy/openconnect/zavira_stack.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {
using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;
namespace netstack = vexo::engine::netstack;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  MssClampState state;
  state.limit = static_cast<std::uint16_t>(536 + data[0] * 4);
  std::vector<std::uint8_t> packet(data + 1, data + size);
  const auto before = packet.size();
  const bool changed = clamp_mss(packet, state, true, true);
  check(packet.size() == before);
  if (changed) {
    check(syn_mss(packet) == state.limit);
    const auto ip = netstack::parse_ip(packet);
    check(ip.has_value() && netstack::transport_checksum(*ip, ip->payload) == 0);
  }
  const auto address = boost::asio::ip::make_address_v4("10.9.0.2");
  if (stack_can_take(packet, address)) {
    const auto ip = netstack::parse_ipv4(packet);
    check(ip.has_value() && ip->destination == address.to_bytes());
    check(ip->protocol == netstack::kProtocolTcp || ip->protocol == netstack::kProtocolUdp);
  }
  return 0;
}
