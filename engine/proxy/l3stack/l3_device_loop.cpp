// The device loop of the packet-tunnel stack. It alone touches the
// interface and the sockets; everything else reaches it through queues and
// wakes it with notify(). One pass: admit opens, poll the interface, move
// data between every socket and its application side, poll again so that
// what was handed over goes out at once, remove finished sockets; then
// sleep until a notify or the interface's next timer.
//
// Per connection a small task on the strand takes the application's send
// items ahead (a few at a time, so the stream's own queue stays the
// back-pressure), and a room waiter wakes the loop when a reader that was
// full takes a chunk: the loop itself never waits on one socket.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <random>

#include "base/log/log.hpp"
#include "engine/netstack/interface.hpp"
#include "engine/netstack/socket_set.hpp"
#include "engine/netstack/tunnel_checks.hpp"
#include "engine/proxy/l3stack/l3_port_pool.hpp"
#include "engine/proxy/l3stack/l3_stack_state.hpp"

namespace vexo::engine::proxy::l3stack {

namespace asio = boost::asio;
using netstack::SocketHandle;
using netstack::TcpState;

namespace {

constexpr log::Logger kLog("vexo_wg_core::l3stack");

// Chunks handed to a reader: the pool keeps buffers of this size for reuse.
constexpr std::size_t kMaxReaderChunk = 64 * 1024;
constexpr std::size_t kTcpItemsAhead = 4;
constexpr std::size_t kUdpItemsAhead = 64;
// A closing connection whose peer stops acknowledging, or whose stream was
// dropped while the peer neither sends nor closes, is reset after this.
constexpr auto kCloseTimeout = std::chrono::seconds(30);

using Instant = netstack::Instant;

asio::awaitable<void> park(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

netstack::IpAddress to_netstack(const session::IpAddr& ip) {
  if (ip.is_v4()) return netstack::IpAddress::from_v4(ip.to_v4().to_bytes());
  return netstack::IpAddress::from_v6(ip.to_v6().to_bytes());
}

session::IpAddr to_session(const netstack::IpAddress& ip) {
  if (!ip.v6) return asio::ip::address_v4(ip.v4_bytes());
  return asio::ip::address_v6(ip.v6_bytes());
}

bool handshaking(TcpState state) { return state == TcpState::syn_sent || state == TcpState::syn_received; }

struct TcpConn {
  TcpConn(const asio::any_io_executor& strand, L3TcpOpenRequest& open, std::uint16_t local_port)
      : device(std::move(open.device)),
        outcome(std::move(open.outcome)),
        destination(open.destination),
        port(local_port),
        pump_room(strand) {}

  L3TcpDeviceEnd device;
  std::optional<L3OutcomeSender> outcome;  // until the handshake is over
  session::SocketAddr destination;
  std::uint16_t port;
  std::deque<L3SendItem> send_items;  // taken ahead from the stream
  std::size_t front_sent = 0;         // bytes of the first item already in the socket
  asio::steady_timer pump_room;
  bool reader_open = true;
  bool room_waiting = false;
  bool fin_sent = false;
  std::optional<Instant> linger_until;
  bool removed = false;
};

struct UdpConn {
  UdpConn(const asio::any_io_executor& strand, std::shared_ptr<L3UdpChannels> c)
      : channels(std::move(c)), pump_room(strand) {}

  std::shared_ptr<L3UdpChannels> channels;
  std::deque<std::optional<L3UdpDatagram>> out;  // none: the application closed
  asio::steady_timer pump_room;
  std::optional<std::uint16_t> port;
  bool closing = false;
  bool removed = false;
};

// The application's send items of one connection, a few ahead of the loop.
asio::awaitable<void> tcp_send_pump(std::shared_ptr<L3Stack> stack, std::shared_ptr<TcpConn> c) {
  for (;;) {
    while (!c->removed && c->send_items.size() >= kTcpItemsAhead) co_await park(c->pump_room);
    if (c->removed) co_return;
    auto item = co_await c->device.next_send();
    if (!item || c->removed) co_return;
    const bool last = item->kind != L3SendItem::Kind::Data;
    c->send_items.push_back(std::move(*item));
    stack->notify();
    if (last) co_return;
  }
}

asio::awaitable<void> udp_send_pump(std::shared_ptr<L3Stack> stack, std::shared_ptr<UdpConn> c) {
  for (;;) {
    while (!c->removed && c->out.size() >= kUdpItemsAhead) co_await park(c->pump_room);
    if (c->removed) co_return;
    auto datagram = co_await c->channels->send->pop();
    if (c->removed) co_return;
    const bool last = !datagram;
    c->out.push_back(std::move(datagram));
    stack->notify();
    if (last) co_return;
  }
}

asio::awaitable<void> reader_room_waiter(std::shared_ptr<L3Stack> stack, std::shared_ptr<TcpConn> c) {
  co_await c->device.wait_for_room();
  c->room_waiting = false;
  stack->notify();
}

// What the interface sends through and takes from: the tunnel's queues.
class TunnelDevice final : public netstack::Device {
 public:
  explicit TunnelDevice(L3Stack& stack) : stack_(stack) {}
  ~TunnelDevice() override { recycle(); }

  std::optional<netstack::MutableBytes> receive() override {
    recycle();
    if (stack_.inbound.empty()) return std::nullopt;
    current_ = std::move(stack_.inbound.front());
    stack_.inbound.pop_front();
    if (stack_.receiver_waiting) stack_.inbound_room.cancel();
    netstack::prepare_udp_checksum(current_);
    return netstack::MutableBytes(current_);
  }

  void transmit(netstack::ConstBytes packet) override {
    L3Packet out = stack_.packets->filled(packet);
    if (stack_.to_tunnel->try_push(out)) return;
    kLog.error("failed to send packet: {}",
               stack_.to_tunnel->is_open() ? "the tunnel's queue is full" : "the tunnel's queue is closed");
    stack_.packets->release(std::move(out));
  }

  std::size_t mtu() const override { return stack_.options.mtu; }

 private:
  void recycle() {
    if (current_.capacity() != 0) stack_.packets->release(std::move(current_));
    current_ = L3Packet();
  }

  L3Stack& stack_;
  L3Packet current_;
};

netstack::InterfaceConfig interface_config(const L3StackOptions& options) {
  netstack::InterfaceConfig config;
  config.ipv4 = options.ipv4;
  config.ipv6 = options.ipv6;
  thread_local std::mt19937_64 random{std::random_device{}()};
  config.random_seed = random();
  return config;
}

class DeviceLoop {
 public:
  explicit DeviceLoop(std::shared_ptr<L3Stack> stack)
      : stack_(std::move(stack)),
        device_(*stack_),
        interface_(interface_config(stack_->options)),
        tcp_ports_(stack_->options.first_port, stack_->options.last_port),
        udp_ports_(stack_->options.first_port, stack_->options.last_port),
        timer_(stack_->strand) {}

  asio::awaitable<void> run() {
    stack_->loop_timer = &timer_;
    for (;;) {
      stack_->wake_pending = false;
      const auto delay = pass();
      if (stack_->stop_requested) break;
      if (stack_->tunnel_gone && stack_->inbound.empty()) {
        kLog.debug("the tunnel under this stack is gone, stopping");
        break;
      }
      // Even at once, through the timer: the strand's other tasks run first.
      timer_.expires_after(stack_->wake_pending ? netstack::Duration::zero() : delay);
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    end();
  }

 private:
  netstack::Duration pass() {
    while (!stack_->opens.empty()) {
      auto request = std::move(stack_->opens.front());
      stack_->opens.pop_front();
      std::visit([this](auto& open) { admit(open); }, request);
    }
    const Instant now = netstack::Clock::now();
    interface_.poll(now, device_, sockets_);
    for (auto& [handle, conn] : tcp_) visit_tcp(handle, conn, now);
    for (auto& [handle, conn] : udp_) visit_udp(handle, *conn);
    // What the visits handed to the sockets goes out now, not a pass later.
    interface_.poll(now, device_, sockets_);
    release_closed();

    std::optional<netstack::Duration> delay = interface_.poll_delay(now, sockets_);
    for (const auto& [handle, conn] : tcp_) {
      if (!conn->linger_until) continue;
      const auto left = std::max(*conn->linger_until - now, netstack::Duration::zero());
      delay = delay ? std::min(*delay, left) : left;
    }
    if (delay && *delay > netstack::Duration::zero()) {
      kLog.trace("device poll delay: {}us", std::chrono::duration_cast<std::chrono::microseconds>(*delay).count());
    }
    return delay.value_or(std::chrono::hours(24 * 365));
  }

  void refuse(L3TcpOpenRequest& open, std::string_view reason) {
    const auto destination = session::to_string(open.destination);
    kLog.warn("refusing a tcp connection to {}: {}", destination, reason);
    open.outcome.send(
        L3ConnectFailed{fmt::format("the tunnel cannot open a connection to {}: {}", destination, reason)});
    // The device end goes with the request: the stream sees its end.
  }

  void admit(L3TcpOpenRequest& open) {
    kLog.trace("got new socket, notifying to poll sockets");
    const bool v6 = open.destination.ip.is_v6();
    const auto local = interface_.local_address(v6);
    if (!local) return refuse(open, "the tunnel has no IPv6 address");
    auto port = tcp_ports_.allocate();
    if (!port) return refuse(open, "no free ports left");
    const netstack::IpEndpoint from{*local, *port};
    const netstack::IpEndpoint to{to_netstack(open.destination.ip), open.destination.port};
    if (auto started = open.socket.connect(from, to, interface_.initial_sequence()); !started) {
      tcp_ports_.release(*port);
      return refuse(open, netstack::socket_error_text(started.error()));
    }
    const SocketHandle handle = sockets_.add(std::move(open.socket));
    auto conn = std::make_shared<TcpConn>(stack_->strand, open, *port);
    tcp_.emplace(handle, conn);
    asio::co_spawn(stack_->strand, tcp_send_pump(stack_, std::move(conn)), asio::detached);
  }

  void admit(L3UdpOpenRequest& open) {
    kLog.trace("got new socket, notifying to poll sockets");
    const SocketHandle handle = sockets_.add(std::move(open.socket));
    auto conn = std::make_shared<UdpConn>(stack_->strand, std::move(open.channels));
    udp_.emplace(handle, conn);
    asio::co_spawn(stack_->strand, udp_send_pump(stack_, std::move(conn)), asio::detached);
  }

  void visit_tcp(SocketHandle handle, const std::shared_ptr<TcpConn>& conn, Instant now) {
    TcpConn& c = *conn;
    auto& socket = sockets_.tcp(handle);
    const TcpState state = socket.state();
    report_outcome(c, state);
    receive_tcp(handle, conn, socket);
    if (c.reader_open && socket.recv_queue() == 0 && !socket.may_recv() && !handshaking(socket.state())) {
      kLog.trace("socket {} closed by the peer, ending the reader's stream", handle);
      c.device.end_delivery();
      c.reader_open = false;
    }
    send_tcp(handle, c, socket);
    if (c.fin_sent && c.reader_open && !c.linger_until && c.device.stream_gone()) c.linger_until = now + kCloseTimeout;
    if (c.linger_until && now >= *c.linger_until && socket.state() != TcpState::closed) {
      kLog.trace("socket {} dropped by its app and not finished by the peer in time, aborting", handle);
      socket.abort();
      c.linger_until.reset();
    }
  }

  // Once the handshake is over, whichever way.
  static void report_outcome(TcpConn& c, TcpState state) {
    if (!c.outcome || handshaking(state)) return;
    if (state == TcpState::closed) {
      c.outcome->send(L3ConnectClosed{});
    } else {
      c.outcome->send(L3Connected{});
    }
    c.outcome.reset();
  }

  void receive_tcp(SocketHandle handle, const std::shared_ptr<TcpConn>& conn, netstack::TcpSocket& socket) {
    TcpConn& c = *conn;
    while (c.reader_open && !c.room_waiting) {
      auto bytes = socket.peek_received();
      if (bytes.empty()) return;
      bytes = bytes.first(std::min(bytes.size(), kMaxReaderChunk));
      switch (c.device.try_deliver(bytes)) {
        case L3TcpDeviceEnd::Delivery::Taken:
          socket.consume_received(bytes.size());
          break;
        case L3TcpDeviceEnd::Delivery::Full:
          kLog.trace("socket {} read channel is full, the data stays in the stack", handle);
          c.room_waiting = true;
          asio::co_spawn(stack_->strand, reader_room_waiter(stack_, conn), asio::detached);
          return;
        case L3TcpDeviceEnd::Delivery::Gone:
          // The stream was dropped and the peer still sends: nobody will read it.
          kLog.trace("socket {} reader is gone, aborting connection", handle);
          socket.abort();
          c.device.end_delivery();
          c.reader_open = false;
          return;
      }
    }
  }

  void send_tcp(SocketHandle handle, TcpConn& c, netstack::TcpSocket& socket) {
    bool took = false;
    while (!c.send_items.empty()) {
      auto& item = c.send_items.front();
      if (item.kind == L3SendItem::Kind::Data) {
        if (!socket.may_send()) break;
        const auto rest = netstack::ConstBytes(item.data).subspan(c.front_sent);
        if (!rest.empty()) {
          auto taken = socket.send(rest);
          if (!taken) {
            kLog.error("Failed to send slice via virtual client socket: {}",
                       netstack::socket_error_text(taken.error()));
            break;
          }
          if (*taken != 0) kLog.trace("socket {} sending {} bytes", handle, *taken);
          c.front_sent += *taken;
          if (c.front_sent < item.data.size()) break;  // the send buffer is full
        }
        c.device.release(std::move(item.data));
      } else if (item.kind == L3SendItem::Kind::EndOfData) {
        if (handshaking(socket.state())) {
          // A shutdown before the handshake ends waits for it; a dropped
          // stream means its opener gave up.
          if (!c.device.stream_gone()) break;
          kLog.trace("socket {} closed by its app before it could send, aborting", handle);
          socket.abort();
        } else if (socket.may_send()) {
          // FIN after what is queued; receiving goes on until the peer's FIN.
          kLog.trace("socket {} closed by its app, sending FIN after the queued data", handle);
          socket.close();
          socket.set_timeout(kCloseTimeout);
          c.fin_sent = true;
        }
      } else {
        kLog.trace("socket {} abandoned by its app with unread data, aborting", handle);
        socket.abort();
      }
      c.send_items.pop_front();
      c.front_sent = 0;
      took = true;
    }
    if (took) c.pump_room.cancel();
  }

  void visit_udp(SocketHandle handle, UdpConn& c) {
    auto& socket = sockets_.udp(handle);
    while (!c.closing && socket.can_recv()) {
      auto got = socket.peek();
      if (!got) {
        if (got.error() == netstack::SocketError::truncated) {
          kLog.error("udp datagram too large for its buffer slot", {{"handle", static_cast<unsigned>(handle)}});
        } else {
          kLog.trace("no more data");
        }
        break;
      }
      stream::UdpPacket packet;
      packet.data.assign(got->payload.begin(), got->payload.end());
      packet.src_addr = session::SocketAddr{to_session(got->source.address), got->source.port};
      packet.dst_addr = session::SocketAddr{to_session(got->destination), socket.port()};
      socket.consume();
      const std::uint64_t bytes = packet.data.size();
      if (c.channels->received.try_push(packet)) {
        kLog.trace("udp datagram went to the dispatcher",
                   {{"handle", static_cast<unsigned>(handle)},
                    {"bytes", bytes},
                    {"source", session::to_string(*packet.src_addr.socket_addr())}});
        continue;
      }
      if (!c.channels->send->is_open()) {
        // The application closed this socket: nobody waits for more.
      } else if (c.channels->received.is_open()) {
        kLog.warn("udp dispatcher channel is full (1024), aborting the socket",
                  {{"handle", static_cast<unsigned>(handle)}, {"bytes", bytes}});
      } else {
        kLog.warn("udp dispatcher channel is closed, aborting the socket",
                  {{"handle", static_cast<unsigned>(handle)}, {"bytes", bytes}});
      }
      socket.close();
      c.closing = true;
    }
    bool took = false;
    while (!c.closing && !c.out.empty() && socket.can_send()) {
      auto& item = c.out.front();
      if (!item) {
        kLog.trace("socket {} closed from local(?), aboring socket", handle);
        socket.close();
        c.closing = true;
      } else if (!send_udp(c, socket, *item)) {
        break;  // no room after all: it stays first
      }
      c.out.pop_front();
      took = true;
    }
    if (took) c.pump_room.cancel();
  }

  // False when the socket's buffer cannot take it yet; a datagram that
  // cannot go at all is dropped with a warning.
  bool send_udp(UdpConn& c, netstack::UdpSocket& socket, const L3UdpDatagram& datagram) {
    const session::SocketAddr dst{datagram.dst.address(), datagram.dst.port()};
    const auto local = interface_.local_address(dst.ip.is_v6());
    if (!local) {
      kLog.warn("dropping a udp packet to {}: the tunnel has no IPv6 address", session::to_string(dst));
      return true;
    }
    if (!socket.is_bound()) {
      auto port = udp_ports_.allocate();
      if (!port) {
        kLog.warn("dropping a udp packet to {}: no free ports left", session::to_string(dst));
        return true;
      }
      if (auto bound = socket.bind(*port); !bound) {
        kLog.warn("dropping a udp packet to {}: cannot bind port {}: {}", session::to_string(dst), *port,
                  netstack::socket_error_text(bound.error()));
        udp_ports_.release(*port);
        return true;
      }
      if (c.port) udp_ports_.release(*c.port);
      c.port = *port;
    }
    const netstack::IpEndpoint remote{to_netstack(dst.ip), dst.port};
    if (auto sent = socket.send(datagram.payload, remote, *local); !sent) {
      if (sent.error() == netstack::SocketError::buffer_full) return false;
      kLog.error("Failed to send slice via virtual client socket: {}", netstack::socket_error_text(sent.error()));
    }
    return true;
  }

  void release_closed() {
    for (auto it = tcp_.begin(); it != tcp_.end();) {
      auto& socket = sockets_.tcp(it->first);
      const TcpState state = socket.state();
      const bool finished = state == TcpState::closed || state == TcpState::listen || state == TcpState::time_wait;
      // Data still waiting for a full reader is handed over first.
      if (!finished || (it->second->reader_open && socket.recv_queue() != 0)) {
        ++it;
        continue;
      }
      // A reset that came in the pass's last poll.
      report_outcome(*it->second, state);
      kLog.trace("socket {} closed, shutting down connection and releasing resources", it->first);
      tcp_ports_.release(it->second->port);
      sockets_.remove(it->first);
      drop(*it->second);
      it = tcp_.erase(it);
    }
    for (auto it = udp_.begin(); it != udp_.end();) {
      if (!it->second->closing) {
        ++it;
        continue;
      }
      kLog.trace("socket {} closed, shutting down connection and releasing resources", it->first);
      if (it->second->port) udp_ports_.release(*it->second->port);
      sockets_.remove(it->first);
      drop(*it->second);
      it = udp_.erase(it);
    }
  }

  void drop(TcpConn& c) {
    c.removed = true;
    c.outcome.reset();  // still waiting: the opener sees the outcome lost
    c.device.end_delivery();
    c.device.stop_sending();
    for (auto& item : c.send_items) c.device.release(std::move(item.data));
    c.send_items.clear();
    c.pump_room.cancel();
  }

  void drop(UdpConn& c) {
    c.removed = true;
    c.channels->received.close();
    c.channels->send->close();
    c.out.clear();
    c.pump_room.cancel();
  }

  void end() {
    stack_->running.store(false, std::memory_order_release);
    stack_->loop_ended = true;
    stack_->loop_timer = nullptr;
    for (auto& [handle, conn] : tcp_) drop(*conn);
    for (auto& [handle, conn] : udp_) drop(*conn);
    tcp_.clear();
    udp_.clear();
    for (auto& request : stack_->opens) abandon_l3_open(request);
    stack_->opens.clear();
    stack_->receiver_stop.emit(asio::cancellation_type::terminal);
    stack_->inbound_room.cancel();
  }

  std::shared_ptr<L3Stack> stack_;
  TunnelDevice device_;
  netstack::Interface interface_;
  netstack::SocketSet sockets_;
  L3PortPool tcp_ports_;
  L3PortPool udp_ports_;
  std::map<SocketHandle, std::shared_ptr<TcpConn>> tcp_;
  std::map<SocketHandle, std::shared_ptr<UdpConn>> udp_;
  asio::steady_timer timer_;
};

}  // namespace

asio::awaitable<void> run_l3_device_loop(std::shared_ptr<L3Stack> stack) {
  DeviceLoop loop(std::move(stack));
  co_await loop.run();
}

asio::awaitable<void> receive_l3_packets(std::shared_ptr<L3Stack> stack) {
  for (;;) {
    while (!stack->loop_ended && stack->inbound.size() >= kInboundPackets) {
      stack->receiver_waiting = true;
      co_await park(stack->inbound_room);
      stack->receiver_waiting = false;
    }
    if (stack->loop_ended) co_return;
    auto packet = co_await stack->from_tunnel->pop();
    if (!packet) {
      stack->tunnel_gone = true;
      stack->notify();
      co_return;
    }
    if (stack->loop_ended) co_return;
    stack->inbound.push_back(std::move(*packet));
    stack->notify();
  }
}

}  // namespace vexo::engine::proxy::l3stack
