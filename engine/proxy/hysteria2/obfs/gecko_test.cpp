#include "engine/proxy/hysteria2/obfs/gecko.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"
#include "engine/proxy/hysteria2/obfs/salamander.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

using test_support::FakeSocket;
using test_support::FakeSocketState;
using test_support::ManualClock;
using test_support::ScriptedRandom;
using test_support::slot_for;
using test_support::Bytes;
using test_support::kServer;
using std::chrono::milliseconds;

const quic::UdpEndpoint kOther{boost::asio::ip::make_address("127.0.0.2"), 443};

// A QUIC-looking packet: long header (0xc0) or short (0x40), then counting bytes.
Bytes packet(std::size_t n, bool long_header, std::uint8_t start = 0) {
  Bytes b(n);
  for (auto& x : b) x = start++;
  if (n > 0) b[0] = long_header ? 0xc0 : 0x40;
  return b;
}

Bytes frame(std::uint8_t id, std::uint8_t index, std::uint8_t count, const Bytes& chunk, std::uint16_t pad = 0) {
  // Sized once and written in place: inserting after the header makes
  // GCC 12 at -O3 report a copy past its end.
  Bytes f(5 + pad + chunk.size(), 0xaa);
  f[0] = 0x80;
  f[1] = id;
  f[2] = static_cast<std::uint8_t>(index << 4 | count);
  f[3] = static_cast<std::uint8_t>(pad >> 8);
  f[4] = static_cast<std::uint8_t>(pad & 0xff);
  std::copy(chunk.begin(), chunk.end(), f.begin() + 5 + pad);
  return f;
}

// A gecko sender and receiver without salamander under them, so that the
// frames are in the clear on the fake wire.
class GeckoPair : public ::testing::Test {
 protected:
  std::vector<Bytes> send(const Bytes& datagram) {
    const auto before = out->sent.size();
    EXPECT_TRUE(sender.send_to(kServer, datagram).has_value());
    std::vector<Bytes> frames;
    for (auto i = before; i < out->sent.size(); ++i) frames.push_back(out->sent[i].bytes);
    return frames;
  }
  struct Got {
    std::vector<Bytes> datagrams;
    std::vector<quic::UdpEndpoint> sources;
  };
  Got receive(std::vector<std::size_t> sizes = std::vector<std::size_t>(8, 2048)) {
    test_support::SlotSet set(sizes);
    auto n = receiver.try_receive(set.slots);
    EXPECT_TRUE(n.has_value());
    Got got;
    for (std::size_t i = 0; i < n.value_or(0); ++i) {
      EXPECT_EQ(set.slots[i].len, set.slots[i].stride);
      got.datagrams.push_back(set.datagram(i));
      got.sources.push_back(set.slots[i].from);
    }
    return got;
  }

  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::shared_ptr<FakeSocketState> out = std::make_shared<FakeSocketState>(io.get_executor());
  std::shared_ptr<FakeSocketState> in = std::make_shared<FakeSocketState>(io.get_executor());
  Gecko sender{std::make_unique<FakeSocket>(out), GeckoSizes{.min = 512, .max = 1200}, random, clock.clock()};
  Gecko receiver{std::make_unique<FakeSocket>(in), GeckoSizes{.min = 512, .max = 1200}, random, clock.clock()};
};

