#pragma once
// IP addresses and networks as the configuration writes them: the address
// a listener binds to, and an address with a prefix length.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/engine_error.hpp"

namespace vexo::engine::session {

// The address the inbound listeners bind to.
struct BindAddress {
  bool v6 = false;
  // Network order; IPv4 uses the first four.
  std::array<std::uint8_t, 16> octets{};

  static BindAddress any_v4();     // 0.0.0.0, also "*"
  static BindAddress any_v6();     // ::, also "[::]"
  static BindAddress localhost();  // 127.0.0.1
  // An IPv4 or IPv6 address without brackets or port.
  static std::optional<BindAddress> parse_ip(std::string_view text);
  std::string to_string() const;
  bool operator==(const BindAddress&) const = default;
};

// An address with its prefix length, as written (host bits are kept).
struct IpNetwork {
  bool v6 = false;
  // Network order; IPv4 uses the first four.
  std::array<std::uint8_t, 16> octets{};
  std::uint8_t prefix = 0;

  // "10.0.0.0/8", "2001:db8::/32"
  std::string to_string() const;
  bool operator==(const IpNetwork&) const = default;
};

// Address "/" prefix length, IPv4 (prefix at most 32) or IPv6 (at most 128).
// A bare address is refused. Fails with the IpNet error "invalid IP address
// syntax".
std::expected<IpNetwork, EngineError> parse_ip_network(std::string_view text);

// The address as an Asio address (a network's as written, host bits kept).
boost::asio::ip::address to_ip_addr(const BindAddress& address);
boost::asio::ip::address to_ip_addr(const IpNetwork& network);

}  // namespace vexo::engine::session
