#include "engine/proxy/hysteria2/obfs/udp_hop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

using test_support::Bytes;
using test_support::FakeSocket;
using test_support::FakeSocketState;
using test_support::ManualClock;
using test_support::ScriptedRandom;
using test_support::slot_for;
using std::chrono::milliseconds;

TEST(HopWindow, IntervalAloneOrPlusWholeMilliseconds) {
  ScriptedRandom random;
  EXPECT_EQ(hop_window(milliseconds(10'000), milliseconds(10'000), random), milliseconds(10'000));
  EXPECT_EQ(hop_window(milliseconds(10'000), milliseconds(5'000), random), milliseconds(10'000));
  EXPECT_TRUE(random.bounds.empty());
  random.script = {0, 4321};
  EXPECT_EQ(hop_window(milliseconds(10'000), milliseconds(20'000), random), milliseconds(10'000));
  EXPECT_EQ(hop_window(milliseconds(10'000), milliseconds(20'000), random), milliseconds(14'321));
  EXPECT_EQ(hop_window(milliseconds(10'000), milliseconds(20'000), random), milliseconds(20'000));
  EXPECT_EQ(random.bounds, (std::deque<std::uint64_t>{10'000, 10'000, 10'000}));
  for (int i = 0; i < 200; ++i) {
    const auto w = hop_window(milliseconds(10'000), milliseconds(20'000), *system_random());
    EXPECT_GE(w, milliseconds(10'000));
    EXPECT_LE(w, milliseconds(20'000));
  }
}

// A UdpHop over fake sockets that the factory makes (or fails to make)
// as the test says; every made socket's state stays with the test.
class HopTest : public ::testing::Test {
 protected:
  std::unique_ptr<UdpHop> make(HopSettings settings) {
    auto hop = UdpHop::create(
        std::move(settings),
        [this]() -> quic::IoResult<quic::DatagramSocketPtr> {
          ++factory_calls;
          if (fail_factory) return std::unexpected(quic::IoError(quic::IoErrorKind::AddrInUse, "no socket today"));
          auto state = std::make_shared<FakeSocketState>(io.get_executor());
          state->local.port(static_cast<std::uint16_t>(50000 + sockets.size()));
          sockets.push_back(state);
          return std::make_unique<FakeSocket>(state);
        },
        random, clock.clock());
    EXPECT_TRUE(hop.has_value());
    return hop ? std::move(*hop) : nullptr;
  }
  static HopSettings settings(const char* ports) {
    return HopSettings{.server_port = 443,
                       .ports = *parse_hysteria2_ports(ports, 443),
                       .interval = std::nullopt,
                       .interval_max = std::nullopt};
  }
  // Sends one datagram; the socket and port it went out by.
  std::pair<std::size_t, std::uint16_t> send(UdpHop& hop, const quic::UdpEndpoint& to = test_support::kServer) {
    const Bytes d{1, 2, 3};
    EXPECT_TRUE(hop.send_to(to, d).has_value());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (sockets[i]->sent.size() > sent_seen[i]) {
        sent_seen[i] = sockets[i]->sent.size();
        EXPECT_EQ(sockets[i]->sent.back().to.address(), to.address());
        return {i, sockets[i]->sent.back().to.port()};
      }
    }
    ADD_FAILURE() << "nothing sent";
    return {0, 0};
  }

  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<ScriptedRandom> random = std::make_shared<ScriptedRandom>();
  std::vector<std::shared_ptr<FakeSocketState>> sockets;
  std::map<std::size_t, std::size_t> sent_seen;
  int factory_calls = 0;
  bool fail_factory = false;
};

TEST_F(HopTest, FactoryFailureFailsTheCreation) {
  fail_factory = true;
  auto hop = UdpHop::create(settings("443"), []() -> quic::IoResult<quic::DatagramSocketPtr> {
    return std::unexpected(quic::IoError(quic::IoErrorKind::AddrInUse, "taken"));
  });
  ASSERT_FALSE(hop.has_value());
  EXPECT_EQ(hop.error().message(), "taken");
}

TEST_F(HopTest, HopsOnlyOnSendAfterTheWindow) {
  random->script = {1, 2};  // the first port: 20001; then a window of 30 s (no range)
  auto hop = make(settings("20000-20002"));
  EXPECT_EQ(hop->window(), milliseconds(30'000));
  EXPECT_EQ(send(*hop), (std::pair<std::size_t, std::uint16_t>{0, 20001}));

  // Idle past the window: nothing hops until something is sent.
  clock.advance(milliseconds(30'000));
  EXPECT_EQ(send(*hop).first, 0u);  // exactly the window: not longer
  clock.advance(milliseconds(60'000));
  std::vector<std::uint8_t> buf(64);
  auto slot = slot_for(buf);
  EXPECT_EQ(hop->try_receive(std::span(&slot, 1)).value_or(9), 0u);
  EXPECT_EQ(factory_calls, 1);
  EXPECT_EQ(send(*hop), (std::pair<std::size_t, std::uint16_t>{1, 20002}));
  EXPECT_EQ(factory_calls, 2);
  EXPECT_FALSE(sockets[0]->closed);  // kept for replies

  clock.advance(milliseconds(30'001));
  random->script = {0};
  EXPECT_EQ(send(*hop), (std::pair<std::size_t, std::uint16_t>{2, 20000}));
  EXPECT_TRUE(sockets[0]->closed);  // the one before the previous
  EXPECT_FALSE(sockets[1]->closed);
  EXPECT_EQ(hop->local_endpoint()->port(), 50002);
}

TEST_F(HopTest, RepliesOnBothSocketsReadAsTheServerPortPreviousFirst) {
  for (const char* server : {"127.0.0.1", "::1"}) {
    sockets.clear();
    sent_seen.clear();
    auto hop = make(settings("20000-20002"));
    const quic::UdpEndpoint to{boost::asio::ip::make_address(server), 443};
    const auto [s0, p0] = send(*hop, to);
    clock.advance(milliseconds(30'001));
    const auto [s1, p1] = send(*hop, to);
    ASSERT_NE(s0, s1);
    sockets[s1]->push({to.address(), p1}, Bytes{2});
    sockets[s0]->push({to.address(), p0}, Bytes{1});
    test_support::SlotSet set(std::vector<std::size_t>(4, 64));
    auto& slots = set.slots;
    const auto got = hop->try_receive(slots);
    ASSERT_EQ(got.value_or(0), 2u) << server;
    EXPECT_EQ(slots[0].buf[0], 1);
    EXPECT_EQ(slots[1].buf[0], 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(slots[i].from, to) << server;
  }
}

TEST_F(HopTest, FactoryFailureKeepsTheOldSocketUntilTheNextWindow) {
  auto hop = make(settings("20000-20002"));
  const auto [s0, p0] = send(*hop);
  clock.advance(milliseconds(30'001));
  fail_factory = true;
  log::CaptureSink logs;
  EXPECT_EQ(send(*hop), (std::pair<std::size_t, std::uint16_t>{s0, p0}));
  EXPECT_TRUE(logs.contains("port hopping err no socket today"));
  EXPECT_EQ(factory_calls, 2);
  // A new window began with the attempt: no retry before it has passed.
  fail_factory = false;
  clock.advance(milliseconds(30'000));
  EXPECT_EQ(send(*hop).first, s0);
  EXPECT_EQ(factory_calls, 2);
  clock.advance(milliseconds(1));
  EXPECT_EQ(send(*hop).first, 1u);
  EXPECT_EQ(factory_calls, 3);
}

TEST_F(HopTest, ReceiveErrorsOfEitherSocket) {
  auto hop = make(settings("20000-20002"));
  (void)send(*hop);
  clock.advance(milliseconds(30'001));
  (void)send(*hop);
  ASSERT_EQ(sockets.size(), 2u);
  auto& previous = sockets[0];
  auto& current = sockets[1];
  std::vector<std::uint8_t> buf(64);
  auto slot = slot_for(buf);
  const auto receive = [&] { return hop->try_receive(std::span(&slot, 1)); };

  // A timeout on the previous socket ends the call and keeps the socket.
  previous->fail_next_receive(quic::IoError(quic::IoErrorKind::TimedOut, "timed out"));
  current->push(test_support::kServer, Bytes{7});
  auto got = receive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), quic::IoErrorKind::TimedOut);
  EXPECT_FALSE(previous->closed);

  // Another error closes and forgets it; the current socket still answers.
  previous->fail_next_receive(quic::IoError(quic::IoErrorKind::ConnectionRefused, "refused"));
  got = receive();
  ASSERT_EQ(got.value_or(0), 1u);
  EXPECT_EQ(buf[0], 7);
  EXPECT_TRUE(previous->closed);
  const int calls = previous->receive_calls;
  (void)receive();
  EXPECT_EQ(previous->receive_calls, calls);

  current->fail_next_receive(quic::IoError(quic::IoErrorKind::ConnectionRefused, "refused"));
  got = receive();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "refused");
}

// wait_readable ends for the previous socket, the current one, and a hop
// while it waits (the next wait then covers the new socket).
TEST_F(HopTest, WaitEndsForEitherSocketOrAHop) {
  auto hop = make(settings("20000-20002"));
  (void)send(*hop);
  clock.advance(milliseconds(30'001));
  (void)send(*hop);
  const auto wait_until = [&](auto&& act) {
    auto done = boost::asio::co_spawn(io, hop->wait_readable(), boost::asio::use_future);
    io.run_for(milliseconds(20));
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    act();
    io.restart();
    for (int i = 0; i < 500 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) {
      io.run_for(milliseconds(10));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    io.restart();
  };
  std::vector<std::uint8_t> buf(64);
  auto slot = slot_for(buf);
  wait_until([&] { sockets[0]->push(test_support::kServer, Bytes{1}); });
  EXPECT_EQ(hop->try_receive(std::span(&slot, 1)).value_or(0), 1u);
  wait_until([&] { sockets[1]->push(test_support::kServer, Bytes{2}); });
  EXPECT_EQ(hop->try_receive(std::span(&slot, 1)).value_or(0), 1u);
  wait_until([&] {
    clock.advance(milliseconds(30'001));
    (void)send(*hop);
  });
  ASSERT_EQ(sockets.size(), 3u);
  wait_until([&] { sockets[2]->push(test_support::kServer, Bytes{3}); });
  EXPECT_EQ(hop->try_receive(std::span(&slot, 1)).value_or(0), 1u);
  EXPECT_EQ(buf[0], 3);
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
