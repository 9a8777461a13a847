#pragma once
// The adapters as the network-DNS reading needs them: name, state, the
// interface type, the default routes that leave through each (metric and
// gateway) and the name servers it hands out. Windows would take all of it
// from IP Helper's adapter listing; Linux reads the links and routes over
// rtnetlink, the kind from /sys/class/net and the servers from the
// resolver's files. Tests replace the service with FakeNetworkDns, or
// point the Linux reader at fixture files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace vexo::platform {

// The IANA interface types the reading tells apart (Windows' IfType).
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeMobile = 243;      // WWAN PP
inline constexpr std::uint32_t kIfTypeMobileCdma = 244;  // WWAN PP2

struct DnsAdapter {
  std::string name;
  bool up = false;
  std::uint32_t if_type = kIfTypeOther;
  // The smallest metric of the family's default routes through the
  // adapter; 0 without one.
  std::uint32_t ipv4_metric = 0;
  std::uint32_t ipv6_metric = 0;
  // The next hops of those routes; a route without one (point-to-point)
  // gives the family's unspecified address, as route_table lists on-link
  // rows.
  std::vector<IpBytes> gateways;
  // The name servers, in the order handed out.
  std::vector<IpBytes> dns_servers;
  bool operator==(const DnsAdapter&) const = default;
};

class NetworkDns {
 public:
  virtual ~NetworkDns() = default;
  // Every adapter, in the system's order. Blocking.
  virtual std::expected<std::vector<DnsAdapter>, SocketError> list_dns_adapters() = 0;
};

// Where the Linux reader looks; tests point these at fixture files.
struct NetworkDnsPaths {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // systemd-resolved's list of the upstream servers behind its stub.
  std::filesystem::path resolved_upstream = "/run/systemd/resolve/resolv.conf";
  std::filesystem::path sys_class_net = "/sys/class/net";
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<NetworkDns> network_dns();
// Replaces the service (tests); nullptr restores the platform's own.
void set_network_dns(std::shared_ptr<NetworkDns> service);
std::shared_ptr<NetworkDns> make_platform_network_dns();

// The name servers of a resolv.conf text: the address of each "nameserver"
// line, in order, a scope ("%eth0") dropped; lines that are no address are
// skipped.
std::vector<IpBytes> resolv_conf_servers(std::string_view text);

}  // namespace vexo::platform
