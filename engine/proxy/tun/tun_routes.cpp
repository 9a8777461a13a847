#include "engine/proxy/tun/tun_routes.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "platform/route_table.hpp"

namespace vexo::engine::proxy::tun {
namespace {

constexpr log::Logger kLog("vexo_wg_core::tun");

using session::IoError;
using session::IoErrorKind;
using session::IpNetwork;

bool is_link_local_v6(const platform::IpBytes& ip) {
  return ip.v6 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// The adapter's address of that family. The link-local address the system
// gives every adapter once it is up does not count: the TUN has IPv6 only
// when one was configured, and routing all IPv6 into a TUN without it would
// take the machine's IPv6 away.
std::optional<platform::IpBytes> own_address(const platform::Adapter& adapter, bool v6) {
  for (const auto& entry : adapter.addresses) {
    if (entry.address.v6 == v6 && !is_link_local_v6(entry.address)) return entry.address;
  }
  return std::nullopt;
}

// The row's destination without host bits, which the system refuses.
platform::IpBytes network_address(const IpNetwork& network) {
  platform::IpBytes out;
  out.v6 = network.v6;
  const std::size_t size = network.v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t bit = i * 8;
    std::uint8_t mask = 0;
    if (network.prefix >= bit + 8) mask = 0xFF;
    else if (network.prefix > bit) mask = static_cast<std::uint8_t>(0xFF << (8 - (network.prefix - bit)));
    out.bytes[i] = network.octets[i] & mask;
  }
  return out;
}

IpNetwork net(bool v6, std::uint8_t first) {
  IpNetwork n;
  n.v6 = v6;
  n.octets[0] = first;
  n.prefix = 1;
  return n;
}

// Whether the table holds a route to the row's destination on the row's
// interface. Linux refuses a second IPv4 route of the same prefix and metric
// whatever its interface; only one on the TUN itself is ours already, one
// through another adapter would leave the TUN without that traffic.
bool on_adapter(const platform::RouteEntry& row) {
  auto rows = platform::route_table()->list();
  if (!rows) return false;
  return std::any_of(rows->begin(), rows->end(), [&](const platform::RouteEntry& r) {
    return r.destination == row.destination && r.prefix == row.prefix && r.ifindex == row.ifindex;
  });
}

// Adds one route; one already there on the adapter counts as added, but
// only the ones this call made go into `added` (a rollback leaves the
// others).
std::expected<void, IoError> add_tun_route(const platform::Adapter& adapter, const IpNetwork& network,
                                           std::vector<platform::RouteEntry>& added) {
  kLog.warn("adding route to destination {} via {}", network.to_string(), adapter.name);
  auto hop = own_address(adapter, network.v6);
  if (!hop) {
    return std::unexpected(IoError(IoErrorKind::NotFound, network.v6 ? "tun interface has no ipv6 address"
                                                                     : "tun interface has no ipv4 address"));
  }
  platform::RouteEntry row;
  row.destination = network_address(network);
  row.prefix = network.prefix;
  row.gateway = *hop;
  row.ifindex = adapter.index;
  row.metric = 0;
  auto made = platform::route_table()->add(row);
  if (made) {
    added.push_back(row);
    return {};
  }
  if (made.error().kind == platform::RouteError::Kind::AlreadyExists && on_adapter(row)) {
    kLog.debug("route to destination {} via {} already exists", network.to_string(), adapter.name);
    return {};
  }
  auto error = io_error_of(made.error().error);
  kLog.error("failed to add route to destination {} via {}: {}", network.to_string(), adapter.name, error.message());
  return std::unexpected(std::move(error));
}

// Routes that stayed after a failure would send traffic into a TUN that no
// one reads.
void remove_routes(const std::vector<platform::RouteEntry>& added, const std::string& device) {
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    if (auto removed = platform::route_table()->remove(*it); !removed) {
      kLog.warn("failed to remove a route via {} after a failed route setup: {}", device, removed.error().error.text);
    }
  }
}

bool set_dns(const platform::Adapter& adapter, bool v6) {
  platform::IpBytes server = v6 ? platform::IpBytes::v6_of(kHijackDnsV6) : platform::IpBytes::v4_of(kHijackDnsV4);
  auto set = platform::adapter_dns()->set_servers(adapter.index, v6, {server});
  if (!set) kLog.error("failed to set dns due to:{}", set.error().text);
  return set.has_value();
}

}  // namespace

IoError io_error_of(const platform::SocketError& error) {
  const IoErrorKind kind = error.code == 0
                               ? IoErrorKind::Other
                               : IoError::from_error_code(std::error_code(error.code, std::system_category())).kind();
  return IoError(kind, error.text);
}

std::expected<void, IoError> setup_tun_routes(const TunRunnerSettings& settings, const std::string& device,
                                              std::optional<std::uint32_t>* dns_set_on) {
  if (!settings.route_all && settings.routes.empty()) return {};

  auto adapters = platform::network_interfaces()->list_adapters();
  const platform::Adapter* adapter = nullptr;
  if (adapters) {
    for (const auto& a : *adapters) {
      if (a.name == device) {
        adapter = &a;
        break;
      }
    }
  }
  if (!adapter) return std::unexpected(IoError(IoErrorKind::NotFound, "tun interface " + device + " not found"));

  std::vector<IpNetwork> wanted;
  if (settings.route_all) {
    kLog.warn("route_all is enabled, all traffic will be routed through the tun interface");
    wanted = {net(false, 0), net(false, 128)};
    if (own_address(*adapter, true)) wanted.insert(wanted.end(), {net(true, 0), net(true, 0x80)});
  } else {
    wanted = settings.routes;
  }

  std::vector<platform::RouteEntry> added;
  for (const auto& network : wanted) {
    if (auto made = add_tun_route(*adapter, network, added); !made) {
      remove_routes(added, device);
      return made;
    }
  }

  if (settings.route_all && settings.dns_hijack) {
    kLog.warn("DNS hijack is enabled, setting fake DNS servers for the tun interface");
    // What a killed run left (its resolvconf record) would stand beside ours.
    platform::adapter_dns()->revert_left_over();
    bool set = set_dns(*adapter, false);
    // Without IPv6 routes an IPv6 server would be reached outside the TUN,
    // past the hijack.
    if (wanted.size() == 4) set = set_dns(*adapter, true) || set;
    if (set && dns_set_on) *dns_set_on = adapter->index;
  }
  return {};
}

void release_tun_dns(std::uint32_t ifindex, const std::string& device) {
  if (auto reverted = platform::adapter_dns()->revert(ifindex); !reverted) {
    kLog.warn("failed to take the dns servers off {}: {}", device, reverted.error().text);
  }
}

}  // namespace vexo::engine::proxy::tun
