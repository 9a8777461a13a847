// libFuzzer target: gecko's receive path on what the network hands it,
// over a fake socket and a clock the input moves. The first byte's bit 0
// picks the mode:
//  0: raw — the input is a list of steps, each a datagram from one of four
//     sources (with a stride of the input's choice, a clock step before it)
//     or a receive into slots of the input's sizes; what is delivered fits
//     its slot, and the partial messages and recent keys keep their caps.
//  1: split — long-header packets of the input go through a gecko sender
//     with the input's random draws, their frames arrive in an order the
//     input picks, and the receiver must give back each packet as sent.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/proxy/hysteria2/obfs/gecko.hpp"
#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"
#include "engine/proxy/hysteria2/obfs/options.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::proxy::hysteria2::obfs;
using test_support::FakeSocket;
using test_support::FakeSocketState;
using test_support::ManualClock;
using test_support::ScriptedRandom;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;
namespace quic = vexo::engine::quic;

quic::UdpEndpoint source(unsigned n) {
  return {boost::asio::ip::make_address(n % 2 ? "127.0.0.1" : "::1"), static_cast<std::uint16_t>(1000 + n / 2)};
}

struct Receiver {
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<FakeSocketState> wire = std::make_shared<FakeSocketState>(io.get_executor());
  Gecko gecko{std::make_unique<FakeSocket>(wire), GeckoSizes{}, std::make_shared<ScriptedRandom>(), clock.clock()};

  std::vector<Bytes> receive(const std::vector<std::size_t>& sizes) {
    test_support::SlotSet set(sizes);
    auto got = gecko.try_receive(set.slots);
    check(got.has_value());
    check(*got <= sizes.size());
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < *got; ++i) {
      check(set.slots[i].len <= set.slots[i].buf.size());
      check(set.slots[i].len == set.slots[i].stride);
      out.push_back(set.datagram(i));
    }
    check(gecko.partial_messages() <= kGeckoMaxPartialMessages);
    check(gecko.recent_keys() <= kGeckoMaxRecentKeys);
    return out;
  }
};

void raw(FuzzInput& in) {
  Receiver r;
  for (int steps = 0; steps < 4096 && !in.empty(); ++steps) {
    const std::uint8_t op = in.byte();
    if (op & 0x80) {
      std::vector<std::size_t> sizes(1 + (op & 3));
      for (auto& n : sizes) n = in.byte() * 8;
      (void)r.receive(sizes);
      continue;
    }
    if (op & 0x40) r.clock.advance(std::chrono::milliseconds(500 * (op >> 3 & 7)));
    const std::size_t len = in.u16() % 2049;
    const std::size_t stride = (op & 4) ? in.u16() % 2049 : 0;
    r.wire->push(source(op & 3), in.take(len), stride);
  }
  while (!r.receive({2048, 2048, 2048, 2048}).empty()) {
  }
}

void split(FuzzInput& in) {
  Receiver r;
  boost::asio::io_context io;
  auto sent = std::make_shared<FakeSocketState>(io.get_executor());
  auto random = std::make_shared<ScriptedRandom>(in.byte());
  const std::size_t min = 1 + in.u16() % kGeckoPacketLimit;
  const std::size_t max = min + in.u16() % (kGeckoPacketLimit - min + 1);
  Gecko sender{std::make_unique<FakeSocket>(sent), GeckoSizes{.min = min, .max = max}, random, r.clock.clock()};
  while (!in.empty()) {
    Bytes packet = in.take(1 + in.u16() % 1500);
    if (packet.empty()) break;
    packet[0] |= 0x80;
    for (int i = 0; i < 9; ++i) random->script.push_back(in.u16());
    sent->sent.clear();
    check(sender.send_to(source(0), packet).has_value());
    check(sent->sent.size() >= 2 && sent->sent.size() <= 8);
    std::vector<std::size_t> order(sent->sent.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(in.byte() % order.size()), order.end());
    if (in.byte() & 1) std::reverse(order.begin(), order.end());
    for (auto i : order) {
      // With the salt the frame lies within [max(min, k + 13), max], or
      // is k + 13 exactly when that range is empty.
      const auto& f = sent->sent[i].bytes;
      check(f.size() >= 5);
      const std::size_t pad = std::size_t{f[3]} << 8 | f[4];
      check(f.size() >= 5 + pad);
      const std::size_t k = f.size() - 5 - pad;
      const std::size_t wire = f.size() + 8;
      const std::size_t low = std::max(min, k + kGeckoFrameOverhead);
      check(low <= max ? wire >= low && wire <= max : wire == k + kGeckoFrameOverhead);
      r.wire->push(source(0), f);
    }
    const auto got = r.receive(std::vector<std::size_t>(8, 2048));
    check(got.size() == 1 && got[0] == packet);
    // Message ids are one byte: past 256 packets an id comes back, and
    // must find its old key swept by then.
    r.clock.advance(std::chrono::milliseconds(100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  if (in.byte() & 1) split(in);
  else raw(in);
  return 0;
}
