#pragma once
// DhcpClient: the upstream client of a "dhcp://IFACE" name server. It
// learns the DNS servers of the interface's DHCP server with a DISCOVER
// broadcast, queries them as plain UDP clients, and learns them again when
// the interface's network changed or after an hour.

#include <memory>

#include "engine/app/dns/upstream_client.hpp"
#include "engine/session/outbound_interface.hpp"

namespace vexo::engine::dns {

// `iface` is the interface as looked up when the entry was built.
UpstreamClientPtr make_dhcp_client(session::OutboundInterface iface);

}  // namespace vexo::engine::dns
