/*
 * Maps a transport to the label shown in request logs; a value outside the enumerators ends as
 * "UDP".
 */
#include "engine/app/dns/server_types.hpp"

namespace vexo::engine::dns {

std::string_view dns_transport_text(DnsTransport transport) {
  switch (transport) {
    case DnsTransport::Udp:
      return "UDP";
    case DnsTransport::Tcp:
      return "TCP";
    case DnsTransport::Tls:
      return "TLS";
    case DnsTransport::Https:
      return "HTTPS";
    case DnsTransport::H3:
      return "H3";
  }
  return "UDP";
}

}  // namespace vexo::engine::dns
