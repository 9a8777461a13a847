#include "core/config/endpoint_resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/config/wg_proxy.hpp"
#include "base/encoding/text.hpp"

namespace vexo::core::config {

namespace {

std::string pin_name(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return encoding::ascii_lower(host);
}

}  // namespace

std::vector<records::SocketAddress> pinned_endpoint_addresses(std::string_view endpoint, const PinnedAddresses& pins) {
  endpoint = encoding::trim_white_space(endpoint);
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return {};
  const auto port = parse_decimal(endpoint.substr(colon + 1), 65535);
  if (!port) return {};
  const auto found = pins.find(pin_name(endpoint.substr(0, colon)));
  if (found == pins.end()) return {};
  std::vector<records::SocketAddress> out;
  out.reserve(found->second.size());
  for (const auto& ip : found->second) out.push_back({ip, static_cast<std::uint16_t>(*port)});
  return out;
}

std::expected<std::vector<records::SocketAddress>, std::string> SystemEndpointResolver::resolve(
    std::string_view host_port) {
  if (auto literal = records::parse_socket_address(host_port)) return std::vector{*literal};
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view port_text = host_port.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  const auto port = parse_decimal(port_text, 65535);
  if (!port) return std::unexpected("invalid port value");
  const std::string host(host_port.substr(0, colon));
  // getaddrinfo would read the name only up to a NUL.
  if (host.find('\0') != std::string::npos) return std::unexpected("the host name contains a NUL byte");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const char* reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected(std::string("failed to look up address information: ") + reason);
  }
  std::vector<records::SocketAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    records::SocketAddress address;
    address.port = static_cast<std::uint16_t>(*port);
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(address.ip.bytes.data(), &v4->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      address.ip.v6 = true;
      std::memcpy(address.ip.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace vexo::core::config
