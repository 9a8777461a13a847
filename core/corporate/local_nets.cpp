/*
 * Turns the adapter list into distinct IPv4 networks. read_local_networks() prefers the override
 * and otherwise passes the platform's adapters to local_networks_of(), which filters them, masks
 * the addresses and drops duplicates while keeping the order.
 */
#include "core/corporate/local_nets.hpp"

#include <algorithm>
#include <bit>
#include <mutex>

#include "base/log/log.hpp"

namespace vexo::core::corporate {
namespace {

constexpr log::Logger kLocalNetsLog("vexo_wg_core::corporate::local_nets");

struct LocalNetsOverride {
  std::mutex mutex;
  std::optional<std::vector<records::Ipv4Network>> networks;
};

LocalNetsOverride& local_nets_override() {
  static LocalNetsOverride instance;
  return instance;
}

bool never_local(const records::Ipv4Bytes& a) {
  if (a[0] == 127) return true;
  if (a[0] == 169 && a[1] == 254) return true;
  return a == records::Ipv4Bytes{0, 0, 0, 0};
}

// The prefix length of an IPv4 netmask: its leading one bits.
std::uint8_t netmask_prefix(const platform::IpBytes& mask) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits = (bits << 8) | mask.bytes[i];
  return static_cast<std::uint8_t>(std::countl_one(bits));
}

}  // namespace

std::vector<records::Ipv4Network> local_networks_of(std::span<const platform::Adapter> adapters) {
  std::vector<records::Ipv4Network> out;
  for (const auto& adapter : adapters) {
    if (!adapter.up || adapter.loopback || adapter.name == kRoutingAdapterName) continue;
    std::vector<records::Ipv4Network> own;
    for (const auto& entry : adapter.addresses) {
      if (entry.address.v6) continue;
      const auto address = entry.address.v4();
      if (never_local(address)) continue;
      std::uint8_t prefix = 32;
      if (entry.netmask && !entry.netmask->v6) prefix = netmask_prefix(*entry.netmask);
      records::Ipv4Network network{address, prefix};
      network.address = records::network_address(network);
      if (std::ranges::find(own, network) == own.end()) own.push_back(network);
    }
    for (const auto& network : own) {
      if (std::ranges::find(out, network) == out.end()) out.push_back(network);
    }
  }
  return out;
}

std::vector<records::Ipv4Network> read_local_networks() {
  {
    auto& o = local_nets_override();
    std::lock_guard lock(o.mutex);
    // An override that holds an empty list still counts as set: the result is empty and the
    // adapters are not read.
    if (o.networks) return *o.networks;
  }
  auto adapters = platform::network_interfaces()->list_adapters();
  if (!adapters) {
    kLocalNetsLog.warn("local networks: adapters could not be read", {{"error", adapters.error().text}});
    return {};
  }
  return local_networks_of(*adapters);
}

void set_local_networks_override(std::optional<std::vector<records::Ipv4Network>> networks) {
  auto& o = local_nets_override();
  std::lock_guard lock(o.mutex);
  o.networks = std::move(networks);
}

}  // namespace vexo::core::corporate
