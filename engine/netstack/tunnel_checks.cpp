/*
 * Matches a packet's addresses against what the tunnel allows and repairs its UDP checksum. The
 * source check reads address bytes at fixed offsets and compares them with network prefixes, while
 * the destination check relies on the full header parsers. The functions share no state, and only
 * the checksum step writes to the packet.
 */
#include "engine/netstack/tunnel_checks.hpp"

#include <algorithm>

#include "engine/netstack/wire.hpp"

namespace vexo::engine::netstack {

bool network_contains(const session::IpNetwork& network, ConstBytes address) {
  const std::size_t size = network.v6 ? 16 : 4;
  if (address.size() != size) return false;
  // A prefix longer than the address is cut to its length, so an IPv4 /40 acts as /32 and the
  // compares stay inside the address.
  const std::size_t prefix = std::min<std::size_t>(network.prefix, size * 8);
  const std::size_t whole = prefix / 8;
  if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(whole), network.octets.begin())) {
    return false;
  }
  if (const std::size_t bits = prefix % 8; bits != 0) {
    // For a /33, whole is 4 and bits is 1: the mask is 0x80 and only the top bit of the fifth byte
    // counts.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address[whole] & mask) != (network.octets[whole] & mask)) return false;
  }
  return true;
}

namespace {

// The source address from the fixed header, or nothing.
ConstBytes source_of(ConstBytes packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= kIpv4MinHeader) return packet.subspan(12, 4);
  if (version == 6 && packet.size() >= kIpv6Header) return packet.subspan(8, 16);
  return {};
}

bool tcp_or_udp(std::uint8_t protocol) { return protocol == kProtocolTcp || protocol == kProtocolUdp; }

}  // namespace

bool packet_source_allowed(ConstBytes packet, std::span<const session::IpNetwork> allowed) {
  if (allowed.empty()) return true;
  // An empty source has neither 4 nor 16 bytes, so network_contains refuses it for each network.
  const ConstBytes source = source_of(packet);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const session::IpNetwork& n) { return network_contains(n, source); });
}

bool packet_for_stack(ConstBytes packet, const Ipv4Address& ipv4, const std::optional<Ipv6Address>& ipv6) {
  if (packet.empty()) return false;
  switch (packet[0] >> 4) {
    case 4: {
      const auto h = parse_ipv4(packet);
      return h && h->destination == ipv4 && tcp_or_udp(h->protocol);
    }
    case 6: {
      const auto h = parse_ipv6(packet);
      return h && ipv6 && h->destination == *ipv6 && tcp_or_udp(h->next_header);
    }
    default:
      return false;
  }
}

bool prepare_udp_checksum(MutableBytes packet) {
  const auto ip = parse_ip(packet);
  if (!ip || ip->v6 || ip->protocol != kProtocolUdp || ip->ipv4.is_fragment()) return false;
  const auto udp = parse_udp(ip->payload);
  if (!udp) return false;
  // The parsers answer read-only views into packet; the offset turns the datagram's view back into
  // a writable one.
  const std::size_t at = static_cast<std::size_t>(udp->datagram.data() - packet.data());
  const MutableBytes datagram = packet.subspan(at, udp->length);
  // The sum covers the checksum field too, so a value left there would distort the result.
  wire::store16(datagram, 6, 0);
  std::uint16_t sum = transport_checksum(*ip, datagram);
  // A zero field in UDP over IPv4 means that no checksum was sent.
  if (sum == 0) sum = 0xFFFF;
  wire::store16(datagram, 6, sum);
  return true;
}

}  // namespace vexo::engine::netstack
