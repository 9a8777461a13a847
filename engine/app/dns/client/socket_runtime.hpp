#pragma once
// DnsSocketRuntime: how a DnsClient's transports get their sockets. It
// never opens one itself: each TCP connection and UDP socket is asked of
// the name server's outbound (DIRECT unless the entry names a proxy) as a
// session of inbound kind "Ignore", bound to the entry's interface (or to
// the engine-wide default interface as it is when the socket opens) and
// carrying the routing mark. One runtime per connect attempt.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "engine/app/net/outbound_interface.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::dns {

using session::IoResult;
using session::SocketAddr;

// A fixed interface, or the engine-wide default read at each socket.
struct InterfaceChoice {
  std::shared_ptr<const session::OutboundInterface> fixed;
  const net::OutboundInterfaceSlot* fallback = &net::DEFAULT_OUTBOUND_INTERFACE;

  std::shared_ptr<const session::OutboundInterface> current() const {
    if (fixed) return fixed;
    return fallback != nullptr ? fallback->load() : nullptr;
  }
};

// The UDP socket handed to a UDP transport: the outbound's datagram
// channel. Sends and receives are each serialised by a lock of their own,
// so one send and one receive may be pending together (the channel allows
// that, and a receive that waits for an answer must not stop the next
// query from leaving).
class DnsProxySocket {
 public:
  explicit DnsProxySocket(stream::ProxyDatagramPtr datagram);
  ~DnsProxySocket();

  // One datagram towards `target` (source: the unspecified address of its
  // family); answers the full length, or the channel's error.
  boost::asio::awaitable<IoResult<std::size_t>> send_to(std::span<const std::uint8_t> bytes, SocketAddr target);
  // The next datagram, cut to `buf`'s length, with its source. Fails with
  // "dns proxy outbound is closed" (kind UnexpectedEof) once the channel
  // has ended, and with "packet source addr can't be a domain for dns
  // proxy" (kind InvalidData) for a datagram from a name.
  boost::asio::awaitable<IoResult<std::pair<std::size_t, SocketAddr>>> recv_from(std::span<std::uint8_t> buf);
  // Ends the channel; a pending receive then fails as closed.
  boost::asio::awaitable<void> close();

 private:
  stream::ProxyDatagramPtr datagram_;
  stream::AsyncRwLock send_lock_;
  stream::AsyncRwLock recv_lock_;
};

class DnsSocketRuntime {
 public:
  DnsSocketRuntime(InterfaceChoice iface, std::optional<std::uint32_t> routing_mark, stream::OutboundHandlerPtr proxy,
                   DnsResolverPtr resolver);

  // The session of one socket towards `server`.
  session::Session session_for(session::Network network, const SocketAddr& server) const;

  boost::asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_tcp(SocketAddr server) const;
  boost::asio::awaitable<IoResult<std::unique_ptr<DnsProxySocket>>> bind_udp(SocketAddr server) const;

 private:
  InterfaceChoice iface_;
  std::optional<std::uint32_t> routing_mark_;
  stream::OutboundHandlerPtr proxy_;
  DnsResolverPtr resolver_;
};

// 0.0.0.0:0 or [::]:0, after `addr`'s family.
SocketAddr unspecified_like(const SocketAddr& addr);

}  // namespace vexo::engine::dns
