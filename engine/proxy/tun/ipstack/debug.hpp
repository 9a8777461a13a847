#pragma once
// The TUN IP stack's packet dump and the names its logs give to IP
// protocols and to packets that do not parse.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/netstack/headers.hpp"

namespace vexo::engine::proxy::tun::ipstack {

// "Tcp", "Udp", "HopByHop", ... and "Unknown(n)" for the numbers the stack
// has no name for.
std::string ip_protocol_name(std::uint8_t protocol);

// "truncated", "bad version", ...
std::string_view parse_error_text(netstack::ParseError error);

// The headers of an IPv4 or IPv6 packet on one line: addresses, protocol,
// lengths, and the TCP, UDP or ICMP fields when the transport parses.
std::string describe_packet(std::span<const std::uint8_t> packet);

// Logs "<label>: <description>" at trace level under
// "qelmor_netstack::debug" when that level is on and the version nibble is
// 4 or 6; renders nothing otherwise.
void dump_packet(std::string_view label, std::span<const std::uint8_t> packet);

}  // namespace vexo::engine::proxy::tun::ipstack
