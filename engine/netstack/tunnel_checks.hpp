#pragma once
// The checks a packet tunnel makes on every packet it decrypted before the
// stack may see it, and the UDP checksum the stack is handed.

#include <optional>
#include <span>

#include "engine/netstack/headers.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::netstack {

// `address` (4 or 16 bytes) lies in `network` of the same version; host
// bits of the network are ignored.
bool network_contains(const session::IpNetwork& network, ConstBytes address);

// The packet's source address lies in one of `allowed`; an empty list
// allows every source. A packet too short for its fixed IP header has no
// source and is allowed by nothing else.
bool packet_source_allowed(ConstBytes packet, std::span<const session::IpNetwork> allowed);

// The packet is meant for the stack: an IPv4 packet with a valid header
// addressed to `ipv4`, or an IPv6 packet with its whole payload addressed
// to `ipv6` (none: the stack takes no IPv6), carrying TCP or UDP.
bool packet_for_stack(ConstBytes packet, const Ipv4Address& ipv4, const std::optional<Ipv6Address>& ipv6);

// For a well-formed IPv4 packet carrying a whole UDP datagram, writes the
// UDP checksum computed over the pseudo-header and the datagram (0 goes out
// as 0xFFFF), so the stack may check every datagram alike whatever the
// peer sent; answers whether it wrote. Fragments and every other packet
// stay as they are.
bool prepare_udp_checksum(MutableBytes packet);

}  // namespace vexo::engine::netstack
