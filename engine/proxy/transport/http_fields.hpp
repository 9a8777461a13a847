#pragma once
// Checks of the request texts that the HTTP-based layers (WebSocket, HTTP
// upgrade) build from configured values. Those come from share links and
// subscriptions: a CR or LF in a header name, a value or the path would end
// the line early and let the text add request lines of its own.

#include <string>
#include <string_view>

#include "engine/session/io_error.hpp"

namespace vexo::engine::proxy::transport {

// A header name: one or more token characters (RFC 9110).
bool is_http_token(std::string_view text);
// A header value: visible characters, spaces, tabs and bytes from 0x80 up;
// no CR, LF, NUL or other control character.
bool is_http_field_value(std::string_view text);
// A request path: visible ASCII characters only (no space, no control).
bool is_http_request_path(std::string_view text);

// The host as a URI or a Host header carries it: an IPv6 literal in
// brackets ("[::1]"), anything else (a name, an IPv4 address, a text that
// already has its port or brackets) as it is.
std::string uri_host(std::string_view host);

// The path as the request line carries it: "/" for an empty path, and a
// "/" before one that does not begin with it ("?ed=2048" -> "/?ed=2048").
std::string request_path(std::string_view path);

// None, or the InvalidInput error "{layer}: invalid header name {quoted}"
// or "{layer}: invalid value of header {quoted}" (the value itself is not
// shown: it may be a credential).
session::IoResult<void> check_request_header(std::string_view layer, std::string_view name, std::string_view value);

}  // namespace vexo::engine::proxy::transport
