// UDP over Hysteria2: each session has an id of the outbound's; its packets
// go out as QUIC datagrams (cut into fragments when they do not fit one)
// from one send task per session, and come back through the connection's
// receive loop into the session's queue.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"

namespace vexo::engine::proxy::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

using SendQueue = stream::AsyncQueue<stream::UdpPacket>;

// Holds only the two queues; the connection is kept alive by outgoing_udp through its
// ConnectionUse. Closing the outgoing queue is therefore how this object tells the task to finish
// and remove the session.
class HysteriaDatagramOutbound final : public stream::ProxyDatagram {
 public:
  HysteriaDatagramOutbound(std::shared_ptr<UdpReceiveQueue> received, std::shared_ptr<SendQueue> outgoing,
                           session::SocksAddr local)
      : received_(std::move(received)), outgoing_(std::move(outgoing)), local_(std::move(local)) {}
  // The send task shares ownership of its queue, so dropping the pointer alone would leave it
  // waiting in pop. The close ends its loop.
  ~HysteriaDatagramOutbound() override {
    outgoing_->close();
    received_->close();
  }

  // The queued address is where the packet came from, so it becomes the source, and the session's
  // own local address is filled in as the destination. An ended queue gives nullopt, not an error.
  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override {
    auto packet = co_await received_->pop();
    if (!packet) co_return std::nullopt;
    co_return stream::UdpPacket{std::move(packet->data), std::move(packet->address), local_, std::nullopt};
  }

  asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override {
    // try_push keeps the packet when it cannot take it, so no temporary
    // copy sits in the co_await expression.
    for (;;) {
      if (outgoing_->try_push(packet)) co_return IoResult<void>{};
      // The wait puts nothing in the queue, so the push is tried again after it. A full queue thus
      // slows the sender down instead of dropping packets; false means the queue has closed.
      const bool open = co_await outgoing_->wait_for_room();
      if (!open)
        co_return std::unexpected(IoError(session::IoErrorKind::BrokenPipe, "hysteria2 udp session is closed"));
    }
  }

  // Ends sending only: received_ stays open here until the destructor closes it.
  asio::awaitable<IoResult<void>> close() override {
    outgoing_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<UdpReceiveQueue> received_;
  std::shared_ptr<SendQueue> outgoing_;
  session::SocksAddr local_;
};

// One session's send task: until its queue closes or a send fails.
asio::awaitable<void> outgoing_udp(ConnectionUse use, std::uint32_t session_id, std::shared_ptr<SendQueue> outgoing) {
  std::uint32_t counter = 0;
  for (;;) {
    auto packet = co_await outgoing->pop();
    if (!packet) break;
    // One id is taken per packet, before it is cut, because all its fragments must carry the same
    // id for the peer to join them.
    const std::uint16_t packet_id = udp_packet_id(counter++);
    kLog.trace("HysteriaDatagramOutbound: sending packet for session {}, pkt_id={}, dst={}", session_id, packet_id,
               log::lazy([&] { return session::socks_addr_display(packet->dst_addr); }));
    // Any error ends the session, including one about this packet alone, such as needing more than
    // 255 fragments.
    if (auto sent = send_packet(*use, packet->data, packet->dst_addr, session_id, packet_id); !sent) {
      kLog.warn("err in outgoing_udp of HysteriaDatagramOutbound, msg: {}", sent.error().message());
      break;
    }
  }
  // After a failed send the queue is still open, and callers of send_to may be waiting for room.
  // Closing it wakes them with BrokenPipe.
  outgoing->close();
  kLog.info("[udp] [dissociate] closing UDP session [{}]", session_id);
  use->remove_session(session_id);
}

}  // namespace

IoResult<void> send_packet(AuthedConnection& connection, std::span<const std::uint8_t> data,
                           const session::SocksAddr& destination, std::uint32_t session_id, std::uint16_t packet_id) {
  kLog.trace("hysteria2 send_packet: session_id={}, pkt_id={}, addr={}, data_len={}", session_id, packet_id,
             log::lazy([&] { return session::socks_addr_display(destination); }), data.size());
  // A configured udp_mtu takes precedence over QUIC's own limit. The limit is read again for each
  // packet, so a change applies from the next one.
  std::optional<std::size_t> largest;
  if (connection.udp_mtu()) {
    largest = *connection.udp_mtu();
  } else {
    largest = connection.quic().max_datagram_size();
  }
  if (!largest) {
    kLog.error("hysteria2 udp mtu not set");
    return std::unexpected(
        IoError::other("hysteria2 udp mtu not set, please check your disable_mtu_discovery and udp_mtu option"));
  }
  kLog.trace("hysteria2 max_frag_size={}", *largest);
  std::size_t fragment = 0;
  // Fragments are sent as they are made. If one fails, those before it have already been handed to
  // QUIC and the rest are not built.
  auto count = fragment_udp_packet(session_id, packet_id, destination, data, *largest,
                                   [&](std::span<const std::uint8_t> datagram) -> IoResult<void> {
                                     kLog.trace("hysteria2 sending fragment #{} for session_id={}", ++fragment,
                                                session_id);
                                     return connection.quic().send_datagram(datagram);
                                   });
  if (!count) return std::unexpected(std::move(count.error()));
  kLog.trace("hysteria2 sent {} fragments for session_id={}", *count, session_id);
  return {};
}

asio::awaitable<IoResult<stream::ProxyDatagramPtr>> HystClient::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto use = co_await slot_->get_connection(resolver);
  if (!use) co_return std::unexpected(std::move(use.error()));
  const std::uint32_t id = next_session_id_.fetch_add(1);
  kLog.trace("HysteriaDatagramOutbound::new: session_id={}, local_addr={}", id,
             log::lazy([&] { return session::to_string(session.source); }));
  const auto executor = co_await asio::this_coro::executor;
  auto received = std::make_shared<UdpReceiveQueue>(executor, kUdpQueueDepth);
  auto outgoing = std::make_shared<SendQueue>(executor, kUdpQueueDepth);
  (*use)->register_session(id, received);
  kLog.trace("HysteriaDatagramOutbound: UDP session {} registered", id);
  // The session is registered first, so its queue is in place before any packet can go out and
  // draw a reply. Registration also needs the use that is moved into the task here, while outgoing
  // is copied because the datagram object below takes the other reference.
  asio::co_spawn(executor, outgoing_udp(std::move(*use), id, outgoing), asio::detached);
  auto inner = std::make_unique<HysteriaDatagramOutbound>(std::move(received), std::move(outgoing), session.source);
  co_return stream::new_chained_datagram(std::move(inner), options_.name);
}

}  // namespace vexo::engine::proxy::hysteria2