// Through salamander, with the system's randomness: every datagram on the
// wire lies within [max(min, chunk + 13), max], the frames are well formed,
// and the other side puts the packet together again.
TEST(GeckoOverSalamander, InitialSplitIntoPaddedFramesAndReassembled) {
  boost::asio::io_context io;
  auto wire = std::make_shared<FakeSocketState>(io.get_executor());
  auto far = std::make_shared<FakeSocketState>(io.get_executor());
  auto client = make_gecko_socket(std::make_unique<FakeSocket>(wire), "pw", GeckoSizes{.min = 512, .max = 1200});
  auto server = make_gecko_socket(std::make_unique<FakeSocket>(far), "pw", GeckoSizes{.min = 512, .max = 1200});
  std::set<std::size_t> counts;
  for (int round = 0; round < 40; ++round) {
    const auto initial = packet(1200, true, static_cast<std::uint8_t>(round));
    wire->sent.clear();
    ASSERT_TRUE(client->send_to(kServer, initial).has_value());
    const auto c = wire->sent.size();
    ASSERT_GE(c, 2u);
    ASSERT_LE(c, 8u);
    counts.insert(c);
    std::size_t total = 0;
    for (std::size_t i = 0; i < c; ++i) {
      auto bytes = wire->sent[i].bytes;
      const auto wire_size = bytes.size();
      auto slot = slot_for(bytes);
      slot.len = slot.stride = bytes.size();
      ASSERT_EQ(salamander_open("pw", std::span(&slot, 1)), 1u);
      const std::span<const std::uint8_t> f(bytes.data(), slot.len);
      ASSERT_GE(f.size(), 5u);
      EXPECT_EQ(f[0], 0x80);
      EXPECT_EQ(f[1], static_cast<std::uint8_t>(round));
      EXPECT_EQ(f[2], i * 16 + c);
      const std::size_t pad = std::size_t{f[3]} << 8 | f[4];
      ASSERT_LE(5 + pad, f.size());
      const auto k = f.size() - 5 - pad;
      EXPECT_EQ(k, i + 1 < c ? 1200 / c : 1200 - (1200 / c) * (c - 1));
      total += k;
      EXPECT_GE(wire_size, std::max<std::size_t>(512, k + 13));
      EXPECT_LE(wire_size, 1200u);
      far->push(kServer, wire->sent[i].bytes);
    }
    EXPECT_EQ(total, 1200u);
    test_support::SlotSet set(std::vector<std::size_t>(8, 1500));
    auto n = server->try_receive(set.slots);
    ASSERT_EQ(n.value_or(0), 1u) << round;
    EXPECT_EQ(set.datagram(0), initial);
  }
  EXPECT_GT(counts.size(), 1u);  // 40 draws of seven counts
}

// The extremes of the draws: two chunks at the smallest size, eight at the
// largest, and a maximum below chunk + 13 that leaves no padding.
TEST_F(GeckoPair, PaddingFollowsTheDraws) {
  const struct {
    std::deque<std::uint64_t> script;  // count - 2, then r per chunk
    GeckoSizes sizes;
    std::vector<std::size_t> frame_sizes;  // without the salt
  } cases[] = {
      {{0, 0, 0}, {512, 1200}, {605, 605}},
      {{6, 0, 0, 0, 0, 0, 0, 0, 0}, {512, 1200}, std::vector<std::size_t>(8, 504)},
      {{6, 688, 688, 688, 688, 688, 688, 688, 688}, {512, 1200}, std::vector<std::size_t>(8, 1192)},
      {{0}, {100, 200}, {605, 605}},
  };
  for (const auto& c : cases) {
    auto wire = std::make_shared<FakeSocketState>(io.get_executor());
    Gecko g{std::make_unique<FakeSocket>(wire), c.sizes, random, clock.clock()};
    random->script = c.script;
    ASSERT_TRUE(g.send_to(kServer, packet(1200, true)).has_value());
    std::vector<std::size_t> sizes;
    for (const auto& s : wire->sent) sizes.push_back(s.bytes.size());
    EXPECT_EQ(sizes, c.frame_sizes);
  }
}

TEST_F(GeckoPair, ShortHeadersAndEmptyDatagramsPassUnchanged) {
  for (const auto& d : {packet(1200, false), packet(1, false), Bytes{}}) {
    const auto frames = send(d);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], d);
  }
}

