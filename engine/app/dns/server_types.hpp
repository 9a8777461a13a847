#pragma once
// What the DNS server side shares between its listeners: the request a
// listener hands to the one request handler, the handler itself, and the
// TLS identity of the encrypted listeners.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/dns/dns_message.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dns {

enum class DnsTransport : std::uint8_t { Udp, Tcp, Tls, Https, H3 };
// "UDP", "TCP", "TLS", "HTTPS", "H3".
std::string_view dns_transport_text(DnsTransport transport);

struct DnsServerRequest {
  DnsMessage message;
  DnsTransport transport = DnsTransport::Udp;
  session::SocketAddr client;
};

// The response to send, or none: nothing is sent to the client. The
// listener encodes it (and, over UDP, truncates it to the client's size).
using DnsRequestHandler = std::function<boost::asio::awaitable<std::optional<DnsMessage>>(DnsServerRequest)>;

// One certificate chain (end entity first, DER) and its private key
// (PKCS#8 DER), presented by every TLS connection of a listener.
struct DnsServerIdentity {
  std::vector<Bytes> chain_der;
  Bytes key_pkcs8_der;
};
using DnsServerIdentityPtr = std::shared_ptr<const DnsServerIdentity>;

}  // namespace vexo::engine::dns
