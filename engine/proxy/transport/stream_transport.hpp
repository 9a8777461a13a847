#pragma once
// StreamTransport: one layer that wraps the stream to a proxy server before
// the protocol speaks (TLS, and later WebSocket, HTTP/2, gRPC ...). The
// carrier dials the server and applies at most a TLS layer directly on the
// TCP connection and one network layer on top of it, under one 15-second
// handshake deadline.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/stream/connector.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::transport {

using stream::ProxyStreamPtr;
using session::IoError;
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

// What separates the pooled connections of one transport instance: the
// dial's interface binding and the connector that dials. The server is not
// part of it, since each instance (one outbound) owns its own pool.
struct PoolKey {
  // The name of the OutboundInterface, when the dial has one.
  std::optional<std::string> interface_name;
  // The rest of that OutboundInterface (its name left empty); none without
  // a binding.
  std::optional<session::OutboundInterface> interface_facts;
  // The identity of the dialling Connector, never dereferenced.
  const void* connector = nullptr;

  bool operator==(const PoolKey&) const = default;
};

struct PoolKeyHash {
  std::size_t operator()(const PoolKey& key) const;
};

PoolKey make_pool_key(const stream::InterfacePtr& iface, const stream::ConnectorPtr& connector);

// Opens the byte stream a pooled connection runs on: the server dialled
// through the default connector, with the TLS layer on it when there is
// one. It may be called any number of times.
using PoolDial = std::function<boost::asio::awaitable<IoResult<ProxyStreamPtr>>()>;

struct PooledStream {
  ProxyStreamPtr stream;
  // The probe of the connection the stream rides on; only when the call
  // did not dial that connection itself.
  stream::StreamHandlePtr probe;
};

// The face of a network layer that hands out streams on shared HTTP/2
// connections (gRPC, and XHTTP when it has a pool).
class PooledTransport {
 public:
  virtual ~PooledTransport() = default;
  // A stream on a pooled connection of `key`, dialling through `dial` when
  // the pool needs a new connection.
  virtual boost::asio::awaitable<IoResult<PooledStream>> get(PoolKey key, PoolDial dial) const = 0;
  // Drops the pool's connections that carry no stream.
  virtual void close_idle() const = 0;
};

class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // The layer's handshake over `inner`.
  virtual boost::asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const = 0;
  // As proxy_stream; TLS layers also return their splice switches.
  virtual boost::asio::awaitable<IoResult<SplicableStream>> proxy_stream_splicable(ProxyStreamPtr inner) const;
  // The layer's pooled face, which lives as long as the layer; none for
  // every layer but the pooled HTTP/2 ones.
  virtual const PooledTransport* pooled() const { return nullptr; }
  // What the carrier names a stalled handshake of this layer: "the TLS
  // handshake" for TLS layers, "the transport's handshake" for the others.
  virtual bool is_tls() const { return false; }
};

using StreamTransportPtr = std::shared_ptr<const StreamTransport>;

inline constexpr std::chrono::seconds kHandshakeDeadline{15};

struct CarrierResult {
  ProxyStreamPtr stream;
  std::optional<SpliceSwitches> switches;
  // The pooled connection's probe, as the pooled face handed it out; the
  // protocol keeps it as its stream's shared handle.
  stream::StreamHandlePtr probe;
  bool pooled = false;
};

// Without an explicit `connector`, with pooling on and a network layer that
// has a pooled face: a stream of that face (pooled = true, no switches; the
// pool bounds its own dials, and its dial applies `tls`).
// Otherwise dials host:port through `connector` (the shared direct connector
// when null), then runs `tls` and `network` in that order under the
// handshake deadline: "{the TLS handshake|the transport's handshake} did not
// finish within 15 s of the TCP connection" (TimedOut). `deadline` is
// shorter only in tests; the text names its length in seconds.
boost::asio::awaitable<IoResult<CarrierResult>> transport_carrier(
    stream::ConnectorPtr connector, stream::ResolverPtr resolver, std::string host, std::uint16_t port,
    stream::InterfacePtr iface, StreamTransportPtr tls, StreamTransportPtr network, bool splice,
    std::chrono::milliseconds deadline = kHandshakeDeadline);

// The process-wide HTTP/2 pooling switch (on at start). Answers the previous
// value; a change is logged at INFO as "HTTP/2 connection pool on|off".
bool set_connection_pool_enabled(bool enabled);
bool connection_pool_enabled();

// The dial a pooled face gets from the carrier: owns copies of what it
// needs, so the pool may keep it and call it again.
PoolDial make_pool_dial(stream::ConnectorPtr connector, stream::ResolverPtr resolver, std::string host,
                        std::uint16_t port, stream::InterfacePtr iface, StreamTransportPtr tls);

}  // namespace vexo::engine::proxy::transport
