#pragma once
// How the resolver and the corporate servers turn name-server entries into
// upstream clients: build_dns_clients, or a stand-in that tests give.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <vector>

#include "engine/app/dns/client/build_clients.hpp"

namespace vexo::engine::dns {

using ClientBuilder = std::function<boost::asio::awaitable<std::vector<UpstreamClientPtr>>(
    std::span<const config::NameServer> servers, DnsResolverPtr default_resolver, stream::HandlerMapPtr outbounds,
    ClientBuildSettings settings)>;

// build_dns_clients itself.
ClientBuilder default_client_builder();

}  // namespace vexo::engine::dns
