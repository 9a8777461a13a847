#pragma once
// The "host:port" text of an endpoint.

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo::encoding {

// "host:port", with the host in brackets when it holds a colon (an IPv6
// address): "[::1]:53", "127.0.0.1:53", "dns.example:853".
std::string join_host_port(std::string_view host, std::uint16_t port);

}  // namespace vexo::encoding
