#pragma once
// The computer's local IPv4 networks, as a corporate connection keeps them
// out of its tunnel when the profile allows the local network: one entry
// per distinct network of an active adapter, in adapter order. Read from
// platform/network_interfaces; a test or a caller may set an override list
// that replaces what the adapters say.

#include <optional>
#include <span>
#include <vector>

#include "core/records/ip_addresses.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::core::corporate {

// The friendly name of this program's own routing adapter, which never
// counts as a local network.
inline constexpr std::string_view kRoutingAdapterName = "VexoWGRouting";

// The local networks of these adapters: adapters that are up, not loopback
// and not the routing adapter; their IPv4 unicast addresses outside
// 127.0.0.0/8, 169.254.0.0/16 and 0.0.0.0, each with its own prefix length
// (32 without a netmask) and its host bits cleared. Pure.
std::vector<records::Ipv4Network> local_networks_of(std::span<const platform::Adapter> adapters);

// The override list when one is set, else the adapters' networks; an
// adapter listing that fails is logged and gives an empty list.
std::vector<records::Ipv4Network> read_local_networks();

// Sets (or, with none, clears) the process-wide override list.
void set_local_networks_override(std::optional<std::vector<records::Ipv4Network>> networks);

}  // namespace vexo::core::corporate
