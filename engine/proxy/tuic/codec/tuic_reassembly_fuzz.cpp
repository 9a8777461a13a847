// libFuzzer target: the reassembly of TUIC UDP fragments. The first byte
// picks the part:
//   0. fragments the input makes up (a few associations and packet ids so
//      that they collide, any totals and ids), sweeps and clock steps, into
//      one table with small caps: the caps hold, the byte count is what is
//      held, and a completed packet is no larger than what was fed;
//   1. a packet cut by fragment_packet for a command size the input gives:
//      every command fits, and its fragments (in the input's order, with a
//      repeat) make the packet again, exactly at the last new fragment.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::tuic::codec;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;
using Clock = Reassembly::Clock;

void made_up_fragments(FuzzInput& input) {
  const Reassembly::Limits limits{.max_pending = static_cast<std::size_t>(input.byte() % 8),
                                  .max_buffered_bytes = static_cast<std::size_t>(input.u16() % 2048)};
  Reassembly reassembly(limits);
  Clock::time_point now{};
  std::size_t fed = 0;
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    if (op >= 0xf0) {
      now += std::chrono::milliseconds(input.u16());
      reassembly.collect_garbage(std::chrono::milliseconds(input.u16()), now);
    } else if (op >= 0xe8) {
      reassembly.drop_association(op & 3);
    } else {
      Packet header;
      header.assoc_id = op & 3;
      header.pkt_id = (op >> 2) & 3;
      header.frag_total = input.byte();
      header.frag_id = input.byte();
      const Bytes payload = input.field();
      header.size = static_cast<std::uint16_t>(payload.size());
      if (op & 0x80) header.address = SocketAddr{boost::asio::ip::address_v4(0x01020304u), 53};
      fed += payload.size();
      auto result = reassembly.accept(header, payload, now);
      if (result && *result) {
        check((*result)->payload.size() <= fed);
        check((*result)->assoc_id == header.assoc_id && (*result)->pkt_id == header.pkt_id);
      }
    }
    check(reassembly.pending() <= std::max<std::size_t>(limits.max_pending, 1));
    check(reassembly.buffered_bytes() <= limits.max_buffered_bytes);
  }
  reassembly.collect_garbage(Clock::duration::zero(), now + std::chrono::seconds(1));
  check(reassembly.pending() == 0 && reassembly.buffered_bytes() == 0);
}

void cut_and_join(FuzzInput& input) {
  const std::size_t max_size = input.u16();
  const Bytes name = input.field();
  const std::uint16_t port = input.u16();
  const Bytes order = input.take(8);
  const Bytes data = input.rest();
  auto address = Address::domain(std::string(name.begin(), name.end()), port);
  if (!address) return;
  auto commands = fragment_packet(5, 6, *address, data, max_size);
  if (!commands) return;
  check(!commands->empty() && commands->size() <= kMaxFragments);
  std::vector<std::size_t> sequence(commands->size());
  for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
  for (std::size_t i = 0; i < order.size() && sequence.size() > 1; ++i) {
    std::swap(sequence[order[i] % sequence.size()], sequence[(order[i] >> 4) % sequence.size()]);
  }
  if (sequence.size() > 1) sequence.insert(sequence.begin() + 1, sequence.front());
  Reassembly reassembly;
  std::optional<ReassembledPacket> packet;
  for (std::size_t i : sequence) {
    const Bytes& wire = (*commands)[i];
    check(wire.size() <= max_size);
    auto decoded = decode_datagram(wire);
    check(decoded.has_value());
    check(!packet.has_value());
    auto result = reassembly.accept(std::get<Packet>(decoded->command), decoded->payload, Clock::time_point{});
    check(result.has_value());
    packet = std::move(*result);
  }
  check(packet.has_value() && packet->payload == data && packet->address == *address);
  check(reassembly.pending() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  switch (input.byte() % 2) {
    case 0:
      made_up_fragments(input);
      break;
    case 1:
      cut_and_join(input);
      break;
  }
  return 0;
}
