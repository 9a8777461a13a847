#pragma once
// The machine's network adapters and default routes, as the engine needs
// them to choose the interface its own outbound connections leave through
// (never the engine's TUN adapter, which would loop traffic back in).
//
// Linux reads them over rtnetlink; Windows would use IP Helper's adapter
// addresses. Tests replace the service with FakeNetworkInterfaces.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_pinning.hpp"

namespace vexo::platform {

// An IPv4 (first 4 bytes used) or IPv6 address in network byte order.
struct IpBytes {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  static IpBytes v4_of(std::array<std::uint8_t, 4> b) {
    IpBytes ip;
    for (std::size_t i = 0; i < 4; ++i) ip.bytes[i] = b[i];
    return ip;
  }
  static IpBytes v6_of(std::array<std::uint8_t, 16> b) { return IpBytes{true, b}; }
  std::array<std::uint8_t, 4> v4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  bool operator==(const IpBytes&) const = default;
};

// One address entry of an adapter; netmask and broadcast are of the same
// family as the address.
struct AdapterAddress {
  IpBytes address;
  std::optional<IpBytes> netmask = std::nullopt;
  std::optional<IpBytes> broadcast = std::nullopt;
  bool operator==(const AdapterAddress&) const = default;
};

struct Adapter {
  std::string name;
  // Lower-case hexadecimal bytes separated by ":"; none for adapters without
  // a hardware address (loopback, TUN).
  std::optional<std::string> mac{};
  std::uint32_t index = 0;
  // In the order the system reports them.
  std::vector<AdapterAddress> addresses;
  // Administratively up with its link running (Linux: IFF_UP and
  // IFF_RUNNING); the loopback interface.
  bool up = true;
  bool loopback = false;
  bool operator==(const Adapter&) const = default;
};

// A route towards 0.0.0.0/0 or ::/0 in the main table.
struct DefaultRoute {
  std::uint32_t index = 0;  // the outgoing interface
  bool v6 = false;
  std::uint32_t metric = 0;
  std::optional<IpBytes> gateway = std::nullopt;
  bool operator==(const DefaultRoute&) const = default;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // Every adapter, in the system's order (by interface index on Linux).
  virtual std::expected<std::vector<Adapter>, SocketError> list_adapters() = 0;
  // The default routes, lowest metric first.
  virtual std::expected<std::vector<DefaultRoute>, SocketError> default_routes() = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<NetworkInterfaces> network_interfaces();
// Replaces the service (tests); nullptr restores the platform's own.
void set_network_interfaces(std::shared_ptr<NetworkInterfaces> service);

// The platform's own implementation.
std::shared_ptr<NetworkInterfaces> make_platform_network_interfaces();

}  // namespace vexo::platform
