/*
 * Joins a host and a port into one string, bracketing a host that contains a colon.
 */
#include "base/encoding/host_port.hpp"

namespace vexo::encoding {

std::string join_host_port(std::string_view host, std::uint16_t port) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string out;
  // Eight bytes cover the longest addition: two brackets, the colon and five port digits.
  out.reserve(host.size() + 8);
  if (bracketed) out += '[';
  out += host;
  if (bracketed) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace vexo::encoding
