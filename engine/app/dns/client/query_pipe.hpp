#pragma once
// A DnsConnection over one message carrier (a UDP socket, or a TCP or TLS
// stream with 2-byte length framing): queries wait in a bounded queue for
// the connection's writer; each leaves with a fresh random id unique among
// the queries in flight, and an answer is taken only when its id and its
// question match a query in flight (on UDP also only from the server's
// address). Anything else is dropped and the query keeps waiting: a forged
// or stray datagram is never answered with. The caller's id comes back in
// the answer.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/app/dns/client/dns_connection.hpp"
#include "engine/app/dns/client/socket_runtime.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::dns {

// A 16-bit id from the system's strong generator: unpredictable ids keep
// off-path forgers guessing (RFC 5452).
std::uint16_t random_dns_id();

// What a connection's messages travel on; used by its two tasks only (one
// sending, one receiving, at the same time).
class MessageWire {
 public:
  virtual ~MessageWire() = default;
  virtual boost::asio::awaitable<IoResult<void>> send(std::span<const std::uint8_t> message) = 0;
  // The next message from the server; none at the end of the carrier.
  virtual boost::asio::awaitable<IoResult<std::optional<Bytes>>> receive() = 0;
  // Ends the carrier so that a pending receive ends (UDP); streams end
  // when the wire is dropped.
  virtual boost::asio::awaitable<void> close() { co_return; }
};

// Datagrams to `server`; those from any other source are dropped.
std::unique_ptr<MessageWire> udp_wire(std::unique_ptr<DnsProxySocket> socket, SocketAddr server);
// Messages with their 2-byte length in front (RFC 1035 4.2.2).
std::unique_ptr<MessageWire> framed_wire(stream::ProxyStreamPtr stream);

struct PipeOptions {
  // How long a query waits for its answer.
  std::chrono::nanoseconds query_limit = std::chrono::seconds(5);
  // Queries waiting for the writer; one more is refused as busy.
  std::size_t queue_depth = 32;
};

// Starts the connection's tasks on the calling executor (a strand).
boost::asio::awaitable<DnsConnectionPtr> start_query_pipe(std::unique_ptr<MessageWire> wire, PipeOptions options);

}  // namespace vexo::engine::dns