TEST_F(GeckoPair, ReverseOrderReassemblesAndStragglersAreDropped) {
  const auto initial = packet(1200, true);
  auto frames = send(initial);
  ASSERT_GE(frames.size(), 2u);
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) in->push(kServer, *it);
  auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], initial);
  EXPECT_EQ(receiver.partial_messages(), 0u);

  log::set_filter("trace");
  log::CaptureSink logs;
  in->push(kServer, frames[0]);
  EXPECT_TRUE(receive().datagrams.empty());
  log::set_filter("info");
  const auto dropped = log::testing::events_with(logs, "dropping gecko chunk");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(log::testing::field_value(dropped[0], "reason"), "straggler");
  EXPECT_EQ(receiver.partial_messages(), 0u);
}

TEST_F(GeckoPair, SourcesDoNotMix) {
  const Bytes a = packet(30, true, 1);
  const Bytes b = packet(30, true, 100);
  // Both messages have id 7 and two chunks.
  in->push(kServer, frame(7, 0, 2, Bytes(a.begin(), a.begin() + 15)));
  in->push(kOther, frame(7, 1, 2, Bytes(b.begin() + 15, b.end())));
  EXPECT_TRUE(receive().datagrams.empty());
  EXPECT_EQ(receiver.partial_messages(), 2u);
  in->push(kOther, frame(7, 0, 2, Bytes(b.begin(), b.begin() + 15)));
  in->push(kServer, frame(7, 1, 2, Bytes(a.begin() + 15, a.end())));
  const auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 2u);
  EXPECT_EQ(got.datagrams[0], b);
  EXPECT_EQ(got.sources[0], kOther);
  EXPECT_EQ(got.datagrams[1], a);
  EXPECT_EQ(got.sources[1], kServer);
}

TEST_F(GeckoPair, BadFramesAndChunksDropped) {
  const struct {
    Bytes frame;
    const char* message;
    const char* reason;
  } cases[] = {
      {{0x80, 1, 0x02, 0}, "dropping malformed gecko frame", "gecko frame truncated"},
      {{0x80, 1, 0x02, 0, 9, 1, 2}, "dropping malformed gecko frame", "gecko frame truncated"},
      {frame(1, 0, 1, {1}), "dropping malformed gecko frame", "gecko frame invalid"},
      {frame(1, 0, 9, {1}), "dropping malformed gecko frame", "gecko frame invalid"},
      {frame(1, 3, 3, {1}), "dropping malformed gecko frame", "gecko frame invalid"},
      {frame(2, 1, 3, {1}), "dropping gecko chunk", "count mismatch"},  // message 2 has two chunks
      {frame(2, 0, 2, {1}), "dropping gecko chunk", "duplicate"},
  };
  in->push(kServer, frame(2, 0, 2, {0xc0}));
  EXPECT_TRUE(receive().datagrams.empty());
  log::set_filter("trace");
  for (const auto& c : cases) {
    log::CaptureSink logs;
    in->push(kServer, c.frame);
    EXPECT_TRUE(receive().datagrams.empty());
    const auto events = log::testing::events_with(logs, c.message);
    ASSERT_EQ(events.size(), 1u) << c.reason;
    EXPECT_EQ(log::testing::field_value(events[0], "reason"), c.reason);
  }
  log::set_filter("info");
  EXPECT_EQ(receiver.partial_messages(), 1u);
  // An empty chunk is a valid one.
  in->push(kServer, frame(2, 1, 2, {}));
  const auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], Bytes{0xc0});
}

