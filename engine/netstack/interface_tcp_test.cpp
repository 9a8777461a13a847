// The interface with the stack's own TCP: SYNs through the any-IP hook,
// many connections found by the index, and two stacks back to back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/interface.hpp"
#include "engine/netstack/memory_device.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// kServer4 and kClient4 are given to stacks below, while kElsewhere4 is configured on none, so a
// segment sent to it is accepted only in any-IP mode.
const Ipv4Address kServer4{10, 0, 0, 2};
const Ipv4Address kClient4{10, 0, 0, 9};
const Ipv4Address kElsewhere4{93, 184, 216, 34};

// One end of a connection. The stack holds neither the device nor the socket set and is handed
// both at every poll, so the three must be used together.
struct Host {
  // There is no IPv6 address, so these tests run over IPv4 only.
  explicit Host(Ipv4Address address, std::uint64_t seed, bool any_ip = false)
      : stack(InterfaceConfig{address, std::nullopt, seed, any_ip}) {}
  IpAddress address() const { return IpAddress::from_v4(stack.ipv4()); }
  Interface stack;
  MemoryDevice device;
  SocketSet sockets;
};

// Two stacks wired back to back on a clock of their own: polls both,
// carries the packets over and moves the clock to the next deadline when
// nothing is in flight, until `done` or the round limit.
template <typename Done>
bool run_until(Host& a, Host& b, Instant& now, Done&& done, int rounds = 200000) {
  // The round limit turns a stalled connection into a failed test instead of an endless loop.
  for (int i = 0; i < rounds; ++i) {
    // `done` runs once at the start of every round, before the polls, so a predicate may also do
    // the applications' work, as the one in MegabyteBackToBack does.
    if (done()) return true;
    a.stack.poll(now, a.device, a.sockets);
    b.stack.poll(now, b.device, b.sockets);
    // Packets are exchanged only after both stacks were polled, so what one sends in this round
    // reaches the other's poll in the next.
    a.device.deliver_to(b.device);
    b.device.deliver_to(a.device);
    if (a.device.idle() && b.device.idle()) {
      auto da = a.stack.poll_delay(now, a.sockets);
      auto db = b.stack.poll_delay(now, b.sockets);
      // With nothing in flight and no timer on either side further polls would change nothing, so
      // this answer is final.
      if (!da && !db) return done();
      // A stack without a timer counts as Duration::max(), so the other's deadline wins: 200 ms
      // against none moves the clock by 200 ms. Both missing was handled above, so the maximum
      // itself is never added. The floor of 1 us keeps time moving when a deadline is zero.
      now += std::max<Duration>(std::min(da.value_or(Duration::max()), db.value_or(Duration::max())), 1us);
    }
  }
  return done();
}

