#pragma once
// The "h2" network of the stream outbounds: one HTTP/2 connection per
// proxied connection over the stream below (normally TLS), one GET request
// whose body carries the client's bytes and whose response body the
// server's. Never pooled.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/h2/h2_opts.hpp"
#include "engine/proxy/transport/stream_transport.hpp"

namespace vexo::engine::proxy::transport::h2 {

struct H2Options {
  std::vector<std::string> hosts;  // at least one; each request takes one at random
  std::string path = "/";          // a path-and-query
  std::vector<Header> headers;     // a header named "host" is left out of requests

  bool operator==(const H2Options&) const = default;
};

// The request path of a path-and-query text: "/" for an empty text, a
// leading "/" added when it has none; an error for text that is no
// path-and-query (spaces, bad percent escapes, ...).
std::expected<std::string, std::string> parse_request_path(std::string_view text);

// From "h2-opts": its hosts, or only `fallback_host` when it gives none;
// its path through parse_request_path; no headers. The converters report
// an error as "invalid h2 options".
std::expected<H2Options, std::string> build_h2_options(const H2Opt& opt, std::string_view fallback_host);

// The request to `host`: GET https://{host}{path} with the configured
// headers except "host", names lower-cased.
RequestHead h2_request_head(const H2Options& options, std::string_view host);

// The layer's handshake over `inner`: the HTTP/2 connection with default
// settings and its driver task (ERROR "h2 error: {}" when it ends with an
// error), the request to a random host, and its response head (any status).
// Errors: the HTTP/2 error's I/O error, else "h2 io error"; a request that
// cannot be built, InvalidInput "build req: ...".
boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> h2_connect(const H2Options& options,
                                                                             stream::ProxyStreamPtr inner);

StreamTransportPtr make_h2_transport(H2Options options);

}  // namespace vexo::engine::proxy::transport::h2
