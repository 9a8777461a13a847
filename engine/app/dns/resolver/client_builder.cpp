/*
 * Hands build_dns_clients out as a ClientBuilder: the lambda passes the server span through and
 * moves the handles and settings on.
 */
#include "engine/app/dns/resolver/client_builder.hpp"

namespace vexo::engine::dns {

ClientBuilder default_client_builder() {
  return [](std::span<const config::NameServer> servers, DnsResolverPtr default_resolver,
            stream::HandlerMapPtr outbounds, ClientBuildSettings settings) {
    return build_dns_clients(servers, std::move(default_resolver), std::move(outbounds), std::move(settings));
  };
}

}  // namespace vexo::engine::dns
