#include "engine/proxy/tun/tun_inbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/log/log.hpp"
#include "engine/dns/answer.hpp"
#include "engine/dns/dns_message.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::tun {

namespace asio = boost::asio;

using session::IoError;
using session::IoResult;
using session::SocketAddr;
using stream::UdpPacket;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tun");

IoError udp_closed() { return IoError(session::IoErrorKind::BrokenPipe, "the TUN's UDP is closed"); }

bool is_multicast(const session::IpAddr& ip) {
  return stream::canonical_socket_addr(session::SocketAddr{ip, 0}).ip.is_multicast();
}

// The counting semaphore of the hijack: permits are taken without waiting
// and given back when the answer task ends, however it ends.
class HijackLimit : public std::enable_shared_from_this<HijackLimit> {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<HijackLimit> limit) : limit_(std::move(limit)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (limit_) limit_->in_use_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    std::shared_ptr<HijackLimit> limit_;
  };

  explicit HijackLimit(std::size_t permits) : permits_(permits) {}

  std::optional<Permit> try_take() {
    std::size_t used = in_use_.load(std::memory_order_acquire);
    do {
      if (used >= permits_) return std::nullopt;
    } while (!in_use_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
    return Permit(shared_from_this());
  }
  std::size_t permits() const { return permits_; }

 private:
  const std::size_t permits_;
  std::atomic<std::size_t> in_use_{0};
};

// A short text of a DNS message for trace lines: its id and first question.
std::string message_text(const dns::DnsMessage& message) {
  std::string text = fmt::format("id {}", message.header.id);
  if (!message.questions.empty()) {
    const auto& q = message.questions.front();
    text += fmt::format(", {} type {}", q.name.to_string(), q.type);
  }
  if (!message.answers.empty()) text += fmt::format(", {} answers", message.answers.size());
  return text;
}

// One hijacked question: answered as the engine's DNS listener answers it,
// and written back into the stack from the address the application asked.
asio::awaitable<void> tun_dns_hijack_answer(dns::DnsMessage question, SocketAddr asker, SocketAddr asked,
                                            HijackLimit::Permit permit, dns::DnsResolverPtr resolver,
                                            ipstack::PacketOutbound outbound) {
  (void)permit;  // held until the answer is written or given up
  if (kLog.enabled(log::Level::Trace)) kLog.trace("hijack dns request: {}", message_text(question));
  // The hosts table and the fake-IP pool take part, as for the listener's
  // clients; a system resolver has neither and ignores the flag.
  auto answering = dns::answer_with_resolver(resolver, question, true);
  auto answer = co_await std::move(answering);
  if (!answer) {
    kLog.warn("failed to exchange dns message: {}", answer.error().display());
    co_return;
  }
  answer->header.id = question.header.id;
  if (kLog.enabled(log::Level::Trace)) kLog.trace("hijack dns response: {}", message_text(*answer));
  // As a DNS server over UDP: an answer larger than the asker takes goes
  // out cut, with TC set.
  auto wire = dns::encode_answer_within(*answer, dns::udp_answer_limit(question));
  if (!wire) {
    kLog.warn("failed to serialize dns response: {}", dns::dns_error_text(wire.error()));
    co_return;
  }
  auto sent = ipstack::netstack_udp_send(outbound, asked, asker, std::move(*wire));
  if (!sent) kLog.warn("failed to send udp packet to netstack: {}", sent.error().message());
}

}  // namespace

// ---------------------------------------------------------------- datagram session

asio::awaitable<IoResult<void>> TunUdpSink::ready() {
  auto waiting = queue_->wait_for_room();
  const bool open = co_await std::move(waiting);
  if (!open) co_return std::unexpected(udp_closed());
  co_return IoResult<void>{};
}

IoResult<bool> TunUdpSink::send(UdpPacket& packet) {
  if (queue_->try_push(packet)) return true;
  if (!queue_->is_open()) return std::unexpected(udp_closed());
  return false;
}

TunDatagram::~TunDatagram() {
  rx_->close();
  tx_->close();
}

asio::awaitable<std::optional<UdpPacket>> TunDatagram::recv_from() {
  auto popping = rx_->pop();
  co_return co_await std::move(popping);
}

asio::awaitable<IoResult<void>> TunDatagram::send_to(UdpPacket packet) {
  for (;;) {
    auto waiting = sink_.ready();
    auto room = co_await std::move(waiting);
    if (!room) co_return std::unexpected(std::move(room.error()));
    auto sent = sink_.send(packet);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (*sent) co_return sink_.flush();
  }
}

