#pragma once
// StreamTransport: one layer that wraps the stream to a proxy server before
// the protocol speaks (TLS, and later WebSocket, HTTP/2, gRPC ...). The
// carrier dials the server and applies at most a TLS layer directly on the
// TCP connection and one network layer on top of it, under one 15-second
// handshake deadline.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/stream/connector.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::transport {

using stream::ProxyStreamPtr;
using session::IoResult;

// Asks a splicable TLS stream to stop decrypting (read) or encrypting
// (write) and pass bytes straight to the stream below.
struct SpliceSwitches {
  std::shared_ptr<std::atomic<bool>> read;
  std::shared_ptr<std::atomic<bool>> write;
};

struct SplicableStream {
  ProxyStreamPtr stream;
  std::optional<SpliceSwitches> switches;
};

class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // The layer's handshake over `inner`.
  virtual boost::asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const = 0;
  // As proxy_stream; TLS layers also return their splice switches.
  virtual boost::asio::awaitable<IoResult<SplicableStream>> proxy_stream_splicable(ProxyStreamPtr inner) const;
  // What the carrier names a stalled handshake of this layer: "the TLS
  // handshake" for TLS layers, "the transport's handshake" for the others.
  virtual bool is_tls() const { return false; }
};

using StreamTransportPtr = std::shared_ptr<const StreamTransport>;

inline constexpr std::chrono::seconds kHandshakeDeadline{15};

struct CarrierResult {
  ProxyStreamPtr stream;
  std::optional<SpliceSwitches> switches;
  bool pooled = false;
};

// Dials host:port through `connector` (the shared direct connector when
// null), then runs `tls` and `network` in that order under the handshake
// deadline: "{the TLS handshake|the transport's handshake} did not finish
// within 15 s of the TCP connection" (TimedOut). `deadline` is shorter only
// in tests; the text names its length in seconds.
boost::asio::awaitable<IoResult<CarrierResult>> transport_carrier(stream::ConnectorPtr connector,
                                                                  stream::ResolverPtr resolver, std::string host,
                                                                  std::uint16_t port,
                                                                  stream::InterfacePtr iface,
                                                                  StreamTransportPtr tls, StreamTransportPtr network,
                                                                  bool splice,
                                                                  std::chrono::milliseconds deadline = kHandshakeDeadline);

// The process-wide HTTP/2 pooling switch (on at start). Answers the previous
// value; a change is logged at INFO as "HTTP/2 connection pool on|off".
bool set_connection_pool_enabled(bool enabled);
bool connection_pool_enabled();

}  // namespace vexo::engine::proxy::transport
