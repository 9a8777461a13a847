#pragma once
// The route set of one corporate connection, worked out from what the
// gateway pushed at link-up, the profile's choices and the computer's local
// networks, and the Connected information the UI shows for it. Pure: the
// manager calls these with its registry locked.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/api_types.hpp"
#include "core/bridge/corporate_values.hpp"
#include "core/records/ip_addresses.hpp"
#include "engine/app/corporate/route_set.hpp"
#include "engine/proxy/openconnect/zavira.hpp"

namespace vexo::core::corporate {

using engine::corporate::CorpRouteSet;
using engine::proxy::openconnect::ZaviraConfig;

// What the Connected state carries (the bridge's value).
using bridge::CorpConnectedInfo;

// Used when the gateway pushed no split-include list and the profile does
// not send everything: 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
std::vector<engine::session::IpNetwork> default_corporate_networks();

// The profile's "userNets" that read as networks, host bits cleared; texts
// that do not read are skipped.
std::vector<engine::session::IpNetwork> user_networks_of(const bridge::CorpProfile& profile);

// The registrable domain of the gateway address's host by the public-suffix
// list; none for an address that does not read, an IP host, or a host that
// is itself a public suffix.
std::optional<std::string> gateway_registrable_domain(std::string_view server_url);

// The reverse-lookup zones of one IPv4 network ("2.1.10.in-addr.arpa").
std::vector<std::string> reverse_zones(const records::Ipv4Network& network);

CorpRouteSet build_route_set(const bridge::CorpProfile& profile, const ZaviraConfig& info,
                             std::span<const records::Ipv4Network> local_networks,
                             std::span<const engine::session::IpAddr> gateway_addresses);

CorpConnectedInfo build_connected_info(const bridge::CorpProfile& profile, const ZaviraConfig& info,
                                       const CorpRouteSet& route_set,
                                       std::span<const records::Ipv4Network> local_networks,
                                       std::uint64_t connected_since, std::optional<std::uint64_t> session_deadline);

}  // namespace vexo::core::corporate
