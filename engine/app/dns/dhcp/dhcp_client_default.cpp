// The client as build_dns_clients makes it for a DHCP entry. Kept apart so
// that code which gives its own builder links without the client builder.

#include "engine/app/dns/dhcp/dhcp_client.hpp"

namespace vexo::engine::dns {

UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface) {
  DhcpClientOptions options;
  options.build_clients = build_dns_clients;
  return make_dhcp_client(std::move(iface), std::move(options));
}

}  // namespace vexo::engine::dns
