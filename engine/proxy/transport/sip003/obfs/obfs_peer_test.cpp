// Both modes against Debian's obfs-server (package simple-obfs), standing
// alone in front of an echo server on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "engine/proxy/transport/sip003/obfs/obfs.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {
namespace {

namespace asio = boost::asio;

TEST(ObfsServerPeer, BothModesCarryDataBothWaysAndEndCleanly) {
  auto program = test_support::require_program("obfs-server", "simple-obfs");
  if (!program) GTEST_SKIP() << program.error();
  for (const ObfsMode mode : {ObfsMode::Http, ObfsMode::Tls}) {
    const char* name = mode == ObfsMode::Http ? "http" : "tls";
    SCOPED_TRACE(name);
    asio::io_context io;
    const std::uint16_t echo = test_support::start_tcp_echo(io);
    test_support::ScratchDir dir("obfs-server");
    test_support::PeerProcess server("obfs-server", dir.path());
    const std::uint16_t port = test_support::free_loopback_port();
    auto started = server.start_listening({*program, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", name,
                                           "-r", "127.0.0.1:" + std::to_string(echo), "-v"},
                                          port);
    ASSERT_TRUE(started) << started.error();
    const auto transport = make_obfs_transport(ObfsOptions{"www.bing.com", mode}, port);
    const Bytes small = test_support::pattern_bytes(3000, 7);
    const Bytes large = test_support::pattern_bytes(200'000, 9);
    const auto outcome = test_support::run(io, [&]() -> asio::awaitable<std::string> {
      const session::SocketAddr addr{asio::ip::address_v4::loopback(), port};
      auto tcp = co_await stream::connect_tcp_stream(addr);
      if (!tcp) co_return "connect: " + tcp.error().message();
      auto stream = co_await transport->proxy_stream(std::move(*tcp));
      if (!stream) co_return "layer: " + stream.error().message();
      // A first write of more than 16 KiB: obfs-server takes the fake
      // request's body whole, and resets a connection whose hello carries
      // 16 KiB of it.
      auto back = co_await test_support::echo_through(**stream, large, 40'000);
      if (!back) co_return back.error();
      if (*back != large) co_return "the large pieces came back changed";
      back = co_await test_support::echo_through(**stream, small, 100);
      if (!back) co_return back.error();
      if (*back != small) co_return "the small pieces came back changed";
      auto ended = co_await test_support::shutdown_and_expect_end(**stream);
      co_return ended ? "" : ended.error();
    }());
    EXPECT_EQ(outcome, "") << server.log_tail();
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003::obfs
