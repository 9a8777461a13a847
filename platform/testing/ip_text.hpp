#pragma once
// Test support: addresses written as text. Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "platform/network_interfaces.hpp"

namespace vexo::platform::testing {

// "10.0.0.1" or "fd00::1"; text that is neither gives the IPv6 "::".
inline IpBytes ip_bytes(const char* text) {
  IpBytes out;
  if (::inet_pton(AF_INET, text, out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (::inet_pton(AF_INET6, text, out.bytes.data()) != 1) out.bytes = {};
  return out;
}

// An IPv4 socket address.
inline sockaddr_in sockaddr_v4(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

}  // namespace vexo::platform::testing