asio::awaitable<IoResult<void>> TunDatagram::close() {
  rx_->close();
  tx_->close();
  co_return sink_.close();
}

// ---------------------------------------------------------------- TCP

asio::awaitable<void> tun_stream_inbound(std::unique_ptr<ipstack::TcpStream> stream,
                                         std::optional<std::uint32_t> so_mark,
                                         proxy::inbound::InboundDispatcherPtr dispatcher,
                                         OutboundInterfaceSource outbound_interface) {
  session::Session session;
  session.network = session::Network::Tcp;
  session.inbound_type = session::Type::Tun;
  session.source = stream->source();
  session.destination = session::SocksAddr(stream->destination());
  session.so_mark = so_mark;
  if (outbound_interface) session.iface = outbound_interface();
  if (session.iface) kLog.debug("selecting outbound interface: {} for tun TCP connection", session.iface->name);
  if (kLog.enabled(log::Level::Debug)) {
    kLog.debug("new tun TCP session assigned: {}", session::session_display(session));
  }
  // The dispatcher logs and counts the outcome itself.
  auto dispatching = dispatcher->dispatch_stream(std::move(session), std::move(stream));
  co_await std::move(dispatching);
}

// ---------------------------------------------------------------- UDP

asio::awaitable<void> tun_datagram_inbound(ipstack::UdpSocket& udp, TunUdpQueuePtr to_dispatcher,
                                           dns::DnsResolverPtr resolver, bool dns_hijack, std::size_t hijack_limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto limit = std::make_shared<HijackLimit>(hijack_limit);
  for (;;) {
    auto receiving = udp.recv();
    std::optional<ipstack::UdpPacket> received = co_await std::move(receiving);
    if (!received) co_return;
    if (is_multicast(received->dst.ip)) continue;
    UdpPacket packet{std::move(received->data), received->src, received->dst, std::nullopt};
    if (kLog.enabled(log::Level::Trace)) kLog.trace("tun -> dispatcher: {}", stream::debug_text(packet));

    if (dns_hijack && received->dst.port == 53) {
      if (kLog.enabled(log::Level::Trace)) {
        kLog.trace("got dns packet: {}, returning from Clash DNS server", stream::debug_text(packet));
      }
      auto question = dns::decode_dns_message(packet.data);
      if (!question) {
        // Not DNS after all; it goes nowhere rather than past the hijack.
        kLog.warn("failed to parse dns packet: {}, putting it back to stack", dns::dns_error_text(question.error()));
        continue;
      }
      auto permit = limit->try_take();
      if (!permit) {
        kLog.debug("dropping a dns question: {} are being answered", limit->permits());
        continue;
      }
      asio::co_spawn(executor,
                     tun_dns_hijack_answer(std::move(*question), received->src, received->dst, std::move(*permit),
                                           resolver, udp.outbound()),
                     asio::detached);
      continue;
    }

    auto pushing = to_dispatcher->push(std::move(packet));
    const bool pushed = co_await std::move(pushing);
    if (!pushed) {
      kLog.warn("failed to send udp packet to proxy: {}", udp_closed().message());
    }
  }
}

asio::awaitable<void> tun_datagram_return(TunUdpQueuePtr from_dispatcher, ipstack::PacketOutbound outbound) {
  struct CloseOnExit {
    TunUdpQueue& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{*from_dispatcher};
  for (;;) {
    auto popping = from_dispatcher->pop();
    std::optional<UdpPacket> packet = co_await std::move(popping);
    if (!packet) co_return;
    if (kLog.enabled(log::Level::Trace)) kLog.trace("tun <- dispatcher: {}", stream::debug_text(*packet));
    const SocketAddr* src = packet->src_addr.socket_addr();
    const SocketAddr* dst = packet->dst_addr.socket_addr();
    if (!src || !dst) {
      // The stack writes IP headers; a name has no place there.
      kLog.debug("dropping a udp packet with a domain address toward the tun: {}", stream::display_text(*packet));
      continue;
    }
    // An outbound's dual-stack socket may name an IPv4 peer as ::ffff:a.b.c.d;
    // the packet toward an IPv4 application must be IPv4 on both ends.
    auto sent = ipstack::netstack_udp_send(outbound, stream::canonical_socket_addr(*src),
                                           stream::canonical_socket_addr(*dst), std::move(packet->data));
    if (!sent) kLog.warn("failed to send udp packet to netstack: {}", sent.error().message());
  }
}

}  // namespace vexo::engine::proxy::tun
