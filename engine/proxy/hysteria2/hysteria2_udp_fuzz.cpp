// libFuzzer target: Hysteria2's UDP messages over hostile bytes. The first
// byte picks the part:
//   0. datagrams (each a 2-byte length and its bytes) decoded and fed to one
//      session's reassembly: a message's data lies inside its datagram, and
//      a completed packet is no larger than the fragments it came from;
//   1. a packet cut into fragments for a destination and a datagram size
//      the input gives: every fragment fits, and the reassembly of the
//      fragments (in the input's order, with a duplicate) is the packet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/proxy/hysteria2/hysteria2_wire.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::hysteria2;
using namespace vexo::engine::fuzz_support;

void reassemble_datagrams(FuzzInput& input) {
  UdpReassembly reassembly;
  std::size_t fed = 0;
  while (!input.empty()) {
    const Bytes datagram = input.take(input.u16());
    auto message = decode_udp_message(datagram);
    if (!message) continue;
    check(message->data.data() >= datagram.data() &&
          message->data.data() + message->data.size() <= datagram.data() + datagram.size());
    fed += message->data.size();
    UdpPacket packet;
    if (reassembly.feed(*message, packet) == UdpReassembly::Outcome::Complete) {
      check(packet.data.size() <= fed);
      fed = 0;
    }
  }
}

void fragment_round_trip(FuzzInput& input) {
  const std::size_t max_datagram = input.u16();
  const Bytes name = input.field();
  const std::uint16_t port = input.u16();
  const Bytes order = input.take(8);
  const Bytes data = input.rest();
  auto destination = SocksAddr::domain(std::string(name.begin(), name.end()), port);
  if (!destination || name.empty() || std::find(name.begin(), name.end(), ':') != name.end()) return;
  std::vector<Bytes> fragments;
  auto count = fragment_udp_packet(3, 9, *destination, data, max_datagram, [&](std::span<const std::uint8_t> d) {
    fragments.emplace_back(d.begin(), d.end());
    return IoResult<void>{};
  });
  if (!count) return;
  check(*count >= 1 && fragments.size() == *count);
  for (const auto& f : fragments) check(f.size() <= max_datagram);
  // The input's order, and (for a cut packet) the first fragment once more:
  // an unfragmented message is a packet each time it comes.
  std::vector<std::size_t> sequence(fragments.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
  for (std::size_t i = 0; i < order.size() && sequence.size() > 1; ++i) {
    std::swap(sequence[order[i] % sequence.size()], sequence[(order[i] >> 4) % sequence.size()]);
  }
  if (sequence.size() > 1) sequence.insert(sequence.begin() + 1, sequence.front());
  UdpReassembly reassembly;
  UdpPacket packet;
  bool complete = false;
  for (std::size_t i : sequence) {
    auto message = decode_udp_message(fragments[i]);
    check(message.has_value());
    check(!complete);
    complete = reassembly.feed(*message, packet) == UdpReassembly::Outcome::Complete;
  }
  check(complete && packet.data == data && packet.address == *destination);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 2) {
    case 0:
      reassemble_datagrams(input);
      break;
    case 1:
      fragment_round_trip(input);
      break;
  }
  return 0;
}
