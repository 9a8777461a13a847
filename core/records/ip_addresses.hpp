#pragma once
// IP addresses, networks and socket addresses as the records read, write
// and compare them: the strict text forms (no brackets, zone or port unless
// the form names them), the IPv4 address an IPv4-mapped IPv6 address
// carries, and IPv4 network membership. Every routine of the records that
// reads or writes an address goes through these, so that they all accept
// the same texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/network_interfaces.hpp"

namespace vexo::core::records {

using platform::IpBytes;
using Ipv4Bytes = std::array<std::uint8_t, 4>;

enum class IpFamily : std::uint8_t { V4 = 0, V6 = 1 };

inline IpFamily family_of(const IpBytes& ip) { return ip.v6 ? IpFamily::V6 : IpFamily::V4; }

// ---- Address texts ----

// Four decimal numbers from 0 to 255 without leading zeros, separated by "."
// (so never longer than 15 characters).
std::optional<Ipv4Bytes> parse_ipv4_dotted(std::string_view text);
// Such an IPv4 address, or an IPv6 address in one of its text forms; no
// brackets, zone, port or white space. A NUL byte anywhere refuses the text.
std::optional<IpBytes> parse_ip_address(std::string_view text);
// The standard text form ("192.0.2.1", "2001:db8::1").
std::string ip_address_text(const IpBytes& ip);
// The standard text form of a text that parse_ip_address reads
// ("2001:DB8::0:1" gives "2001:db8::1"); none for any other text.
std::optional<std::string> canonical_ip_text(std::string_view text);

// ---- Ports and socket addresses ----

// One or more decimal digits (no sign; leading zeros allowed) up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// An IP address with a port. IPv6 ones made here carry neither flow
// information nor a scope (both 0).
struct SocketAddress {
  IpBytes ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// "192.0.2.1:53" or "[2001:db8::1]:53" (no zone); the port by parse_port.
// An IPv4 address in brackets and an IPv6 address without them are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// ---- IPv4-mapped addresses ----

// The IPv4 address an address stands for: itself, or the one an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries; none for every other
// IPv6 address.
std::optional<Ipv4Bytes> ipv4_form(const IpBytes& ip);
// An IPv4-mapped IPv6 address as its IPv4 address; every other address
// unchanged.
IpBytes canonical_address(const IpBytes& ip);

// ---- Networks ----

// An address with a prefix length (0 to 32 for IPv4, 0 to 128 for IPv6). The
// address stays as written: bits after the prefix are not cleared.
struct IpNetwork {
  IpBytes address;
  std::uint8_t prefix = 0;
  bool operator==(const IpNetwork&) const = default;
};
// "10.0.0.0/8".
std::string ip_network_text(const IpNetwork& network);
// The network of one address: /32 or /128.
IpNetwork host_network(const IpBytes& address);
// "<address>/<prefix>": an address by parse_ip_address and a prefix of one
// to three decimal digits that fits its family; nothing around it.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// An IPv4 address (network order) with a prefix length of 0 to 32.
struct Ipv4Network {
  Ipv4Bytes address{};
  std::uint8_t prefix = 0;
  bool operator==(const Ipv4Network&) const = default;
};
// The address with every bit after the prefix cleared (a prefix above 32
// counts as 32).
Ipv4Bytes network_address(const Ipv4Network& network);
// True when `address` lies in the network (a prefix above 32 counts as 32;
// prefix 0 holds every address).
bool ipv4_network_holds(const Ipv4Network& network, const Ipv4Bytes& address);

}  // namespace vexo::core::records
