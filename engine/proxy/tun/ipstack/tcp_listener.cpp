// The listener's task: two coroutines on one strand. The intake takes
// packets from the stack's TCP intake in batches, keeps the table of
// pending connection requests and prepares a listening socket and a stream
// for each new one; the poll loop runs the interface over the device (the
// inject queue in, the TCP output queue out), moves bytes between every
// socket and its stream's rings and removes finished sockets, then sleeps
// until a batch, a stream or the interface's next timer wakes it.
//
// A prepared socket joins the socket set only when the interface meets
// its SYN (the SYN hook), so a listening socket takes the SYN of its own
// pair and no other one to the same destination.

#include "engine/proxy/tun/ipstack/tcp_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/netstack/interface.hpp"
#include "engine/netstack/socket_set.hpp"
#include "engine/proxy/tun/ipstack/debug.hpp"
#include "engine/proxy/tun/ipstack/tcp_stream_handle.hpp"

namespace vexo::engine::proxy::tun::ipstack {

namespace asio = boost::asio;
using netstack::Instant;
using netstack::SocketHandle;
using netstack::TcpState;
using namespace std::chrono_literals;

namespace {

constexpr log::Logger kLog("qelmor_netstack::tcp_listener");

constexpr std::size_t kBatch = 32;
// Below the IPv6 minimum the stack could not take every peer's packets.
constexpr std::size_t kMinMtu = 1280;
// One IP packet's length field holds no more.
constexpr std::size_t kMaxMtu = 65535;
// New streams not yet taken by accept(); a SYN beyond them is dropped.
constexpr std::size_t kAcceptBacklog = 10'000;
// A stream dropped by its application whose connection the peer does not
// finish within this after our FIN is reset.
constexpr auto kLinger = 60s;

const netstack::Ipv4Address kOwnV4{10, 0, 0, 1};
const netstack::Ipv6Address kOwnV6{0, 0, 0x0f, 0xac, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

netstack::TcpConfig socket_config() {
  netstack::TcpConfig c;
  c.receive_buffer = 512 * 1024;
  c.send_buffer = 512 * 1024;
  c.keep_alive = 28s;
  c.timeout = 60s;
  c.ack_delay = 10ms;
  c.nagle = false;
  return c;
}

netstack::InterfaceConfig interface_config() {
  netstack::InterfaceConfig c;
  c.ipv4 = kOwnV4;
  c.ipv6 = kOwnV6;
  c.random_seed = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
  c.any_ip = true;
  return c;
}

session::SocketAddr to_session(const netstack::IpEndpoint& e) {
  if (!e.address.v6) return {asio::ip::address_v4(e.address.v4_bytes()), e.port};
  return {asio::ip::address_v6(e.address.v6_bytes()), e.port};
}

std::string delay_text(netstack::Duration d) {
  return fmt::format("{}us", std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string_view listen_error_name(netstack::SocketError e) {
  return e == netstack::SocketError::unaddressable ? "Unaddressable" : "InvalidState";
}

struct Pair {
  netstack::IpEndpoint source;
  netstack::IpEndpoint destination;
  bool operator==(const Pair&) const = default;
};

struct PairHash {
  std::size_t operator()(const Pair& p) const noexcept {
    const std::size_t a = netstack::IpEndpointHash{}(p.source);
    const std::size_t b = netstack::IpEndpointHash{}(p.destination);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

bool one_of(TcpState s, std::initializer_list<TcpState> states) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

// The socket's handle gone from the table: the stream reads what is left,
// then the end, and writes fail.
void mark_removed(TcpStreamHandle& h) {
  h.removed.store(true);
  h.write_closed.store(true);
  h.wake_reader();
  h.wake_writer();
}

// The interface's device: packets in from the inject queue, packets out to
// the TCP output queue. A packet is taken only while a slot of the output
// queue is left for what it may bring forth, so the stack stops taking
// packets when the device side stops reading.
class InjectDevice final : public netstack::Device {
 public:
  InjectDevice(std::deque<Packet>& inject, PacketQueue& output, std::size_t mtu)
      : inject_(inject), output_(output), mtu_(std::clamp(mtu, kMinMtu, kMaxMtu)) {}

  // Before each interface poll; `take` false: send only.
  void start(bool take) {
    reserved_ = 0;
    take_ = take;
  }
  bool output_has_room() const { return output_.size() < kOutputQueueCapacity; }

  std::optional<netstack::MutableBytes> receive() override {
    if (!take_ || inject_.empty() || output_.size() + reserved_ >= kOutputQueueCapacity) return std::nullopt;
    current_ = std::move(inject_.front());
    inject_.pop_front();
    ++reserved_;
    return netstack::MutableBytes(current_);
  }
  // A full queue drops the packet: the sockets retransmit.
  void transmit(netstack::ConstBytes packet) override {
    Packet out(packet.begin(), packet.end());
    if (reserved_ > 0) --reserved_;
    (void)output_.try_push(out);
  }
  std::size_t mtu() const override { return mtu_; }

 private:
  std::deque<Packet>& inject_;
  PacketQueue& output_;
  std::size_t mtu_;
  Packet current_;
  std::size_t reserved_ = 0;
  bool take_ = true;
};

using StreamQueue = stream::AsyncQueue<std::unique_ptr<TcpStream>>;

asio::awaitable<void> run_intake(std::shared_ptr<TcpListener::Task> task);
asio::awaitable<void> run_poll_loop(std::shared_ptr<TcpListener::Task> task);
asio::awaitable<void> wait_for_output_room(std::shared_ptr<TcpListener::Task> task);

}  // namespace

struct TcpListener::Task : std::enable_shared_from_this<TcpListener::Task> {
  struct Conn {
    std::shared_ptr<TcpStreamHandle> handle;
    bool fin_queued = false;
    std::optional<Instant> linger_until;
  };
  struct Prepared {
    netstack::TcpSocket socket;
    std::shared_ptr<TcpStreamHandle> handle;
  };

  Task(const asio::any_io_executor& ex, PacketQueuePtr in, PacketQueuePtr out, TcpListenerOptions opts)
      : link(std::make_shared<TcpStream::Link>(ex)),
        intake(std::move(in)),
        output(std::move(out)),
        accepted(std::make_shared<StreamQueue>(ex, kAcceptBacklog)),
        options(opts),
        iface(interface_config()),
        device(inject, *output, opts.mtu),
        last_purge(netstack::Clock::now()),
        timer(link->strand) {
    iface.set_syn_hook([this](netstack::SocketSet& set, const netstack::IpEndpoint& local,
                              const netstack::IpEndpoint& remote) { return admit(set, local, remote); });
  }

  ~Task() {
    // Destroyed without end(): the runtime went away first. Nobody can
    // wait any more, but a stream that outlives it must not.
    link->ended.store(true);
    for (auto& [h, c] : conns) c.handle->removed.store(true);
    for (auto& [p, c] : prepared) c.handle->removed.store(true);
  }

  void start() {
    asio::co_spawn(link->strand, run_intake(shared_from_this()),
                   asio::bind_cancellation_slot(intake_stop.slot(), [](std::exception_ptr) {}));
    asio::co_spawn(link->strand, run_poll_loop(shared_from_this()), asio::detached);
  }

  // Any thread: the listener is gone.
  void stop() {
    asio::post(link->strand, [self = shared_from_this()] {
      self->stopping = true;
      self->intake_stop.emit(asio::cancellation_type::terminal);
      self->link->wake_here();
    });
  }

  // --- the intake ---

  void purge(Instant now) {
    if (now - last_purge <= options.syn_memory) return;
    std::erase_if(pending, [&](const auto& entry) { return now - entry.second >= options.syn_memory; });
    last_purge = now;
  }

  bool inject_packet(Packet& packet) {
    if (inject.size() >= options.inject_capacity) return false;
    inject.push_back(std::move(packet));
    return true;
  }

  void take(Packet packet, Instant now) {
    const auto ip = netstack::parse_ip(packet);
    if (!ip) {
      kLog.warn("Invalid packet: {}", parse_error_text(ip.error()));
      return;
    }
    if (ip->transport() == netstack::Transport::icmp) {
      if (!inject_packet(packet)) {
        kLog.warn("Failed to send packet to device: {}", "the device queue is full");
        return;
      }
      kLog.trace("ICMP packet received, will poll sockets");
      return;
    }
    const auto tcp = netstack::parse_tcp(ip->payload);
    const netstack::IpAddress src_ip = netstack::IpAddress::from_bytes(ip->source);
    const netstack::IpAddress dst_ip = netstack::IpAddress::from_bytes(ip->destination);
    if (!tcp) {
      // The payload's length only: its bytes are the application's.
      kLog.error("invalid TCP err: {}, src_ip: {}, dst_ip: {}, payload: {}", parse_error_text(tcp.error()),
                 netstack::to_string(src_ip), netstack::to_string(dst_ip), fmt::format("{} bytes", ip->payload.size()));
      return;
    }
    const Pair pair{{src_ip, tcp->source_port}, {dst_ip, tcp->destination_port}};
    const bool request = tcp->has(netstack::tcp_flag::syn) && !tcp->has(netstack::tcp_flag::ack) &&
                         !tcp->has(netstack::tcp_flag::rst) && !closing.load();
    if (!request) {
      pending.erase(pair);
      (void)inject_packet(packet);
      return;
    }
    const auto seen = pending.find(pair);
    if (seen != pending.end() && now - seen->second < options.syn_memory) {
      // A retransmitted SYN: to the socket of the first.
      seen->second = now;
      (void)inject_packet(packet);
      return;
    }
    // Dropped before anything is made for it: the client's retransmission
    // then counts as a new request.
    if (seen == pending.end() && pending.size() >= options.max_pending_syns) return;
    if (inject.size() >= options.inject_capacity || accepted->size() >= kAcceptBacklog) return;
    netstack::TcpSocket socket(socket_config());
    if (auto listening = socket.listen(pair.destination, iface.initial_sequence()); !listening) {
      kLog.error("listen error: {}", listen_error_name(listening.error()));
      return;
    }
    pending[pair] = now;
    kLog.trace("created TCP connection for {} <-> {}", log::lazy([&] { return netstack::to_string(pair.source); }),
               log::lazy([&] { return netstack::to_string(pair.destination); }));
    auto handle = std::make_shared<TcpStreamHandle>();
    auto stream = std::make_unique<TcpStream>(to_session(pair.source), to_session(pair.destination), handle, link);
    if (!accepted->try_push(stream)) {
      kLog.debug("TCP listener is gone, dropping a new stream: {}", "channel closed");
      stopping = true;
      return;
    }
    auto [slot, fresh] = prepared.try_emplace(pair, Prepared{std::move(socket), handle});
    if (!fresh) {
      mark_removed(*slot->second.handle);
      slot->second = Prepared{std::move(socket), std::move(handle)};
    }
    inject.push_back(std::move(packet));
  }

  // The interface met the SYN of a pair with no socket: its prepared one
  // joins the set.
  std::optional<SocketHandle> admit(netstack::SocketSet& set, const netstack::IpEndpoint& local,
                                    const netstack::IpEndpoint& remote) {
    const auto it = prepared.find(Pair{remote, local});
    if (it == prepared.end()) return std::nullopt;
    const SocketHandle h = set.add(std::move(it->second.socket));
    conns.insert_or_assign(h, Conn{std::move(it->second.handle), false, std::nullopt});
    prepared.erase(it);
    kLog.trace("Added new TCP socket: {}", h);
    return h;
  }

  // --- the poll loop ---

  std::optional<netstack::Duration> pass() {
    const Instant now = netstack::Clock::now();
    if (link->reset_requested.exchange(false)) {
      kLog.debug("resetting {} TCP connection(s)", conns.size() + prepared.size());
      // Each sends its reset in the poll below.
      for (auto& [h, c] : conns) sockets.tcp(h).abort();
      for (auto& [p, c] : prepared) mark_removed(*c.handle);
      prepared.clear();
    }
    device.start(true);
    iface.poll(now, device, sockets);
    for (auto& [h, c] : conns) transfer(h, c, now);
    // What the transfer gave the sockets goes out now, not a pass later.
    device.start(false);
    iface.poll(now, device, sockets);
    cleanup();

    std::optional<netstack::Duration> delay = iface.poll_delay(now, sockets);
    for (const auto& [h, c] : conns) {
      if (!c.linger_until) continue;
      const auto left = std::max(*c.linger_until - now, netstack::Duration::zero());
      delay = delay ? std::min(*delay, left) : left;
    }
    if (!inject.empty()) {
      if (device.output_has_room()) {
        delay = netstack::Duration::zero();
      } else if (!room_waiting) {
        room_waiting = true;
        asio::co_spawn(link->strand, wait_for_output_room(shared_from_this()), asio::detached);
      }
    }
    if (delay) kLog.trace("device poll delay: {}", log::lazy([&] { return delay_text(*delay); }));
    return delay;
  }

  void transfer(SocketHandle h, Conn& c, Instant now) {
    netstack::TcpSocket& s = sockets.tcp(h);
    TcpStreamHandle& stream = *c.handle;
    const TcpState before = s.state();
    const bool can_send = (before == TcpState::established || before == TcpState::close_wait) && s.may_send();
    kLog.trace("Polling TCP socket: {}, can_recv: {}, can_send: {}", h, s.recv_queue() > 0, can_send);
    if (stream.closed_by_app.load()) return close_for_app(s, c, now);

    bool moved = false;
    for (;;) {
      while (s.recv_queue() > 0 && !stream.received.full()) {
        const std::size_t n = stream.received.enqueue(s.peek_received());
        if (n == 0) break;
        s.consume_received(n);
        kLog.trace("Received {} bytes from TCP socket", n);
        moved = true;
      }
      // Bytes left for want of room: the reader wakes the task once it
      // makes some.
      if (s.recv_queue() == 0 || !stream.received.full() || !stream.room_for_task()) break;
    }
    if (moved) stream.wake_reader();

    moved = false;
    while (can_send && s.send_capacity() > 0 && !stream.to_send.empty()) {
      const auto taken = s.send(stream.to_send.readable());
      if (!taken || *taken == 0) break;
      stream.to_send.consume(*taken);
      kLog.trace("Sent {} bytes to TCP socket", *taken);
      moved = true;
    }
    if (moved) stream.wake_writer();

    const bool opening = one_of(before, {TcpState::listen, TcpState::syn_sent, TcpState::syn_received});
    const bool peer_may_send = opening ||
                               one_of(before, {TcpState::established, TcpState::fin_wait_1, TcpState::fin_wait_2});
    if (!peer_may_send && s.recv_queue() == 0 && !stream.read_closed.exchange(true)) stream.wake_reader();

    if (stream.shutdown_requested.load() && stream.to_send.empty() &&
        one_of(s.state(), {TcpState::established, TcpState::close_wait})) {
      kLog.trace("Closing TCP socket send half after buffer drained");
      s.close();
    }
    if (!opening && !one_of(s.state(), {TcpState::established, TcpState::close_wait}) &&
        !stream.write_closed.exchange(true)) {
      stream.wake_writer();
    }
  }

  // The stream was dropped: what it wrote still goes out, then the FIN.
  void close_for_app(netstack::TcpSocket& s, Conn& c, Instant now) {
    TcpStreamHandle& stream = *c.handle;
    // Nobody reads any more: what arrives is let go so that the peer's
    // sending does not stall on a closed window.
    for (auto run = s.peek_received(); !run.empty(); run = s.peek_received()) s.consume_received(run.size());
    while (s.may_send() && s.send_capacity() > 0 && !stream.to_send.empty()) {
      const auto taken = s.send(stream.to_send.readable());
      if (!taken || *taken == 0) break;
      kLog.trace("Flushing {} bytes to closing TCP socket", *taken);
      stream.to_send.consume(*taken);
    }
    if (!c.fin_queued && stream.to_send.empty()) {
      s.close();
      c.fin_queued = true;
      c.linger_until = now + kLinger;
    }
    if (c.linger_until && now >= *c.linger_until && s.state() != TcpState::closed) {
      kLog.trace("TCP socket not finished by its peer in time, resetting");
      s.abort();
      c.linger_until.reset();
    }
  }

  void cleanup() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (!one_of(sockets.tcp(it->first).state(), {TcpState::closed, TcpState::listen, TcpState::time_wait})) {
        ++it;
        continue;
      }
      kLog.trace("Removing inactive TCP socket");
      sockets.remove(it->first);
      mark_removed(*it->second.handle);
      it = conns.erase(it);
    }
    // Every SYN went through the interface: a prepared socket still here
    // never got its own (a bad checksum, a family the stack does not take).
    if (inject.empty() && !prepared.empty()) {
      for (auto& [p, c] : prepared) {
        kLog.trace("Removing inactive TCP socket");
        mark_removed(*c.handle);
        // Its pair is no request in progress: the client's retransmission
        // would otherwise count as a retransmitted SYN for the next 60 s,
        // reach no socket and be reset.
        pending.erase(p);
      }
      prepared.clear();
    }
  }

  // The task ends: streams still open see their end, accept() its last.
  void end() {
    if (ended) return;
    ended = true;
    link->ended.store(true);
    link->timer = nullptr;
    accepted->close();
    output->close();
    for (auto& [h, c] : conns) mark_removed(*c.handle);
    for (auto& [p, c] : prepared) mark_removed(*c.handle);
    conns.clear();
    prepared.clear();
    pending.clear();
    inject.clear();
    sockets = netstack::SocketSet();
  }

  // Shared with the listener and the streams.
  const std::shared_ptr<TcpStream::Link> link;
  const PacketQueuePtr intake;
  const PacketQueuePtr output;
  const std::shared_ptr<StreamQueue> accepted;
  std::atomic<bool> closing{false};
  const TcpListenerOptions options;

  // strand
  netstack::Interface iface;
  netstack::SocketSet sockets;
  std::deque<Packet> inject;
  std::vector<Packet> batch;  // the intake's, reused
  InjectDevice device;
  std::unordered_map<SocketHandle, Conn> conns;
  std::unordered_map<Pair, Prepared, PairHash> prepared;
  std::unordered_map<Pair, Instant, PairHash> pending;
  Instant last_purge;
  asio::cancellation_signal intake_stop;
  asio::steady_timer timer;
  bool stopping = false;
  bool intake_done = false;
  bool room_waiting = false;
  bool ended = false;
};

namespace {

asio::awaitable<void> run_intake(std::shared_ptr<TcpListener::Task> task) {
  try {
    while (!task->stopping) {
      auto first = co_await task->intake->pop();
      if (!first || task->stopping) break;
      auto& batch = task->batch;
      batch.clear();
      batch.push_back(std::move(*first));
      while (batch.size() < kBatch && task->intake->size() > 0) {
        auto next = co_await task->intake->pop();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      const Instant now = netstack::Clock::now();
      task->purge(now);
      kLog.trace("Received {} packets from inbound channel", batch.size());
      for (Packet& packet : batch) {
        if (task->stopping) break;
        task->take(std::move(packet), now);
      }
      batch.clear();
      kLog.trace("Device generated some packets, will poll sockets");
      task->link->wake_here();
      // The poll loop's pass runs before the next batch.
      co_await asio::post(task->link->strand, asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the listener is gone.
  }
  task->intake_done = true;
  task->link->wake_here();
}

// The poll loop. `link.pending` is its poll-now flag: a batch, a stream or
// the listener asked for a pass. Without one it sleeps until the
// interface's next timer, or until woken when no timer is due (it does not
// spin while idle sockets exist).
asio::awaitable<void> run_poll_loop(std::shared_ptr<TcpListener::Task> task) {
  auto& timer = task->timer;
  TcpStream::Link& link = *task->link;
  link.timer = &timer;
  std::optional<netstack::Duration> next;
  try {
    for (;;) {
      if (task->stopping || task->intake_done) break;
      kLog.trace("Polling TCP sockets, next_poll: {}, num of sockets: {}",
                 log::lazy([&] { return next ? fmt::format("Some({})", delay_text(*next)) : std::string("None"); }),
                 task->conns.size());
      if (!link.pending && next != netstack::Duration::zero()) {
        if (next) {
          kLog.trace("Polling sockets with delay: {}", log::lazy([&] { return delay_text(*next); }));
          timer.expires_after(*next);
        } else {
          if (task->conns.empty()) kLog.trace("No sockets to poll, waiting indefinitely");
          timer.expires_at(asio::steady_timer::time_point::max());
        }
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        next.reset();
        if (ec == asio::error::operation_aborted) {
          kLog.trace("Received iface event, will poll sockets");
        } else {
          kLog.trace("Woke up to poll sockets after delay");
        }
        link.pending = true;
        continue;
      }
      kLog.trace("Woke up to poll sockets");
      link.pending = false;
      next = task->pass();
      // The streams' wake-ups and the intake's next batch run before the
      // next pass.
      co_await asio::post(link.strand, asio::use_awaitable);
    }
  } catch (const std::exception& e) {
    kLog.error("Error in TCP listener: {}", e.what());
  }
  task->end();
}

asio::awaitable<void> wait_for_output_room(std::shared_ptr<TcpListener::Task> task) {
  co_await task->output->wait_for_room();
  task->room_waiting = false;
  task->link->wake_here();
}

}  // namespace

TcpListener::TcpListener(const asio::any_io_executor& ex, PacketQueuePtr intake, PacketQueuePtr output,
                         TcpListenerOptions options)
    : task_(std::make_shared<Task>(ex, std::move(intake), std::move(output), options)) {
  task_->start();
}

TcpListener::~TcpListener() {
  kLog.trace("TcpListener dropped");
  task_->accepted->close();
  task_->stop();
}

asio::awaitable<std::unique_ptr<TcpStream>> TcpListener::accept() {
  // The queue, not `this`: the listener may go while this waits.
  const auto queue = task_->accepted;
  auto op = queue->pop();
  auto stream = co_await std::move(op);
  co_return stream ? std::move(*stream) : nullptr;
}

void TcpListener::reset() {
  task_->closing.store(true);
  task_->link->reset_requested.store(true);
  (void)task_->link->notify(TcpStream::Link::kReset);
}

}  // namespace vexo::engine::proxy::tun::ipstack
