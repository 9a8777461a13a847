#pragma once
// DnsConnection: one live connection of a DnsClient to its server (a UDP
// socket, a TCP or TLS stream with length framing, an HTTP/2 session).
// Queries reach the connection's background work through a bounded queue;
// the connection ends when its background work ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/dns/dns_message.hpp"

namespace vexo::engine::dns {

enum class QueryFailureKind : std::uint8_t {
  // The request queue is full; the query was not sent.
  Busy,
  // The connection's background work is gone ("receiver was canceled").
  Closed,
  // Anything else: a time-out, a refused answer, a stream error.
  Other,
};

struct QueryFailure {
  QueryFailureKind kind = QueryFailureKind::Other;
  std::string text;
};

class DnsConnection {
 public:
  virtual ~DnsConnection() = default;
  // Sends one query and answers the matching answer.
  virtual boost::asio::awaitable<std::expected<DnsMessage, QueryFailure>> query(DnsMessage message) = 0;
  // Whether the background work still runs.
  virtual bool alive() const = 0;
  // Why it ended, once it has: "the connection closed" or "the connection
  // failed: {}".
  virtual std::string end_reason() const = 0;
  // Ends the background work and its socket or stream.
  virtual void close() = 0;
};

using DnsConnectionPtr = std::shared_ptr<DnsConnection>;

}  // namespace vexo::engine::dns
