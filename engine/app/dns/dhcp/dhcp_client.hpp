#pragma once
// DhcpClient: the upstream client of a "dhcp://IFACE" name server. It
// learns the DNS servers of the interface's DHCP server with a DISCOVER
// broadcast, queries them as plain UDP clients, and learns them again when
// the interface's network changed or after an hour.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/app/dns/client/build_clients.hpp"
#include "engine/app/dns/upstream_client.hpp"
#include "engine/session/outbound_interface.hpp"

namespace vexo::engine::dns {

inline constexpr std::chrono::milliseconds kDhcpProbeLimit{10'000};
inline constexpr std::chrono::milliseconds kDhcpQueryLimit{60'000};
inline constexpr std::chrono::milliseconds kDhcpCheckInterval{20'000};
inline constexpr std::chrono::milliseconds kDhcpExpiry{3'600'000};

using DhcpServers = std::expected<std::vector<boost::asio::ip::address_v4>, std::string>;

// Broadcasts a DHCPDISCOVER from 0.0.0.0:68 on `iface` to
// 255.255.255.255:67 and answers the DNS servers of the first DHCPOFFER
// for it, or "dhcp timeout" when none came within `limit`. Needs the
// privileges to bind port 68 and pin a socket to a device.
boost::asio::awaitable<DhcpServers> probe_dhcp_name_servers(session::OutboundInterface iface,
                                                            std::chrono::milliseconds limit = kDhcpProbeLimit);

using DhcpProbe = std::function<boost::asio::awaitable<DhcpServers>(session::OutboundInterface iface)>;
using ClientBuilder = std::function<boost::asio::awaitable<std::vector<UpstreamClientPtr>>(
    std::span<const config::NameServer> servers, DnsResolverPtr default_resolver, stream::HandlerMapPtr outbounds,
    ClientBuildSettings settings)>;

struct DhcpClientOptions {
  // Makes the clients of the learnt servers; make_dhcp_client(iface) gives
  // build_dns_clients. Empty: no clients are made.
  ClientBuilder build_clients;
  // Empty: probe_dhcp_name_servers with `probe_limit`.
  DhcpProbe probe;
  std::chrono::milliseconds probe_limit = kDhcpProbeLimit;
  // The whole query over the learnt clients, and the batch inside it.
  std::chrono::milliseconds query_limit = kDhcpQueryLimit;
  std::chrono::milliseconds batch_limit = kBatchLimit;
  // How often the interface's network is looked at, and how long learnt
  // servers are kept at most.
  std::chrono::milliseconds check_interval = kDhcpCheckInterval;
  std::chrono::milliseconds expiry = kDhcpExpiry;
  // Empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// `iface` is the interface as looked up when the entry was built.
UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface);
UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface, DhcpClientOptions options);

}  // namespace vexo::engine::dns
