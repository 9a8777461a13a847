#include "engine/session/ip_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace vexo::engine::session {

BindAddress BindAddress::any_v4() { return BindAddress{}; }

BindAddress BindAddress::any_v6() {
  BindAddress a;
  a.v6 = true;
  return a;
}

BindAddress BindAddress::localhost() {
  BindAddress a;
  a.octets[0] = 127;
  a.octets[3] = 1;
  return a;
}

std::optional<BindAddress> BindAddress::parse_ip(std::string_view text) {
  // inet_pton wants a terminated string; addresses are short.
  if (text.empty() || text.size() > 63) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  BindAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    std::memcpy(a.octets.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    a.v6 = true;
    std::memcpy(a.octets.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string BindAddress::to_string() const {
  char buf[64] = {};
  if (v6) {
    in6_addr addr{};
    std::memcpy(&addr, octets.data(), 16);
    inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  } else {
    in_addr addr{};
    std::memcpy(&addr, octets.data(), 4);
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
  }
  return buf;
}

std::string IpNetwork::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    std::memcpy(&a, octets.data(), 16);
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  } else {
    in_addr a{};
    std::memcpy(&a, octets.data(), 4);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  }
  return fmt::format("{}/{}", buf, prefix);
}

std::expected<IpNetwork, EngineError> parse_ip_network(std::string_view text) {
  auto fail = [] { return std::unexpected(EngineError::IpNet("invalid IP address syntax")); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  std::string_view address = text.substr(0, slash);
  std::string_view prefix = text.substr(slash + 1);
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN || prefix.empty() || prefix.size() > 3) return fail();
  unsigned bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  auto ip = BindAddress::parse_ip(address);
  if (!ip || bits > (ip->v6 ? 128u : 32u)) return fail();
  IpNetwork out;
  out.v6 = ip->v6;
  out.octets = ip->octets;
  out.prefix = static_cast<std::uint8_t>(bits);
  return out;
}

namespace {
boost::asio::ip::address address_of(bool v6, const std::array<std::uint8_t, 16>& octets) {
  if (v6) return boost::asio::ip::address_v6(octets);
  return boost::asio::ip::address_v4(
      boost::asio::ip::address_v4::bytes_type{octets[0], octets[1], octets[2], octets[3]});
}
}  // namespace

boost::asio::ip::address to_ip_addr(const BindAddress& address) { return address_of(address.v6, address.octets); }
boost::asio::ip::address to_ip_addr(const IpNetwork& network) { return address_of(network.v6, network.octets); }

}  // namespace vexo::engine::session
