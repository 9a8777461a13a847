// The UDP framing over a VLESS stream, against a server end the test plays
// on an in-memory pair, and the UDP/443 refusal of the Vision flow.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/vless/vless_datagram.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace vexo::engine::proxy::vless {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using stream::UdpPacket;
using test_support::cat;
using test_support::hex;
using test_support::text;

const SocksAddr kDns(asio::ip::make_address("10.0.0.53"), 53);

UdpPacket packet_of(Bytes data) {
  UdpPacket p;
  p.data = std::move(data);
  p.dst_addr = SocksAddr(asio::ip::make_address("192.0.2.9"), 9);  // not used
  return p;
}

Bytes big(std::size_t n) { return Bytes(n, 0x5a); }

TEST(VlessUdp, FirstSendCarriesTheRequestThenFramesFollow) {
  asio::io_context io;
  auto [near, server] = stream::make_memory_stream_pair(io.get_executor());
  VlessStreamSetup setup = test_setup(kDns);
  setup.udp = true;
  auto vless = std::make_unique<VlessStream>(io.get_executor(), std::move(near), std::move(setup));
  VlessDatagram datagram(std::move(vless), kDns);
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    UdpPacket first = packet_of(hex("000102"));
    CO_REQUIRE((co_await datagram.send_to(first)).has_value());
    Bytes buf(20000);
    auto n = co_await server->read_some(buf);
    buf.resize(n.value_or(0));
    EXPECT_EQ(buf, cat({hex("00"), kUserIdBytes, hex("00 02 0035 01 0a000035"), hex("0003 000102")}));
    // Empty payloads are dropped; 8192 bytes go; more is refused.
    UdpPacket empty = packet_of({});
    CO_REQUIRE((co_await datagram.send_to(empty)).has_value());
    UdpPacket largest = packet_of(big(8192));
    CO_REQUIRE((co_await datagram.send_to(largest)).has_value());
    Bytes frame(20000);
    n = co_await server->read_some(frame);
    frame.resize(n.value_or(0));
    EXPECT_EQ(frame, cat({hex("2000"), big(8192)}));
    UdpPacket over = packet_of(big(8193));
    auto refused = co_await datagram.send_to(over);
    CO_REQUIRE(!refused.has_value());
    EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);

    // The response header, an empty frame (skipped) and a packet.
    const Bytes reply = cat({hex("0000"), hex("0000"), hex("0002"), text("hi")});
    CO_REQUIRE((co_await server->write(reply)).has_value());
    auto got = co_await datagram.recv_from();
    CO_REQUIRE(got.has_value());
    EXPECT_EQ(got->data, text("hi"));
    EXPECT_EQ(got->src_addr, kDns);
    EXPECT_EQ(got->dst_addr, kDns);
    co_return true;
  }());
}

struct ReceiveCase {
  const char* what;
  Bytes wire;               // the server's bytes, then its end
  std::vector<Bytes> want;  // the packets received before the end
  std::string log;          // a debug line the end leaves; empty for none
};

TEST(VlessUdp, ReceivingEndsOnOversizeAndCutFrames) {
  const std::vector<ReceiveCase> cases{
      {"8192 bytes are accepted", cat({hex("2000"), big(8192), hex("0001 07")}), {big(8192), hex("07")}, ""},
      {"8193 bytes end the flow",
       cat({hex("0001 07"), hex("2001"), big(8193)}),
       {hex("07")},
       "packet too large: 8193 bytes"},
      {"closed inside a length", hex("0001 07 00"), {hex("07")}, "closed inside a VLESS UDP length header"},
      {"closed inside a packet", hex("0005 0102"), {}, "closed inside a VLESS UDP packet: 2 of 5 bytes"},
      {"a quiet end between frames", hex("0001 07"), {hex("07")}, ""},
  };
  log::set_max_level(log::Level::Debug);
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    asio::io_context io;
    // Pieces of 3 bytes: frames arrive split across reads.
    VlessDatagram datagram(fuzz_support::scripted_stream(io, c.wire, {3}), kDns);
    const auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
      std::vector<Bytes> packets;
      while (auto p = co_await datagram.recv_from()) packets.push_back(p->data);
      // The receiving side stays ended.
      auto again = co_await datagram.recv_from();
      EXPECT_FALSE(again.has_value());
      co_return packets;
    }());
    EXPECT_EQ(got, c.want);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
  log::set_max_level(log::Level::Info);
}

TEST(VlessUdp, SecondSendBeforeTheFirstWentIsRefused) {
  asio::io_context io;
  // Capacity 1: the second frame waits while the server reads nothing.
  auto [near, server] = stream::make_memory_stream_pair(io.get_executor(), 1);
  VlessDatagram datagram(std::move(near), kDns);
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    UdpPacket one = packet_of(hex("01"));
    CO_REQUIRE((co_await datagram.send_to(one)).has_value());
    bool second_done = false;
    auto second = [&]() -> asio::awaitable<void> {
      UdpPacket two = packet_of(hex("02"));
      auto sent = co_await datagram.send_to(two);
      EXPECT_TRUE(sent.has_value());
      second_done = true;
    };
    asio::co_spawn(io, second(), asio::detached);
    co_await asio::post(io, asio::use_awaitable);
    UdpPacket three = packet_of(hex("03"));
    auto third = co_await datagram.send_to(three);
    CO_REQUIRE(!third.has_value());
    EXPECT_EQ(third.error(), IoError(IoErrorKind::WouldBlock, "previous packet not yet sent"));
    Bytes buf(16);
    while (!second_done) (void)co_await server->read_some(buf);
    co_return true;
  }());
}

TEST(VlessUdp, VisionFlowRefusesPort443Only) {
  struct Case {
    std::optional<std::string> flow;
    std::uint16_t port;
    bool refused;
  };
  const std::vector<Case> cases{
      {std::string(kVisionFlow), 443, true},
      {std::string(kVisionFlow), 53, false},
      {std::string(kVisionUdp443Flow), 443, false},
      {std::nullopt, 443, false},
  };
  for (const Case& c : cases) {
    const auto refusal = udp443_refusal(c.flow, SocksAddr(asio::ip::make_address("192.0.2.1"), c.port));
    EXPECT_EQ(refusal.has_value(), c.refused) << c.flow.value_or("-") << " " << c.port;
  }
  // Before any dial: the handler's server does not exist.
  VlessOptions options;
  options.name = "vl";
  options.server = "127.0.0.1";
  options.port = 9;
  options.uuid = kUserIdText;
  options.flow = std::string(kVisionFlow);
  const Vless handler(std::move(options));
  session::Session s;
  s.network = session::Network::Udp;
  s.destination = SocksAddr(asio::ip::make_address("192.0.2.1"), 443);
  auto refused = test_support::run(handler.connect_datagram(s, nullptr));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), IoError(IoErrorKind::ConnectionRefused, "XTLS rejected UDP/443 traffic"));
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
