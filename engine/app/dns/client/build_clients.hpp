#pragma once
// build_dns_clients: the upstream clients of a list of name-server entries,
// in entry order, without the entries that failed (each skipped with a
// warning). DHCP entries become DhcpClients; the others DnsClients whose
// server address is fixed now (a domain host is resolved once through
// `default_resolver`). No connection is made here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/app/dns/upstream_client.hpp"
#include "engine/config/dns_config.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::dns {

struct ClientBuildSettings {
  std::optional<config::ClientSubnet> client_subnet;
  std::optional<std::uint32_t> routing_mark;
  // The anchors of the DoT and DoH certificate checks; none: the engine's
  // shared store (the system's).
  tls::TrustedRootsPtr trust_roots;
};

boost::asio::awaitable<std::vector<UpstreamClientPtr>> build_dns_clients(std::span<const config::NameServer> servers,
                                                                         DnsResolverPtr default_resolver,
                                                                         stream::HandlerMapPtr outbounds,
                                                                         ClientBuildSettings settings);

}  // namespace vexo::engine::dns
