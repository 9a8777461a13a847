// UDP over TUIC: one association per flow on the outbound's connection.
// Packets leave as Packet commands cut by the codec, as datagrams of the
// connection's current size ("native") or each fragment on a
// unidirectional stream of its own ("quic"); the flow's end sends one
// Dissociate.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"

namespace vexo::engine::proxy::tuic {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tuic");

using OutboundQueue = stream::AsyncQueue<stream::UdpPacket>;

asio::awaitable<IoResult<void>> send_on_uni(TuicConnection& connection, std::span<const std::uint8_t> command) {
  auto stream = co_await connection.quic().open_uni_stream();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  if (auto written = co_await (*stream)->write(command); !written) co_return written;
  co_return co_await (*stream)->shutdown();
}

asio::awaitable<IoResult<void>> send_packet(TuicConnection& connection, std::uint16_t assoc_id, std::uint16_t pkt_id,
                                            const stream::UdpPacket& packet) {
  const codec::Address address = codec::Address::from_socks(packet.dst_addr);
  if (connection.settings().mode == UdpRelayMode::Native) {
    auto size = connection.quic().max_datagram_size();
    // Datagrams wait for the handshake of a connection handed out in 0-RTT.
    if (!size && connection.quic().handed_out_early()) {
      co_await connection.quic().established();
      size = connection.quic().max_datagram_size();
    }
    if (!size)
      co_return std::unexpected(IoError(session::IoErrorKind::Unsupported, "the connection cannot send datagrams"));
    auto fragments = codec::fragment_packet(assoc_id, pkt_id, address, packet.data, *size);
    if (!fragments) co_return std::unexpected(codec::to_io_error(fragments.error()));
    for (const auto& fragment : *fragments) {
      if (auto sent = connection.quic().send_datagram(fragment); !sent) co_return sent;
    }
    co_return IoResult<void>{};
  }
  // A stream carries any size: one fragment unless the payload is over the
  // size field's limit.
  const std::size_t max = codec::kPacketFixed + address.encoded_size() + codec::kMaxFragmentPayload;
  auto fragments = codec::fragment_packet(assoc_id, pkt_id, address, packet.data, max);
  if (!fragments) co_return std::unexpected(codec::to_io_error(fragments.error()));
  for (const auto& fragment : *fragments) {
    if (auto sent = co_await send_on_uni(connection, fragment); !sent) co_return sent;
  }
  co_return IoResult<void>{};
}

asio::awaitable<void> session_task(TuicConnectionPtr connection, std::uint16_t id, std::shared_ptr<OutboundQueue> out) {
  const std::string shown = tuic_id_text(id);
  codec::PacketIds packet_ids;
  for (;;) {
    auto packet = co_await out->pop();
    if (!packet) break;
    const std::string destination = session::socks_addr_display(packet->dst_addr);
    const bool native = connection->settings().mode == UdpRelayMode::Native;
    if (native) {
      kLog.info("[udp] [{}] [to-native] to {}", shown, destination);
    } else {
      kLog.info("[udp] [{}] [to-quic] {}", shown, destination);
    }
    // A send error drops this packet only.
    if (auto sent = co_await send_packet(*connection, id, packet_ids.next(), *packet); !sent) {
      kLog.warn("[udp] [{}] [to-{}] to {}: {}", shown, native ? "native" : "quic", destination, sent.error().message());
    }
  }
  kLog.info("[udp] [dissociate] closing UDP session [{}]", shown);
  kLog.info("[udp] [dissociate] [{}]", shown);
  const codec::Bytes dissociate = codec::encode_dissociate(id);
  auto sent = co_await send_on_uni(*connection, dissociate);
  // The entry goes whether or not the server heard of it.
  connection->remove_session(id);
  if (!sent) kLog.warn("[udp] [dissociate] [{}] {}", shown, sent.error().message());
}

// The flow handed to the dispatcher: sending fills the session task's
// queue (waiting while it is full); receiving takes what the connection
// delivered. Dropping it ends the session.
class TuicDatagram final : public stream::ProxyDatagram {
 public:
  TuicDatagram(std::shared_ptr<OutboundQueue> out, std::shared_ptr<UdpInboundQueue> in)
      : out_(std::move(out)), in_(std::move(in)) {}
  ~TuicDatagram() override { out_->close(); }
  TuicDatagram(const TuicDatagram&) = delete;
  TuicDatagram& operator=(const TuicDatagram&) = delete;

  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override { co_return co_await in_->pop(); }
  asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override {
    // The result is named first: GCC 12 misbuilds a co_await inside an if.
    const bool queued = co_await out_->push(std::move(packet));
    if (queued) co_return IoResult<void>{};
    co_return std::unexpected(IoError(session::IoErrorKind::BrokenPipe, "the UDP session has ended"));
  }
  asio::awaitable<IoResult<void>> close() override {
    out_->close();
    co_return IoResult<void>{};
  }

 private:
  std::shared_ptr<OutboundQueue> out_;
  std::shared_ptr<UdpInboundQueue> in_;
};

}  // namespace

asio::awaitable<IoResult<stream::ProxyDatagramPtr>> Tuic::connect_datagram(const session::Session& session,
                                                                           const stream::ResolverPtr& resolver) const {
  const session::SocketAddr source = session.source;
  auto connection = co_await connection_for(session, resolver);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const std::uint16_t id = next_association_id(**connection);
  auto out = std::make_shared<OutboundQueue>((*connection)->quic().get_executor(), kUdpQueueDepth);
  auto in = std::make_shared<UdpInboundQueue>((*connection)->quic().get_executor(), kUdpQueueDepth);
  // Registered before the flow is handed out, so the next association id
  // skips it at once.
  (*connection)->register_session(id, UdpDelivery{in, source});
  asio::co_spawn((*connection)->quic().get_executor(), session_task(*connection, id, out), asio::detached);
  auto inner = std::make_unique<TuicDatagram>(std::move(out), std::move(in));
  co_return stream::new_chained_datagram(std::move(inner), options_.name);
}

}  // namespace vexo::engine::proxy::tuic
