#pragma once
// The WebSocket upgrade request of one connection, built from the layer's
// options before the handshake: the request line's path, the headers in the
// order they are sent, and the early-data header, which carries the
// placeholder "xxoo" until the first write puts its bytes there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::transport::ws {

inline constexpr std::string_view kEarlyDataPlaceholder = "xxoo";
inline constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key";

struct UpgradeRequest {
  std::string uri;     // "ws://{host}:{port}{path}", an IPv6 host in brackets
  std::string target;  // the request line's path: the options' path, "/" when empty
  // In sending order. The Sec-WebSocket-Key value is empty here: the
  // handshake draws a fresh key and checks the server's answer against it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::size_t> early_data;  // index of the early-data header
};

// Connection, Upgrade, Sec-WebSocket-Version, Sec-WebSocket-Key; then the
// configured headers in the map's order (a "Host" entry with an empty value
// is skipped, one with a value is the Host header; entries named like one of
// the four handshake headers are skipped, since a second copy of those
// breaks the handshake); then "Host: {host}" unless a configured one was
// sent; then, with max_early_data above 0, the early-data header.
//
// Fails with an InvalidInput error naming what cannot go into a request: a
// header name that is not a token, a value with CR, LF or another control
// byte, such a host or path, or an empty early-data header name while
// max_early_data is above 0.
session::IoResult<UpgradeRequest> build_upgrade_request(const WebSocketOptions& options);

// Puts `data` into the early-data header (URL-safe Base64 without padding)
// in place of the placeholder. Nothing when the request has no such header.
void set_early_data(UpgradeRequest& request, std::span<const std::uint8_t> data);

}  // namespace vexo::engine::proxy::transport::ws
