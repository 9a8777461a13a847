// The v2ray plugin layer against Debian's ss-v2ray-plugin in server mode
// (package shadowsocks-v2ray-plugin) in front of an echo server, with and
// without TLS: the bytes written through the layer come back through it,
// its shutdown is answered with the end, and a remote that closes first
// ends the stream.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <memory>

#include "engine/proxy/transport/sip003/sip003_options.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/stream_checks.hpp"

namespace vexo::engine::proxy::transport::sip003 {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

class V2rayPluginServer {
 public:
  // Empty when it listens; else why not (a missing program is a skip).
  std::string start(std::uint16_t echo, bool tls) {
    auto program = test_support::require_program("ss-v2ray-plugin", "shadowsocks-v2ray-plugin");
    if (!program) {
      skipped_ = true;
      return program.error();
    }
    port_ = test_support::free_loopback_port();
    std::vector<std::string> argv = {
        *program,      "-server",   "-localAddr",  "127.0.0.1",          "-localPort", std::to_string(port_),
        "-remoteAddr", "127.0.0.1", "-remotePort", std::to_string(echo), "-path",      "/ray",
        "-loglevel",   "info"};
    if (tls) {
      auto certs = test_support::make_test_certificates(dir_.path());
      if (!certs) return certs.error();
      auto roots = tls::TrustedRoots::from_pem_file(certs->ca);
      if (!roots) return roots.error();
      roots_ = *roots;
      argv.insert(argv.end(),
                  {"-tls", "-host", "localhost", "-cert", certs->cert.string(), "-key", certs->key.string()});
    } else {
      argv.insert(argv.end(), {"-host", "localhost"});
    }
    auto listening = process_.start_listening(argv, port_);
    return listening ? std::string() : listening.error();
  }
  bool skipped() const { return skipped_; }
  std::uint16_t port() const { return port_; }
  const tls::TrustedRootsPtr& roots() const { return roots_; }
  std::string log() const { return process_.log_tail(); }

 private:
  test_support::ScratchDir dir_{"v2ray-plugin"};
  test_support::PeerProcess process_{"ss-v2ray-plugin", dir_.path()};
  std::uint16_t port_ = 0;
  tls::TrustedRootsPtr roots_;
  bool skipped_ = false;
};

using Session = std::function<asio::awaitable<std::string>(stream::ProxyStream&)>;

// Dials the server, puts the plugin on and runs `session` over it: "" when
// all went as it should, else what went wrong.
std::string run_plugin(asio::io_context& io, std::uint16_t port, const V2rayPluginOptions& options,
                       const Session& session) {
  auto plugin = v2ray_plugin(options);
  if (!plugin) return "build: " + plugin.error();
  return test_support::run(io, [&]() -> asio::awaitable<std::string> {
    const session::SocketAddr addr{asio::ip::address_v4::loopback(), port};
    auto tcp = co_await stream::connect_tcp_stream(addr);
    if (!tcp) co_return "connect: " + tcp.error().message();
    auto stream = co_await (*plugin)->proxy_stream(std::move(*tcp));
    if (!stream) co_return "layer: " + stream.error().message();
    co_return co_await session(**stream);
  }());
}

// In front of an echo: data in writes of 30 000 bytes, then in writes
// longer than one frame holds, each echoed back; then our end answered
// with the server's.
asio::awaitable<std::string> echo_session(stream::ProxyStream& stream) {
  const Bytes data = test_support::pattern_bytes(150'000, 3);
  for (const std::size_t piece : {30'000, 70'000}) {
    auto back = co_await test_support::echo_through(stream, data, piece);
    if (!back) co_return back.error();
    if (*back != data) co_return "the data came back changed";
  }
  auto ended = co_await test_support::shutdown_and_expect_end(stream);
  co_return ended ? "" : ended.error();
}

// A remote that reads what comes, answers "bye" and closes.
std::uint16_t start_greeter(asio::io_context& io) {
  using asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      io,
      [acceptor]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::array<std::uint8_t, 64> buf{};
          auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          (void)rec;
          (void)n;
          co_await asio::async_write(socket, asio::buffer("bye", 3), asio::as_tuple(asio::use_awaitable));
          socket.shutdown(tcp::socket::shutdown_send, ec);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

// The remote's close comes back as the end of the stream.
asio::awaitable<std::string> greeter_session(stream::ProxyStream& stream) {
  auto wrote = co_await stream.write(test_support::text("hi"));
  if (!wrote) co_return "write: " + wrote.error().message();
  const auto reading = co_await test_support::read_until_end(stream);
  if (reading.error) co_return "read: " + reading.error->message();
  co_return reading.bytes == test_support::text("bye") ? "" : "not the greeting";
}

V2rayPluginOptions plugin_options(bool tls) {
  V2rayPluginOptions options;
  options.mode = "websocket";
  options.host = "localhost";
  options.path = "/ray";
  options.tls = tls;
  options.port = tls ? 443 : 80;
  return options;
}

// The server in front of an echo, or of the greeter, on the test's
// io_context.
class V2rayPluginPeer : public ::testing::Test {
 protected:
  // Skips or fails the test when the server is not there.
  void start(bool tls, bool greeter = false) {
    const std::uint16_t remote = greeter ? start_greeter(io_) : test_support::start_tcp_echo(io_);
    const std::string why = server_.start(remote, tls);
    if (why.empty()) return;
    if (server_.skipped()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  bool stopped() const { return IsSkipped() || HasFatalFailure(); }
  std::string run(const V2rayPluginOptions& options, const Session& session = echo_session) {
    return run_plugin(io_, server_.port(), options, session);
  }

  asio::io_context io_;
  V2rayPluginServer server_;
};

TEST_F(V2rayPluginPeer, WebSocketWithoutTls) {
  start(false);
  if (stopped()) return;
  EXPECT_EQ(run(plugin_options(false)), "") << server_.log();
}

TEST_F(V2rayPluginPeer, WebSocketOverTlsVerifiedOrSkipped) {
  start(true);
  if (stopped()) return;
  V2rayPluginOptions verified = plugin_options(true);
  verified.roots = server_.roots();
  EXPECT_EQ(run(verified), "") << server_.log();

  V2rayPluginOptions skipped = plugin_options(true);
  skipped.skip_cert_verify = true;
  EXPECT_EQ(run(skipped), "") << server_.log();

  // The system store does not know the test CA.
  const std::string refused = run(plugin_options(true));
  EXPECT_TRUE(refused.starts_with("layer: ") && refused.find("certificate verify failed") != std::string::npos)
      << refused;
}

TEST_F(V2rayPluginPeer, TheRemotesCloseEndsTheStream) {
  start(false, true);
  if (stopped()) return;
  EXPECT_EQ(run(plugin_options(false), greeter_session), "") << server_.log();
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003