// The hook is installed in both modes, so the second pass shows that any_ip, not the presence of a
// hook, decides whether it is asked.
TEST(InterfaceTcp, SynHookAcceptsForAnyAddress) {
  for (const bool any_ip : {true, false}) {
    Host host(kServer4, 1, any_ip);
    host.stack.set_syn_hook([&](SocketSet& set, const IpEndpoint& local, const IpEndpoint& remote) {
      EXPECT_EQ(local, (IpEndpoint{IpAddress::from_v4(kElsewhere4), 443}));
      EXPECT_EQ(remote, (IpEndpoint{IpAddress::from_v4(kClient4), 40000}));
      // The fixed initial sequence of 5000 makes the SYN-ACK predictable. The hook adds the
      // listener and answers its handle, and the same poll then feeds it the SYN.
      TcpSocket s;
      EXPECT_TRUE(s.listen(local, 5000));
      return std::optional(set.add(std::move(s)));
    });
    TcpParams syn;
    syn.source_port = 40000;
    syn.destination_port = 443;
    syn.sequence = 777;
    syn.flags = tcp_flag::syn;
    syn.window = 65535;
    Bytes buf(100);
    host.device.inject(*build_tcp(buf, Ipv4Params{kClient4, kElsewhere4}, syn, {}));
    // One poll is enough for question and answer, because it takes packets in before it sends what
    // the sockets queued.
    host.stack.poll(Instant{}, host.device, host.sockets);
    if (!any_ip) {
      // not for the stack: dropped without an answer, the hook not asked
      EXPECT_TRUE(host.device.transmitted().empty());
      EXPECT_EQ(host.stack.stats().dropped, 1u);
      EXPECT_EQ(host.sockets.size(), 0u);
      continue;
    }
    ASSERT_EQ(host.device.transmitted().size(), 1u);
    const auto ip = parse_ip(host.device.transmitted().front());
    ASSERT_TRUE(ip);
    // The answer has to leave from the address the client asked for, not from the stack's own, or
    // the client could not match it to its connection.
    EXPECT_EQ(ip->ipv4.source, kElsewhere4);
    // Summed with the checksum field left in place, a correct segment gives 0.
    EXPECT_EQ(transport_checksum(*ip, ip->payload), 0);
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->flags, tcp_flag::syn | tcp_flag::ack);
    EXPECT_EQ(tcp->sequence, 5000u);
    // A SYN takes up one sequence number, so 777 is acknowledged as 778.
    EXPECT_EQ(tcp->acknowledgment, 778u);
    ASSERT_EQ(host.sockets.size(), 1u);
    // Handle 0 is the first slot of a set that was empty. The listener itself has become the
    // connection, and it stays in syn_received because no final ACK was sent.
    EXPECT_EQ(host.sockets.tcp(0).state(), TcpState::syn_received);
    // a hook that makes nothing: the SYN is reset
    host.stack.set_syn_hook([](SocketSet&, const IpEndpoint&, const IpEndpoint&) { return std::nullopt; });
    // Port 443 already has a socket from the first SYN. Only a port without one brings the new
    // hook into play.
    syn.destination_port = 444;
    host.device.transmitted().clear();
    host.device.inject(*build_tcp(buf, Ipv4Params{kClient4, kElsewhere4}, syn, {}));
    host.stack.poll(Instant{}, host.device, host.sockets);
    ASSERT_EQ(host.device.transmitted().size(), 1u);
    EXPECT_EQ(parse_tcp(parse_ip(host.device.transmitted().front())->payload)->flags, tcp_flag::rst | tcp_flag::ack);
  }
}

// Many connections to one port, each through a listener of its own: every
// segment reaches its own socket.
TEST(InterfaceTcp, ConnectionsFindTheirSockets) {
  constexpr int kConnections = 300;
  Host server(kServer4, 1);
  Host client(kClient4, 2);
  TcpConfig small;
  // 300 connections make 600 sockets with two buffers each, so they are kept at 4 KiB.
  small.receive_buffer = small.send_buffer = 4096;
  std::vector<SocketHandle> clients;
  for (int i = 0; i < kConnections; ++i) {
    TcpSocket listener(small);
    // All listeners share one endpoint. Each turns into a connection on its first SYN, so 300
    // clients need 300 of them.
    ASSERT_TRUE(listener.listen({server.address(), 80}, server.stack.initial_sequence()));
    server.sockets.add(std::move(listener));
    TcpSocket s(small);
    const IpEndpoint local{client.address(), static_cast<std::uint16_t>(20000 + i)};
    ASSERT_TRUE(s.connect(local, {server.address(), 80}, client.stack.initial_sequence()));
    clients.push_back(client.sockets.add(std::move(s)));
  }
  // connect() has only queued the SYNs, so the client wants to be polled at once.
  EXPECT_EQ(client.stack.poll_delay(Instant{}, client.sockets), Duration::zero());
  // the SYNs out, the next poll is their retransmission timer's
  client.stack.poll(Instant{}, client.device, client.sockets);
  EXPECT_EQ(client.device.transmitted().size(), std::size_t{kConnections});
  const auto delay = client.stack.poll_delay(Instant{}, client.sockets);
  ASSERT_TRUE(delay);
  EXPECT_GT(*delay, Duration::zero());
  EXPECT_LE(*delay, std::chrono::seconds(1));
  // This clock starts at the instant of the poll above, so the retransmission timers set there
  // still lie ahead. The SYNs wait in the client's device until run_until carries them over.
  Instant now{};
  // Only the client side is checked. A server socket may still be waiting for the last ACK, which
  // run_until delivers in the next phase.
  auto all_established = [&] {
    for (SocketHandle h : clients) {
      if (client.sockets.tcp(h).state() != TcpState::established) return false;
    }
    return true;
  };
  ASSERT_TRUE(run_until(client, server, now, all_established));
  for (int i = 0; i < kConnections; ++i) {
    const std::string text = "client " + std::to_string(i);
    // The longest text, "client 299", has 10 bytes, so a 4096-byte buffer must take it whole.
    ASSERT_EQ(client.sockets.tcp(clients[i]).send(Bytes(text.begin(), text.end())), text.size());
  }
  auto all_received = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for a socket with data, so n counts sockets, not bytes.
    for (SocketHandle h = 0; h < server.sockets.slot_count(); ++h) n += server.sockets.tcp(h).recv_queue() > 0;
    return n == kConnections;
  };
  ASSERT_TRUE(run_until(client, server, now, all_received));
  for (SocketHandle h = 0; h < server.sockets.slot_count(); ++h) {
    const TcpSocket& s = server.sockets.tcp(h);
    const ConstBytes got = s.peek_received();
    // Which listener took which client is not fixed, so the expected text comes from the peer's
    // port: 20042 must have sent "client 42".
    EXPECT_EQ(std::string(got.begin(), got.end()), "client " + std::to_string(s.remote_endpoint().port - 20000));
  }
  EXPECT_EQ(server.stack.stats().resets_sent, 0u);
}