// Sweeps run at most every 4 s and forget what is past its 8 s deadline;
// a deadline equal to the sweep's time stays.
TEST_F(GeckoPair, UnfinishedMessageForgottenAtTheSweepAfterItsDeadline) {
  const Bytes a = packet(20, true);
  const auto first = frame(1, 0, 2, Bytes(a.begin(), a.begin() + 10));
  const auto second = frame(1, 1, 2, Bytes(a.begin() + 10, a.end()));

  in->push(kServer, first);
  (void)receive();
  clock.advance(milliseconds(8000));
  in->push(kServer, second);  // the sweep at exactly the deadline keeps it
  auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], a);

  const auto third = frame(2, 0, 2, Bytes(a.begin(), a.begin() + 10));
  in->push(kServer, third);
  (void)receive();  // t = 8 s; last sweep at 8 s
  clock.advance(milliseconds(8001));
  in->push(kServer, packet(10, false));
  got = receive();  // sweeps: message 2's deadline (16 s) lies before 16.001 s
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(receiver.partial_messages(), 0u);
  EXPECT_EQ(receiver.recent_keys(), 0u);
  // Its second chunk now starts a new message instead of completing one.
  in->push(kServer, frame(2, 1, 2, Bytes(a.begin() + 10, a.end())));
  EXPECT_TRUE(receive().datagrams.empty());
  EXPECT_EQ(receiver.partial_messages(), 1u);
}

// 5,120 first chunks from 20 sources: both the partial messages and the
// recent keys stay at 4,096, the earliest deadlines going first.
TEST_F(GeckoPair, PartialMessagesAndRecentKeysCapped) {
  auto source = [](int s) {
    return quic::UdpEndpoint{boost::asio::ip::make_address("10.0.0.1"), static_cast<std::uint16_t>(1000 + s)};
  };
  for (int s = 0; s < 20; ++s) {
    for (int id = 0; id < 256; ++id) {
      in->push(source(s), frame(static_cast<std::uint8_t>(id), 0, 2, {0xc1}));
      (void)receive({64});
      clock.advance(milliseconds(1));
    }
  }
  EXPECT_EQ(receiver.partial_messages(), 4096u);
  EXPECT_EQ(receiver.recent_keys(), 4096u);
  // The first key went from both: its second chunk is neither a straggler
  // nor a completion but a new message.
  in->push(source(0), frame(0, 1, 2, {0x02}));
  EXPECT_TRUE(receive().datagrams.empty());
  EXPECT_EQ(receiver.partial_messages(), 4096u);
  // The last key is still there and completes.
  in->push(source(19), frame(255, 1, 2, {0x02}));
  const auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], (Bytes{0xc1, 0x02}));
}

// First chunks of 2,000 bytes from ever new sources: what the partial
// messages hold stays within its bound, the oldest going first, and a
// message under way still completes.
TEST_F(GeckoPair, PartialMessagesBytesCapped) {
  auto source = [](int s) {
    return quic::UdpEndpoint{boost::asio::ip::make_address("10.0.0.3"), static_cast<std::uint16_t>(3000 + s)};
  };
  constexpr std::size_t kChunk = 2000;
  for (int k = 0; k < 4096; ++k) {
    in->push(source(k / 256), frame(static_cast<std::uint8_t>(k % 256), 0, 8, Bytes(kChunk, 0xc1)));
    (void)receive();
    clock.advance(milliseconds(1));
  }
  EXPECT_LE(receiver.partial_messages() * kChunk, kGeckoMaxPartialBytes);
  EXPECT_EQ(receiver.partial_bytes(), receiver.partial_messages() * kChunk);
  in->push(source(20), frame(1, 0, 2, Bytes(kChunk, 0xc1)));
  in->push(source(20), frame(1, 1, 2, {0x02}));
  const auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0].size(), kChunk + 1);
}

