// libFuzzer target: arbitrary bytes as a packet a tunnel decrypted (the
// first byte picks the tunnel's way in, with its checks, or the TUN's,
// any-IP with hooks), fed to an interface that holds an established TCP
// connection, a listening TCP socket and a bound UDP socket, then polled
// at later times so that the timers run. Besides crashes and reads out of
// bounds it checks that every packet the stack sends fits the MTU, parses,
// carries valid checksums and leaves from an address the stack may use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/interface.hpp"
#include "engine/netstack/memory_device.hpp"
#include "engine/netstack/tunnel_checks.hpp"
#include "engine/session/ip_network.hpp"

namespace {

using namespace vexo::engine::netstack;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

const Ipv4Address kStack4{10, 0, 0, 2};
const Ipv4Address kPeer4{10, 0, 0, 1};
const Ipv6Address kStack6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::size_t kMtu = 1420;
constexpr std::uint32_t kIss = 1000;             // the connected socket's
constexpr std::uint32_t kPeerIss = 9000;         // its peer's: data goes at 9001
constexpr std::uint16_t kConnectedPort = 40000;  // to the peer's 443
constexpr std::uint16_t kListenPort = 80;
constexpr std::uint16_t kUdpPort = 53;

TcpConfig small_tcp() {
  TcpConfig c;
  c.receive_buffer = c.send_buffer = 64 * 1024;
  return c;
}

// Every packet the stack sent, checked and dropped.
void check_sent(MemoryDevice& device, bool any_ip) {
  for (const auto& p : device.transmitted()) {
    check(p.size() <= kMtu);
    const auto ip = parse_ip(p);
    check(ip.has_value());
    if (!ip->v6) check(ip->ipv4.checksum_valid() && !ip->ipv4.is_fragment());
    const bool own = ip->v6 ? std::ranges::equal(ip->source, kStack6) : std::ranges::equal(ip->source, kStack4);
    check(own || any_ip);
    check(transport_checksum(*ip, ip->payload) == 0);
    check(ip->transport() != Transport::other);
  }
  device.transmitted().clear();
}

// Reads whatever the sockets hold, as an application would.
void drain(SocketSet& sockets) {
  for (SocketHandle h = 0; h < sockets.slot_count(); ++h) {
    if (sockets.kind(h) == SocketKind::tcp) {
      TcpSocket& s = sockets.tcp(h);
      s.consume_received(s.peek_received().size());
      if (s.peer_finished()) s.close();
    } else if (sockets.kind(h) == SocketKind::udp) {
      UdpSocket& s = sockets.udp(h);
      while (const auto got = s.peek()) {
        const auto reply = s.send(got->payload, got->source, got->destination);
        (void)reply;
        s.consume();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tun = (data[0] & 1) != 0;
  std::vector<std::uint8_t> packet(data + 1, data + size);

  InterfaceConfig config;
  config.ipv4 = kStack4;
  config.ipv6 = kStack6;
  config.random_seed = 1;
  config.any_ip = tun;
  Interface stack(config);
  MemoryDevice device(kMtu);
  SocketSet sockets;
  if (tun) {
    stack.set_syn_hook([](SocketSet& set, const IpEndpoint& local, const IpEndpoint&) -> std::optional<SocketHandle> {
      TcpSocket s(small_tcp());
      if (!s.listen(local, 7)) return std::nullopt;
      return set.add(std::move(s));
    });
    stack.set_datagram_hook(
        [](SocketSet& set, const IpEndpoint& local, const IpEndpoint&) -> std::optional<SocketHandle> {
          UdpSocket s(UdpConfig{.slots = 4, .payload_bytes = 8192});
          if (!s.bind(local.port)) return std::nullopt;
          return set.add(std::move(s));
        });
  }

  // The connection: the stack's SYN out, the peer's SYN-ACK in.
  const Instant start{};
  TcpSocket connected(small_tcp());
  check(connected.connect({IpAddress::from_v4(kStack4), kConnectedPort}, {IpAddress::from_v4(kPeer4), 443}, kIss)
            .has_value());
  const SocketHandle ch = sockets.add(std::move(connected));
  TcpSocket listener(small_tcp());
  check(listener.listen({IpAddress::from_v4(kStack4), kListenPort}, 5).has_value());
  sockets.add(std::move(listener));
  UdpSocket udp(UdpConfig{.slots = 4, .payload_bytes = 8192});
  check(udp.bind(kUdpPort).has_value());
  sockets.add(std::move(udp));
  stack.poll(start, device, sockets);
  device.transmitted().clear();
  TcpParams syn_ack;
  syn_ack.source_port = 443;
  syn_ack.destination_port = kConnectedPort;
  syn_ack.sequence = kPeerIss;
  syn_ack.acknowledgment = kIss + 1;
  syn_ack.flags = tcp_flag::syn | tcp_flag::ack;
  syn_ack.window = 65535;
  syn_ack.options.mss = 1380;
  syn_ack.options.window_scale = 7;
  syn_ack.options.sack_permitted = true;
  std::vector<std::uint8_t> buf(200);
  device.inject(*build_tcp(buf, Ipv4Params{kPeer4, kStack4}, syn_ack, {}));
  stack.poll(start, device, sockets);
  check(sockets.tcp(ch).state() == TcpState::established);
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  check(sockets.tcp(ch).send(hello).has_value());
  stack.poll(start, device, sockets);
  check_sent(device, tun);

  // The input, as the tunnel's receive loop hands it over.
  if (!tun) {
    const vexo::engine::session::IpNetwork allowed[] = {
        {.v6 = false, .octets = {10, 0, 0, 0}, .prefix = 24},
        {.v6 = true, .octets = {0xfd}, .prefix = 64},
    };
    if (!packet_source_allowed(packet, allowed)) return 0;
    if (!packet_for_stack(packet, kStack4, kStack6)) return 0;
  }
  prepare_udp_checksum(packet);
  device.inject(packet);
  for (const Duration later : {0s, 0s, 1s, 5s, 120s}) {
    stack.poll(start + later, device, sockets);
    check_sent(device, tun);
    drain(sockets);
    stack.poll(start + later, device, sockets);
    check_sent(device, tun);
  }
  return 0;
}
