#pragma once
// The "xhttp" network of the stream outbounds: a proxied connection carried
// by HTTP/2 requests.
//
// - stream-one ("auto", "stream-one"; "stream-up" and "stream-down" fall
//   back to it with a WARN): one POST whose body is the upload and whose
//   response body the download;
// - packet-up: one GET for the download, and a numbered POST per uploaded
//   chunk, one after the other.
//
// Without a pool every proxied connection gets an HTTP/2 connection of its
// own over the stream below (normally TLS), watched by a keepalive PING
// task that ends with it. With a pool (XMUX, stream-one only) the layer's
// pooled face hands out stream-one requests on shared connections.

#include <boost/asio/awaitable.hpp>

#include "engine/proxy/transport/h2/h2_client.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"

namespace vexo::engine::proxy::transport::xhttp {

// Unpooled connections: push off, stream and connection windows of 16 MiB.
h2::ClientSettings unpooled_client_settings();

// The stream-one POST: authority the host, the stream-one path with the
// session's padding (the configured range, else 100-1000), the browser-like
// headers.
h2::RequestHead stream_one_head(const XhttpOptions& options, const RandomSource& random);
// The packet-up download GET of `session_path`, padded as stream-one.
h2::RequestHead packet_up_download_head(const XhttpOptions& options, const std::string& session_path,
                                        const RandomSource& random);
// The POST of chunk `seq`, padded only with a configured range, from the
// half that `sent` (bytes uploaded so far) selects.
h2::RequestHead packet_up_upload_head(const XhttpOptions& options, const std::string& session_path, std::uint64_t seq,
                                      std::uint64_t sent, const RandomSource& random);

// The unpooled paths over `inner`. Errors: the HTTP/2 error's I/O error
// (else "h2 io error"); a request that cannot be built, InvalidData;
// stream-one: a status outside 2xx, InvalidData "xhttp: server returned
// non-2xx status: {} (headers: {})"; packet-up: InvalidData "xhttp
// packet-up: GET returned {}".
boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> xhttp_stream_one(const XhttpOptions& options,
                                                                                   stream::ProxyStreamPtr inner);
boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> xhttp_packet_up(const XhttpOptions& options,
                                                                                  stream::ProxyStreamPtr inner);

class XhttpTransport final : public StreamTransport, public PooledTransport {
 public:
  explicit XhttpTransport(XhttpOptions options);

  // The mode's unpooled path.
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> proxy_stream(
      stream::ProxyStreamPtr inner) const override;
  // This layer's pooled face, when it has a pool.
  const PooledTransport* pooled() const override { return options_.pool ? this : nullptr; }

  // A stream-one request on a pooled connection; without a pool, Other
  // "xhttp: this mode is not pooled".
  boost::asio::awaitable<session::IoResult<PooledStream>> get(PoolKey key, PoolDial dial) const override;
  void close_idle() const override;

  const XhttpOptions& options() const { return options_; }

 private:
  XhttpOptions options_;
};

StreamTransportPtr make_xhttp_transport(XhttpOptions options);

}  // namespace vexo::engine::proxy::transport::xhttp
