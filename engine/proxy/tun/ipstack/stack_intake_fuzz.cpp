// libFuzzer target: packets from the TUN device, as arbitrary bytes, through
// the stack's intake (submit and flush) and the UDP socket's read side; each
// datagram read is answered through the write side. The input is a series
// of packets, each behind a 16-bit length. Besides crashes it checks that a
// submission fails only as invalid data, that the sink is ready after every
// flush, that no more datagrams come out than UDP packets went in, and that
// every answer is a well-formed packet with the flow's addresses swapped,
// hop limit 20 and valid checksums.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/netstack/endpoint.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/tun/ipstack/stack.hpp"
#include "engine/proxy/tun/ipstack/tcp_listener.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
namespace ns = vexo::engine::netstack;
using namespace vexo::engine::proxy::tun::ipstack;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

constexpr std::size_t kMaxPackets = 64;

// The answer netstack_udp_send built for `asked`.
void check_answer(const Packet& packet, const UdpPacket& asked) {
  const auto ip = ns::parse_ip(packet);
  check(ip.has_value());
  check(ip->v6 == asked.src.ip.is_v6());
  check((ip->v6 ? ip->ipv6.hop_limit : ip->ipv4.ttl) == 20);
  if (!ip->v6) check(ip->ipv4.checksum_valid() && ip->ipv4.payload.size() + 20 == packet.size());
  check(ip->protocol == ns::kProtocolUdp);
  const auto udp = ns::parse_udp(ip->payload);
  check(udp.has_value());
  check(ns::transport_checksum(*ip, udp->datagram) == 0);
  check(udp->source_port == asked.dst.port && udp->destination_port == asked.src.port);
  check(std::equal(udp->payload.begin(), udp->payload.end(), asked.data.begin(), asked.data.end()));
}

asio::awaitable<void> read_and_answer(UdpSocket& udp, std::size_t udp_packets_in) {
  std::size_t datagrams = 0;
  while (auto datagram = co_await udp.recv()) {
    check(++datagrams <= udp_packets_in);
    check(datagram->src.ip.is_v4() == datagram->dst.ip.is_v4());
    check(udp.send(UdpPacket{datagram->dst, datagram->src, datagram->data}).has_value());
    const auto& output = udp.outbound().queue();
    if (datagram->data.empty()) {
      check(output->size() == 0);
      continue;
    }
    check(output->size() == 1);
    auto answer = co_await output->pop();
    check(answer.has_value());
    check_answer(*answer, *datagram);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  asio::io_context io;
  auto parts = NetStack::create(io.get_executor());
  std::size_t udp_packets_in = 0;
  for (std::size_t i = 0; i < kMaxPackets && !input.empty(); ++i) {
    Packet packet = input.take(input.u16());
    const auto ip = ns::parse_ip(packet);
    const bool udp = ip && ip->protocol == ns::kProtocolUdp;
    check(parts.stack->ready());
    const auto submitted = parts.stack->submit(std::move(packet));
    check(submitted.has_value() || submitted.error().kind() == vexo::engine::session::IoErrorKind::InvalidData);
    check(submitted.has_value() || !ip);
    // The listener's task is alive: every flush goes through.
    check(parts.stack->flush().has_value());
    check(parts.stack->ready());
    if (udp) ++udp_packets_in;
  }
  // The stack's end ends the UDP intake: the read side ends after the rest.
  parts.stack.reset();
  vexo::engine::fuzz_support::run(io, read_and_answer(*parts.udp, udp_packets_in));
  parts.listener->reset();
  parts.listener.reset();
  return 0;
}
