// libFuzzer target: the gateway address parser and the redirect target
// resolution over arbitrary text. A parsed address is written back as a
// URL that parses to the same host and port.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/proxy/openconnect/tls.hpp"
#include "engine/testing/fuzz_support.hpp"

using namespace vexo::engine::proxy::openconnect;
using vexo::engine::fuzz_support::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_gateway_address(text);
  if (!parsed) {
    check(parsed.error().kind == SignInError::Kind::Protocol && !parsed.error().text.empty());
  } else {
    check(!parsed->host.empty() && parsed->port != 0 && parsed->path.starts_with("/"));
    const auto again = parse_gateway_address(gateway_url(*parsed));
    check(again && again->host == parsed->host && again->port == parsed->port);
  }
  const GatewayAddress current{"vpn.example.com", "/", 443};
  const auto target = resolve_location(text, current);
  if (target) {
    if (const auto* same = std::get_if<SamePath>(&*target)) check(same->path.starts_with("/"));
    if (const auto* other = std::get_if<OtherGateway>(&*target)) {
      check(other->address.host != current.host || other->address.port != current.port);
    }
  }
  return 0;
}
