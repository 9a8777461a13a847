#include "engine/proxy/hysteria2/obfs/salamander.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

using test_support::FakeSocket;
using test_support::FakeSocketState;
using test_support::ScriptedRandom;
using test_support::slot_for;
using test_support::Bytes;
using test_support::kServer;


Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (auto& x : b) x = start++;
  return b;
}

// A salamander sender and receiver with the same password, each over a
// fake socket; what the sender puts on the wire the test hands on.
class SalamanderPair : public ::testing::Test {
 protected:
  Bytes seal(const Bytes& datagram) {
    EXPECT_TRUE(sender.send_to(kServer, datagram).has_value());
    auto wire = sender_wire->sent.back().bytes;
    return wire;
  }
  // Receives into `sizes.size()` slots of those sizes.
  std::vector<Bytes> receive(std::vector<std::size_t> sizes, std::size_t* delivered_out = nullptr) {
    test_support::SlotSet set(sizes);
    auto got = receiver.try_receive(set.slots);
    EXPECT_TRUE(got.has_value());
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < got.value_or(0); ++i) {
      out.push_back(set.datagram(i));
      strides.push_back(set.slots[i].stride);
    }
    if (delivered_out != nullptr) *delivered_out = got.value_or(0);
    return out;
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeSocketState> sender_wire = std::make_shared<FakeSocketState>(io.get_executor());
  std::shared_ptr<FakeSocketState> receiver_wire = std::make_shared<FakeSocketState>(io.get_executor());
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>(1);
  Salamander sender{std::make_unique<FakeSocket>(sender_wire), "hunter2", random};
  Salamander receiver{std::make_unique<FakeSocket>(receiver_wire), "hunter2", random};
  std::vector<std::size_t> strides;
};

// b2sum -l 256 over "hunter2" followed by the bytes 01 to 08.
TEST(SalamanderKey, MatchesBlake2b256OfPasswordAndSalt) {
  const SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};
  const auto key = salamander_key("hunter2", salt);
  EXPECT_EQ(encoding::hex_encode(key), "dd840260f5ccfceb4279241b9fdb9c8cffa310141d8d5a2f5cab3f68b3220fdb");
}

TEST_F(SalamanderPair, WireIsSaltThenMaskedPayload) {
  const Bytes datagram = counting(40);
  const auto wire = seal(datagram);
  ASSERT_EQ(wire.size(), 48u);
  const SalamanderSalt salt{1, 2, 3, 4, 5, 6, 7, 8};  // the scripted random's first bytes
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), wire.begin()));
  const auto key = salamander_key("hunter2", salt);
  for (std::size_t i = 0; i < datagram.size(); ++i) EXPECT_EQ(wire[8 + i], datagram[i] ^ key[i % 32]) << i;
  EXPECT_EQ(sender_wire->sent.back().to, kServer);
}

TEST_F(SalamanderPair, SameDatagramTwiceDiffersOnTheWire) {
  const Bytes datagram = counting(100);
  EXPECT_NE(seal(datagram), seal(datagram));
  Salamander system{std::make_unique<FakeSocket>(sender_wire), "hunter2"};
  ASSERT_TRUE(system.send_to(kServer, datagram).has_value());
  ASSERT_TRUE(system.send_to(kServer, datagram).has_value());
  EXPECT_NE(sender_wire->sent[2].bytes, sender_wire->sent[3].bytes);
}

TEST_F(SalamanderPair, ShortDatagramsDroppedAndTheRestPackedForward) {
  // 8 bytes carry nothing; 9 carry one byte; a wrong password gives noise.
  receiver_wire->push(kServer, counting(8));
  receiver_wire->push(kServer, seal(Bytes{0x42}));
  receiver_wire->push(kServer, Bytes{});
  receiver_wire->push(kServer, seal(counting(1200, 7)));
  std::size_t delivered = 0;
  const auto got = receive({1500, 1500, 1500, 1500}, &delivered);
  ASSERT_EQ(delivered, 2u);
  EXPECT_EQ(got[0], Bytes{0x42});
  EXPECT_EQ(got[1], counting(1200, 7));
  EXPECT_EQ(strides, (std::vector<std::size_t>{1, 1200}));
}

TEST_F(SalamanderPair, LengthBeyondTheBufferIsSkipped) {
  log::CaptureSink logs;
  receiver_wire->push(kServer, seal(counting(200)));
  receiver_wire->push(kServer, seal(counting(50)));
  std::size_t delivered = 0;
  const auto got = receive({100, 100}, &delivered);
  ASSERT_EQ(delivered, 1u);
  EXPECT_EQ(got[0], counting(50));
  bool logged = false;
  for (const auto& e : logs.events()) logged |= e.level == log::Level::Error;
  EXPECT_TRUE(logged);
}

// Coalesced runs: each stride-sized segment has its own salt; the payloads
// come out back to back and the stride shrinks by the salt.
TEST_F(SalamanderPair, CoalescedRunUnmaskedSegmentBySegment) {
  const struct {
    std::vector<std::size_t> payloads;  // the datagrams in the run
    std::size_t tail;                   // raw bytes after them (under 9 ends the walk)
    std::size_t want_len;
  } cases[] = {
      {{100, 100, 100}, 0, 300},
      {{100, 100, 37}, 0, 237},
      {{100, 1}, 0, 101},
      {{100, 100}, 8, 200},
  };
  for (const auto& c : cases) {
    Bytes run;
    Bytes want;
    std::uint8_t start = 0;
    for (auto n : c.payloads) {
      const auto d = counting(n, start);
      start = static_cast<std::uint8_t>(start + 50);
      want.insert(want.end(), d.begin(), d.end());
      const auto w = seal(d);
      run.insert(run.end(), w.begin(), w.end());
    }
    run.resize(run.size() + c.tail, 0xee);
    receiver_wire->push(kServer, run, 108);
    strides.clear();
    const auto got = receive({4096});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), c.want_len);
    EXPECT_EQ(got[0], want);
    EXPECT_EQ(strides, std::vector<std::size_t>{100});
  }
}

TEST_F(SalamanderPair, StrideOfEightOrLessSkipped) {
  receiver_wire->push(kServer, counting(64), 8);
  receiver_wire->push(kServer, seal(counting(20)));
  const auto got = receive({2048, 2048});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], counting(20));
}

TEST_F(SalamanderPair, PasswordNeverLogged) {
  log::set_filter("trace");
  log::CaptureSink logs;
  receiver_wire->push(kServer, seal(counting(30)));
  receiver_wire->push(kServer, counting(500), 100);
  (void)receive({64, 2048});
  log::set_filter("info");
  ASSERT_FALSE(logs.events().empty());
  for (const auto& e : logs.events()) EXPECT_EQ(log::format_event(e).find("hunter2"), std::string::npos);
}

TEST_F(SalamanderPair, ReceiveErrorPassedOn) {
  receiver_wire->fail_next_receive(quic::IoError(quic::IoErrorKind::ConnectionRefused, "refused"));
  std::vector<std::uint8_t> buf(100);
  auto slot = slot_for(buf);
  const auto got = receiver.try_receive(std::span(&slot, 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), quic::IoErrorKind::ConnectionRefused);
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
