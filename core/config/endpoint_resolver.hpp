#pragma once
// Where a WireGuard endpoint's host name gets its addresses: the table of
// server addresses pinned for this connect, and a resolver of "host:port"
// texts (the operating system's lookup, or a test's fake).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/dns_entries.hpp"

namespace vexo::core::config {

// Host name (ASCII lower case, no trailing ".") to its pinned addresses, in
// the order they are to be tried.
using PinnedAddresses = std::map<std::string, std::vector<records::IpBytes>, std::less<>>;

// One socket address per pinned address of the endpoint's host, in table
// order, with the endpoint's port. The text is trimmed and split at its last
// ":"; the port is a decimal number up to 65535; the host is looked up in
// lower case without one trailing ".". Empty when the text has no ":", the
// port does not read or the host has no pin.
std::vector<records::SocketAddress> pinned_endpoint_addresses(std::string_view endpoint, const PinnedAddresses& pins);

class EndpointResolver {
 public:
  virtual ~EndpointResolver() = default;
  // The addresses of a "host:port" text in the resolver's order (possibly
  // none), or the fault's text.
  virtual std::expected<std::vector<records::SocketAddress>, std::string> resolve(std::string_view host_port) = 0;
};

// The operating system's host name lookup (getaddrinfo); blocks the calling
// thread until it answers. A literal "a.b.c.d:port" or "[v6]:port" is
// answered without a lookup; otherwise the text is split at its last ":"
// ("invalid socket address" without one), the port must be a decimal number
// up to 65535 with an optional "+" ("invalid port value"), and the part
// before it is looked up.
class SystemEndpointResolver final : public EndpointResolver {
 public:
  std::expected<std::vector<records::SocketAddress>, std::string> resolve(std::string_view host_port) override;
};

}  // namespace vexo::core::config
