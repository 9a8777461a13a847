#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/proxy/utils/connect_test_support.hpp"
#include "engine/proxy/direct/direct_connector.hpp"

namespace vexo::engine::proxy::direct {
namespace {

using namespace utils::testing;  // NOLINT
using session::IoError;
using asio::ip::tcp;
using asio::ip::udp;

const session::IpAddr kLoopback = asio::ip::make_address("127.0.0.1");

TEST(DirectConnector, ResolverFailuresHaveTheirOwnTexts) {
  const auto& direct = shared_direct_connector();
  auto resolver = std::make_shared<FakeResolver>();
  EXPECT_EQ(run(direct->connect_stream(resolver, "nowhere.test", 80, nullptr)).error(),
            IoError::other("no dns result"));
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"nowhere.test"}));
  EXPECT_FALSE(resolver->last_enhanced);

  resolver->error = "dns error: all upstreams failed";
  EXPECT_EQ(run(direct->connect_stream(resolver, "nowhere.test", 80, nullptr)).error(),
            IoError::other("can't resolve dns: dns error: all upstreams failed"));
}

TEST(DirectConnector, DialsTheResolvedAddressAndCarriesBytes) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(kLoopback, 0));
  const auto port = acceptor.local_endpoint().port();
  auto resolver = std::make_shared<FakeResolver>();
  resolver->table["server.test"] = kLoopback;

  Bytes at_server, at_client;
  bool had_chain = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        std::array<std::uint8_t, 4> got{};
        co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
        at_server.assign(got.begin(), got.end());
        const std::array<std::uint8_t, 3> answer{0x00, 0xff, 0x7f};
        co_await asio::async_write(peer, asio::buffer(answer), asio::use_awaitable);
        peer.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await shared_direct_connector()->connect_stream(resolver, "server.test", port, nullptr);
        EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
        if (!stream) co_return;
        had_chain = (*stream)->chain() != nullptr;
        const Bytes request{0x05, 0x00, 0x0d, 0x0a};
        EXPECT_TRUE(co_await (*stream)->write(request));
        at_client = co_await read_to_end(**stream);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(at_server, (Bytes{0x05, 0x00, 0x0d, 0x0a}));
  EXPECT_EQ(at_client, (Bytes{0x00, 0xff, 0x7f}));
  EXPECT_FALSE(had_chain);
}

TEST(DirectConnector, DatagramReachesANamedDestinationAndKeepsItsName) {
  asio::io_context io;
  udp::socket echo(io, udp::endpoint(kLoopback, 0));
  const auto port = echo.local_endpoint().port();
  auto resolver = std::make_shared<FakeResolver>();
  resolver->table["echo.test"] = kLoopback;
  const auto destination = session::socks_addr_from_host_port("echo.test", port).value();

  Bytes at_echo;
  std::optional<stream::UdpPacket> reply;
  std::vector<std::string> chain{"not read"};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buf{};
        udp::endpoint from;
        const auto n = co_await echo.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        at_echo.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto channel = co_await shared_direct_connector()->connect_datagram(resolver, std::nullopt, destination,
                                                                            nullptr);
        EXPECT_TRUE(channel) << (channel ? "" : channel.error().message());
        if (!channel) co_return;
        EXPECT_NE((*channel)->chain(), nullptr);
        if ((*channel)->chain()) chain = (*channel)->chain()->names();
        stream::UdpPacket packet;
        packet.data = {0xde, 0xad, 0x00, 0xbe, 0xef};
        packet.dst_addr = destination;
        EXPECT_TRUE(co_await (*channel)->send_to(packet));
        EXPECT_TRUE(co_await (*channel)->flush());
        reply = co_await (*channel)->recv_from();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(at_echo, (Bytes{0xde, 0xad, 0x00, 0xbe, 0xef}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->data, at_echo);
  // The reply names the destination as the sender gave it.
  EXPECT_EQ(reply->src_addr, destination);
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"echo.test"}));
}

}  // namespace
}  // namespace vexo::engine::proxy::direct