// A message whose recent key the cap pushed out while it was still
// partial goes at the sweep after its deadline all the same.
TEST_F(GeckoPair, PartialMessageWithoutItsRecentKeyStillSwept) {
  auto source = [](int s) {
    return quic::UdpEndpoint{boost::asio::ip::make_address("10.0.0.2"), static_cast<std::uint16_t>(2000 + s)};
  };
  // The first key stays partial, the second completes, 4,094 more fill the
  // recent keys; one more pushes the first key out of them.
  in->push(source(0), frame(0, 0, 2, {0xc1}));
  in->push(source(0), frame(1, 0, 2, {0xc1}));
  in->push(source(0), frame(1, 1, 2, {0x02}));
  (void)receive();
  for (int k = 2; k < 4097; ++k) {
    in->push(source(k / 256), frame(static_cast<std::uint8_t>(k % 256), 0, 2, {0xc1}));
    (void)receive({64});
  }
  EXPECT_EQ(receiver.recent_keys(), 4096u);
  EXPECT_EQ(receiver.partial_messages(), 4096u);
  clock.advance(milliseconds(8001));
  in->push(source(99), packet(10, false));
  (void)receive();
  EXPECT_EQ(receiver.partial_messages(), 0u);
  EXPECT_EQ(receiver.recent_keys(), 0u);
}

TEST_F(GeckoPair, PendingHandedOutOnePerSlotWithoutReadingTheSocket) {
  const Bytes a = packet(50, false, 1), b = packet(50, false, 2), c = packet(50, false, 3);
  // One coalesced run of three plain datagrams: more than the two slots.
  Bytes run = a;
  run.insert(run.end(), b.begin(), b.end());
  run.insert(run.end(), c.begin(), c.end());
  in->push(kServer, run, 50);
  auto got = receive({2048, 2048});
  ASSERT_EQ(got.datagrams.size(), 2u);
  EXPECT_EQ(got.datagrams[0], a);
  EXPECT_EQ(got.datagrams[1], b);
  EXPECT_EQ(receiver.pending_datagrams(), 1u);

  auto ready = boost::asio::co_spawn(io, receiver.wait_readable(), boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(ready.get().has_value());

  const int calls = in->receive_calls;
  got = receive();
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], c);
  EXPECT_EQ(in->receive_calls, calls);
}

TEST_F(GeckoPair, ArrivalOrderKeptAroundAReassembledPacket) {
  const Bytes a = packet(40, false, 1), b = packet(40, false, 2);
  const Bytes m = packet(20, true, 9);
  in->push(kServer, a);
  in->push(kServer, frame(4, 1, 2, Bytes(m.begin() + 10, m.end())));
  in->push(kServer, frame(4, 0, 2, Bytes(m.begin(), m.begin() + 10)));
  in->push(kServer, b);
  const auto got = receive();
  ASSERT_EQ(got.datagrams.size(), 3u);
  EXPECT_EQ(got.datagrams[0], a);
  EXPECT_EQ(got.datagrams[1], m);
  EXPECT_EQ(got.datagrams[2], b);
}

TEST_F(GeckoPair, ReassembledPacketTooLongForItsSlotDropped) {
  const auto big = packet(1200, true, 1);
  const auto small = packet(100, true, 2);
  for (const auto& f : send(big)) in->push(kServer, f);
  for (const auto& f : send(small)) in->push(kServer, f);
  log::set_filter("debug");
  log::CaptureSink logs;
  // The frames take 2 to 8 slots each: give enough for all of them.
  const auto got = receive(std::vector<std::size_t>(16, 1199));
  log::set_filter("info");
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], small);
  ASSERT_TRUE(log::testing::first_starting(logs, "gecko: reassembled packet of 1200 bytes does not fit").has_value());
}

TEST_F(GeckoPair, ZeroLengthDatagramHarmless) {
  in->push(kServer, Bytes{});
  in->push(kServer, packet(10, false));
  const auto got = receive({2048, 2048});
  ASSERT_EQ(got.datagrams.size(), 1u);
  EXPECT_EQ(got.datagrams[0], packet(10, false));
}

TEST_F(GeckoPair, FirstSendErrorEndsTheFrames) {
  out->send_error = quic::IoError(quic::IoErrorKind::WouldBlock, "full");
  const auto sent = sender.send_to(kServer, packet(1200, true));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), quic::IoErrorKind::WouldBlock);
  EXPECT_TRUE(out->sent.empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
