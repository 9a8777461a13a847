#include "engine/app/dispatcher/udp_sniff_hold.hpp"

#include <gtest/gtest.h>

#include "engine/app/dispatcher/udp_test_support.hpp"

namespace vexo::engine::dispatcher {
namespace {

using namespace std::chrono_literals;
using stream::UdpPacket;
using session::SocketAddr;
using udp_test::Bytes;
using udp_test::quic_initials;

const SteadyTime kT0 = SteadyTime{} + 1h;

SniffFlowId flow(std::uint16_t client_port) {
  return {SocketAddr{boost::asio::ip::make_address("10.0.0.2"), client_port},
          SocketAddr{boost::asio::ip::make_address("203.0.113.9"), 443}};
}

UdpPacket packet(Bytes data) {
  UdpPacket p;
  p.data = std::move(data);
  return p;
}

std::vector<Bytes> payloads(const std::vector<UdpPacket>& ps) {
  std::vector<Bytes> out;
  for (const auto& p : ps) out.push_back(p.data);
  return out;
}

TEST(SniffHoldBuffer, ReleasesWhenTheNameIsCompleteAndPassesLaterDatagrams) {
  struct Case {
    const char* what;
    std::size_t hello_size;
    std::size_t datagrams;
  };
  for (const Case& c : {Case{"one datagram", 300, 1}, Case{"three datagrams", 2500, 3}}) {
    SCOPED_TRACE(c.what);
    auto initials = quic_initials("q.example", c.hello_size);
    ASSERT_EQ(initials.size(), c.datagrams);
    SniffHoldBuffer buffer;
    for (std::size_t i = 0; i + 1 < initials.size(); ++i) {
      auto out = buffer.hold_datagram(flow(1000), packet(initials[i]), kT0 + i * 1ms);
      ASSERT_TRUE(std::holds_alternative<SniffHeld>(out)) << i;
    }
    auto out = buffer.hold_datagram(flow(1000), packet(initials.back()), kT0 + 5ms);
    auto* released = std::get_if<SniffReleased>(&out);
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(released->name, "q.example");
    EXPECT_EQ(payloads(released->datagrams), initials);  // all of them, in arrival order
    EXPECT_FALSE(buffer.next_hold_deadline());

    auto later = buffer.hold_datagram(flow(1000), packet({1, 2, 3}), kT0 + 6ms);
    auto* pass = std::get_if<SniffPass>(&later);
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->name, "q.example");
    EXPECT_EQ(pass->datagram.data, Bytes({1, 2, 3}));
  }
}

TEST(SniffHoldBuffer, GivesUpAfterFiveDatagramsWithoutAName) {
  auto initials = quic_initials("q.example", 7000);  // needs 7 datagrams
  SniffHoldBuffer buffer;
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(1), packet(initials[i]), kT0)));
  }
  auto out = buffer.hold_datagram(flow(1), packet(initials[4]), kT0);
  auto* released = std::get_if<SniffReleased>(&out);
  ASSERT_NE(released, nullptr);
  EXPECT_FALSE(released->name);
  EXPECT_EQ(released->datagrams.size(), 5u);
  auto later = buffer.hold_datagram(flow(1), packet(initials[5]), kT0);
  ASSERT_TRUE(std::holds_alternative<SniffPass>(later));
  EXPECT_FALSE(std::get<SniffPass>(later).name);
}

// The hold time is a parameter: the default, and a longer one.
TEST(SniffHoldBuffer, AnIncompleteHelloIsReleasedWhenTheHoldTimeRunsOut) {
  for (auto hold : {kSniffHoldTime, std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(hold.count());
    auto initials = quic_initials("q.example", 2500);
    SniffHoldBuffer buffer(SniffHoldOptions{.hold_time = hold});
    ASSERT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(7), packet(initials[0]), kT0)));
    ASSERT_EQ(buffer.next_hold_deadline(), kT0 + hold);
    EXPECT_TRUE(buffer.expire_held(kT0 + hold - 1ms).empty());
    auto out = buffer.expire_held(kT0 + hold);
    EXPECT_EQ(payloads(out), std::vector<Bytes>{initials[0]});
    EXPECT_FALSE(buffer.next_hold_deadline());
    // Decided without a name: the rest passes unlabelled.
    auto later = buffer.hold_datagram(flow(7), packet(initials[1]), kT0 + hold + 1ms);
    ASSERT_TRUE(std::holds_alternative<SniffPass>(later));
    EXPECT_FALSE(std::get<SniffPass>(later).name);
  }
}

TEST(SniffHoldBuffer, NonQuicPassesAndLeavesNoRecord) {
  SniffHoldBuffer buffer;
  for (Bytes data : {Bytes{0x12, 0x34, 0x01, 0x00}, Bytes(1200, 0x40), Bytes{}}) {
    auto out = buffer.hold_datagram(flow(9), packet(data), kT0);
    ASSERT_TRUE(std::holds_alternative<SniffPass>(out));
    EXPECT_EQ(std::get<SniffPass>(out).datagram.data, data);
  }
  EXPECT_EQ(buffer.flow_count(), 0u);
}

TEST(SniffHoldBuffer, EvictsTheLeastRecentlySeenFlowAndDeliversItsDatagramsAtTheNextTimerEvent) {
  auto initials = quic_initials("q.example", 2500);
  SniffHoldBuffer buffer(SniffHoldOptions{.max_flows = 2});
  ASSERT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(1), packet(initials[0]), kT0)));
  ASSERT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(2), packet(initials[0]), kT0 + 1ms)));
  ASSERT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(3), packet(initials[0]), kT0 + 2ms)));
  EXPECT_EQ(buffer.flow_count(), 2u);
  EXPECT_EQ(buffer.next_hold_deadline(), kT0 + 2ms);  // due at once
  auto out = buffer.expire_held(kT0 + 2ms);
  EXPECT_EQ(out.size(), 1u);  // flow 1's datagram, without a name
  // Flow 1 is gone: its next Initial starts a new record.
  EXPECT_TRUE(std::holds_alternative<SniffHeld>(buffer.hold_datagram(flow(1), packet(initials[0]), kT0 + 3ms)));
}

TEST(SniffHoldBuffer, ForgetsDecidedFlowsAfterTheirLifetime) {
  auto initials = quic_initials("q.example", 300);
  SniffHoldBuffer buffer;
  ASSERT_TRUE(std::holds_alternative<SniffReleased>(buffer.hold_datagram(flow(1), packet(initials[0]), kT0)));
  EXPECT_EQ(buffer.flow_count(), 1u);
  buffer.hold_datagram(flow(2), packet({1}), kT0 + 59s);
  EXPECT_EQ(buffer.flow_count(), 1u);
  buffer.hold_datagram(flow(2), packet({1}), kT0 + 60s);
  EXPECT_EQ(buffer.flow_count(), 0u);
}

}  // namespace
}  // namespace vexo::engine::dispatcher
