#pragma once
// What the TUN inbound does with what its IP stack hands out: each TCP
// connection becomes a dispatched stream of its own; all UDP traffic of one
// run-loop iteration is one dispatched datagram session (TunDatagram) over
// two bounded queues, except DNS questions, which the engine's resolver
// answers directly when the DNS hijack is on.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/tun/ipstack/stack.hpp"
#include "engine/proxy/tun/ipstack/tcp_stream.hpp"
#include "engine/proxy/tun/tun_settings.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::tun {

// Each direction between the stack and the dispatcher holds this many
// datagrams; a sender waits while its queue is full.
inline constexpr std::size_t kTunUdpQueueCapacity = 32;
// Hijacked questions answered at the same time; more are dropped, not
// queued, so that a burst cannot pile up tasks behind a slow resolver.
inline constexpr std::size_t kDnsHijackLimit = 256;

using TunUdpQueue = stream::AsyncQueue<stream::UdpPacket>;
using TunUdpQueuePtr = std::shared_ptr<TunUdpQueue>;

// The sending side of the TUN's datagram session: datagrams of the
// dispatcher toward the stack. Its errors are broken pipe "the TUN's UDP is
// closed" once the queue's receiving side is gone.
class TunUdpSink {
 public:
  explicit TunUdpSink(TunUdpQueuePtr queue) : queue_(std::move(queue)) {}

  // Waits until the queue has room for one datagram.
  boost::asio::awaitable<session::IoResult<void>> ready();
  // Queues `packet` into the room ready() found (moved from on success);
  // false when a sender took that room first, the packet is then kept.
  session::IoResult<bool> send(stream::UdpPacket& packet);
  session::IoResult<void> flush() { return {}; }
  session::IoResult<void> close() { return {}; }

 private:
  TunUdpQueuePtr queue_;
};

// The datagram session handed to dispatch_datagram: it receives what the
// applications sent (`rx`, TUN to dispatcher) and sends the answers back
// (`tx`, dispatcher to TUN). Closing or dropping it ends both queues.
class TunDatagram final : public stream::ProxyDatagram {
 public:
  TunDatagram(TunUdpQueuePtr rx, TunUdpQueuePtr tx) : rx_(std::move(rx)), tx_(tx), sink_(std::move(tx)) {}
  ~TunDatagram() override;

  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  boost::asio::awaitable<session::IoResult<void>> send_to(stream::UdpPacket packet) override;
  boost::asio::awaitable<session::IoResult<void>> close() override;

 private:
  TunUdpQueuePtr rx_;
  TunUdpQueuePtr tx_;
  TunUdpSink sink_;
};

// One TCP connection of the stack handed to the dispatcher; ends when the
// dispatcher's relay does.
boost::asio::awaitable<void> tun_stream_inbound(std::unique_ptr<ipstack::TcpStream> stream,
                                                std::optional<std::uint32_t> so_mark,
                                                proxy::inbound::InboundDispatcherPtr dispatcher,
                                                OutboundInterfaceSource outbound_interface);

// Reads every datagram of the stack's UDP socket until it ends: multicast
// is dropped, DNS questions are answered when `dns_hijack` is on (at most
// `hijack_limit` at a time, each in a task of its own that may outlive this
// one), the rest goes into `to_dispatcher`.
boost::asio::awaitable<void> tun_datagram_inbound(ipstack::UdpSocket& udp, TunUdpQueuePtr to_dispatcher,
                                                  dns::DnsResolverPtr resolver, bool dns_hijack,
                                                  std::size_t hijack_limit = kDnsHijackLimit);

// Writes the dispatcher's datagrams into the stack until `from_dispatcher`
// is closed and empty; closes it when it ends (also when cancelled), so the
// dispatcher's later sends fail.
boost::asio::awaitable<void> tun_datagram_return(TunUdpQueuePtr from_dispatcher, ipstack::PacketOutbound outbound);

}  // namespace vexo::engine::proxy::tun
