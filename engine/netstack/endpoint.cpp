/*
 * Converts between the raw address arrays of the headers and the one address type of the sockets,
 * and supplies its text and hash and the error texts. The v6 flag decides how many of the sixteen
 * bytes count as the address, but equality and the hash read all sixteen. The conversions into the
 * type therefore leave the tail of an IPv4 address zero.
 */
#include "engine/netstack/endpoint.hpp"

#include <algorithm>
#include <cstring>

#include "base/encoding/host_port.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::netstack {

IpAddress IpAddress::from_v4(const Ipv4Address& a) {
  IpAddress out;
  std::copy(a.begin(), a.end(), out.bytes.begin());
  return out;
}

IpAddress IpAddress::from_v6(const Ipv6Address& a) {
  IpAddress out;
  out.v6 = true;
  out.bytes = a;
  return out;
}

IpAddress IpAddress::from_bytes(ConstBytes a) {
  IpAddress out;
  if (a.size() != 4 && a.size() != 16) return out;
  out.v6 = a.size() == 16;
  std::copy(a.begin(), a.end(), out.bytes.begin());
  return out;
}

Ipv4Address IpAddress::v4_bytes() const {
  Ipv4Address out;
  // The flag is not consulted: for an IPv6 address this gives its first four bytes.
  std::copy_n(bytes.begin(), 4, out.begin());
  return out;
}

Ipv6Address IpAddress::v6_bytes() const { return bytes; }

bool IpAddress::is_unspecified() const {
  const ConstBytes b = view();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

std::string to_string(const IpAddress& address) {
  // inet_ntop writes the RFC 5952 form (longest zero run compressed, lower case).
  return session::BindAddress{address.v6, address.bytes}.to_string();
}

std::string to_string(const IpEndpoint& endpoint) {
  return encoding::join_host_port(to_string(endpoint.address), endpoint.port);
}

std::size_t IpEndpointHash::operator()(const IpEndpoint& e) const noexcept {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  // The halves are read in the machine's order, so hash values differ between platforms.
  std::memcpy(&hi, e.address.bytes.data(), 8);
  std::memcpy(&lo, e.address.bytes.data() + 8, 8);
  // Mixes as splitmix64's finaliser does, so that neighbouring ports and
  // addresses spread over the buckets.
  auto mix = [](std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  };
  // The family bit sits below the port: port 80 gives 160 for IPv4 and 161 for IPv6.
  const std::uint64_t tail = std::uint64_t{e.port} << 1 | (e.address.v6 ? 1u : 0u);
  // Mixing `hi` before `lo` joins it keeps the halves from being interchangeable. mix(0) is 0, so
  // the added constant makes a zero tail contribute as well.
  return static_cast<std::size_t>(mix(mix(hi) ^ lo) ^ mix(tail + 0x9e3779b97f4a7c15ull));
}

std::string_view socket_error_text(SocketError error) {
  // With no default label, compilers can warn about an enumerator left out; the last return serves
  // values outside the enum.
  switch (error) {
    case SocketError::invalid_state:
      return "invalid state";
    case SocketError::unaddressable:
      return "unaddressable";
    case SocketError::already_bound:
      return "already bound";
    case SocketError::not_bound:
      return "not bound";
    case SocketError::buffer_full:
      return "buffer full";
    case SocketError::too_large:
      return "too large";
    case SocketError::exhausted:
      return "exhausted";
    case SocketError::truncated:
      return "truncated";
  }
  return "unknown socket error";
}

}  // namespace vexo::engine::netstack
