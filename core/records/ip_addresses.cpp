/*
 * Converts between address texts and bytes through inet_pton and inet_ntop, and does prefix
 * arithmetic on IPv4 addresses as 32-bit numbers. The socket address and network parsers split off
 * the port or prefix and hand the rest to the address parsers, so they accept the same address
 * forms. The functions keep no state, and a text that does not parse gives an empty optional.
 */
#include "core/records/ip_addresses.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace vexo::core::records {
namespace {

// The longest IPv6 text inet_pton can take (INET6_ADDRSTRLEN less the NUL).
constexpr std::size_t kMaxIpText = 45;

// A copy with its NUL, for inet_pton; none for a text that cannot be an
// address (too long, or holding a NUL that would cut it short).
std::optional<std::string> address_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxIpText || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// True for an empty text as well, so a caller that needs a digit must check for that first.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A prefix length of at most `max`: one to three decimal digits, nothing else.
std::optional<std::uint8_t> parse_prefix(std::string_view text, unsigned max) {
  // Three digits give at most 999, so the sum below cannot overflow before it is compared with the
  // maximum. Leading zeros count as digits: "08" gives 8, but "0008" is too long.
  if (text.empty() || text.size() > 3 || !all_digits(text)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > max) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::uint32_t ipv4_value(const Ipv4Bytes& b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t ipv4_mask(std::uint8_t prefix) {
  const unsigned p = std::min<unsigned>(prefix, 32);
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 8 shifts
  // by 24 and gives 0xFF000000.
  return p == 0 ? 0 : ~std::uint32_t{0} << (32 - p);
}

}  // namespace

// ---- Address texts ----

std::optional<Ipv4Bytes> parse_ipv4_dotted(std::string_view text) {
  // glibc's inet_pton takes exactly this form: four parts, no leading zeros,
  // no hexadecimal or octal, nothing around it.
  auto s = address_text(text);
  Ipv4Bytes out{};
  if (!s || s->size() > 15 || ::inet_pton(AF_INET, s->c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpBytes> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4_dotted(text)) return IpBytes::v4_of(*v4);
  auto s = address_text(text);
  IpBytes out;
  out.v6 = true;
  if (!s || ::inet_pton(AF_INET6, s->c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::string ip_address_text(const IpBytes& ip) {
  // The buffer fits the longest text of either family. For IPv4, inet_ntop reads just the first
  // four bytes, where the address must lie.
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), out, sizeof out);
  return out;
}

std::optional<std::string> canonical_ip_text(std::string_view text) {
  auto ip = parse_ip_address(text);
  if (!ip) return std::nullopt;
  return ip_address_text(*ip);
}

// ---- Ports and socket addresses ----

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at 655359 or less, so a text of any length cannot
    // overflow it. "00080" gives 80 and "65536" is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the separator, because an IPv6 host has colons of its own. Without brackets
  // "2001:db8::1" splits into "2001:db8:" and port 1, and the IPv4 parser below then refuses that
  // host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    auto ip = parse_ip_address(host.substr(1, host.size() - 2));
    if (!ip || !ip->v6) return std::nullopt;
    return SocketAddress{*ip, *port};
  }
  auto v4 = parse_ipv4_dotted(host);
  if (!v4) return std::nullopt;
  return SocketAddress{IpBytes::v4_of(*v4), *port};
}

// ---- IPv4-mapped addresses ----

std::optional<Ipv4Bytes> ipv4_form(const IpBytes& ip) {
  if (!ip.v6) return ip.v4();
  const auto& b = ip.bytes;
  // The mapped form is ten zero bytes, two 0xff bytes and the IPv4 address in bytes 12 to 15.
  // "::1" passes this test but fails the next one.
  if (!std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; })) return std::nullopt;
  if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
  return Ipv4Bytes{b[12], b[13], b[14], b[15]};
}

IpBytes canonical_address(const IpBytes& ip) {
  if (!ip.v6) return ip;
  auto v4 = ipv4_form(ip);
  return v4 ? IpBytes::v4_of(*v4) : ip;
}

// ---- Networks ----

std::string ip_network_text(const IpNetwork& network) {
  return fmt::format("{}/{}", ip_address_text(network.address), network.prefix);
}

IpNetwork host_network(const IpBytes& address) { return {address, static_cast<std::uint8_t>(address.v6 ? 128 : 32)}; }

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  // A second slash would end up in the prefix text and be refused there as a non-digit.
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ip_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto prefix = parse_prefix(text.substr(slash + 1), address->v6 ? 128 : 32);
  if (!prefix) return std::nullopt;
  return IpNetwork{*address, *prefix};
}

Ipv4Bytes network_address(const Ipv4Network& network) {
  const std::uint32_t n = ipv4_value(network.address) & ipv4_mask(network.prefix);
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

bool ipv4_network_holds(const Ipv4Network& network, const Ipv4Bytes& address) {
  const std::uint32_t mask = ipv4_mask(network.prefix);
  return (ipv4_value(address) & mask) == (ipv4_value(network.address) & mask);
}

}  // namespace vexo::core::records