TEST(InterfaceTcp, MegabyteBackToBack) {
  constexpr std::size_t kTotal = 1 << 20;
  Host server(kServer4, 3);
  Host client(kClient4, 4);
  TcpSocket listener;
  ASSERT_TRUE(listener.listen({IpAddress::from_v4({0, 0, 0, 0}), 443}, server.stack.initial_sequence()));
  const SocketHandle sh = server.sockets.add(std::move(listener));
  TcpSocket s;
  ASSERT_TRUE(s.connect({client.address(), 40000}, {server.address(), 443}, client.stack.initial_sequence()));
  const SocketHandle ch = client.sockets.add(std::move(s));
  // The second term breaks the 256-byte period of i * 7: byte 0 is 0 and byte 256 is 1. Data moved
  // by 256 bytes would therefore be noticed.
  auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); };

  std::size_t sent = 0;
  std::size_t received = 0;
  bool content_ok = true;
  Bytes chunk(64 * 1024);
  Instant now{};
  // Both applications in one predicate: every round it fills the client's send buffer, drains the
  // server and closes each side when its turn comes.
  auto transfer = [&] {
    TcpSocket& c = client.sockets.tcp(ch);
    TcpSocket& srv = server.sockets.tcp(sh);
    while (sent < kTotal && c.may_send() && c.send_capacity() > 0) {
      // The bound kTotal - sent keeps the last chunk from running past the megabyte.
      const std::size_t n = std::min({chunk.size(), kTotal - sent, c.send_capacity()});
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
      const auto took = c.send(ConstBytes(chunk).first(n));
      if (!took || *took == 0) break;
      // Only the bytes taken are counted, so the next chunk repeats the pattern from the first
      // byte that was refused.
      sent += *took;
    }
    // Closing leaves the established state, so this happens once, and only after every byte was
    // accepted.
    if (sent == kTotal && c.state() == TcpState::established) c.close();
    for (ConstBytes got = srv.peek_received(); !got.empty(); got = srv.peek_received()) {
      for (std::size_t i = 0; i < got.size(); ++i) content_ok = content_ok && got[i] == byte_at(received + i);
      // The offset moves only after the comparison, since byte_at(received + i) needs the position
      // of the first byte in `got`.
      received += got.size();
      srv.consume_received(got.size());
    }
    if (srv.peer_finished() && srv.state() == TcpState::close_wait) srv.close();
    // The server closes second and so reaches closed as soon as its FIN is acknowledged. The
    // client, having closed first, would linger in TIME-WAIT, so its state is not waited for.
    return received == kTotal && srv.state() == TcpState::closed;
  };
  ASSERT_TRUE(run_until(client, server, now, transfer))
      << "received " << received << " state " << tcp_state_name(server.sockets.tcp(sh).state());
  EXPECT_TRUE(content_ok);
  EXPECT_EQ(server.stack.stats().dropped, 0u);
  EXPECT_EQ(client.stack.stats().dropped, 0u);
  // Nothing is lost between the two devices, so any retransmission would come from a timer that
  // fired too early or an ACK that was not counted.
  EXPECT_EQ(client.sockets.tcp(ch).stats().retransmissions, 0u);
}

}  // namespace
}  // namespace vexo::engine::netstack
