// The v2ray plugin layer against Debian's ss-v2ray-plugin in server mode
// (package shadowsocks-v2ray-plugin) in front of an echo server, with and
// without TLS. That server always reads its WebSocket as Mux.Cool (its -mux
// option is a client's), so what the test sends through the layer is one
// Mux.Cool sub-connection: a "new" frame, then "keep" frames. The frames are
// the test's payload; TLS and WebSocket below them are what is tested.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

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

void put16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// One Mux.Cool frame of sub-connection 1 carrying `data`: the first opens
// it (TCP to 127.0.0.1:port, which the plugin server ignores).
Bytes mux_frame(bool first, std::uint16_t port, std::span<const std::uint8_t> data) {
  Bytes meta = {0x00, 0x01, static_cast<std::uint8_t>(first ? 0x01 : 0x02), 0x01};
  if (first) {
    meta.push_back(0x01);  // TCP
    put16(meta, port);
    meta.insert(meta.end(), {0x01, 127, 0, 0, 1});
  }
  Bytes frame;
  put16(frame, meta.size());
  frame.insert(frame.end(), meta.begin(), meta.end());
  put16(frame, data.size());
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// The data of the Mux.Cool frames in `wire` that are whole; the bytes of a
// frame still coming stay.
Bytes take_mux_data(Bytes& wire) {
  Bytes data;
  std::size_t at = 0;
  while (wire.size() - at >= 2) {
    const std::size_t meta = static_cast<std::size_t>(wire[at]) << 8 | wire[at + 1];
    if (wire.size() - at < 2 + meta) break;
    const bool has_data = meta >= 4 && (wire[at + 2 + 3] & 0x01) != 0;
    std::size_t size = 2 + meta;
    if (has_data) {
      if (wire.size() - at < size + 2) break;
      const std::size_t length = static_cast<std::size_t>(wire[at + size]) << 8 | wire[at + size + 1];
      if (wire.size() - at < size + 2 + length) break;
      data.insert(data.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + size + 2),
                  wire.begin() + static_cast<std::ptrdiff_t>(at + size + 2 + length));
      size += 2 + length;
    }
    at += size;
  }
  wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(at));
  return data;
}

// Sends `data` in frames of `piece` bytes, reading each one's echo back.
asio::awaitable<std::string> mux_echo(stream::ProxyStream& stream, std::uint16_t port, const Bytes& data,
                                      std::size_t piece) {
  Bytes wire;
  Bytes back;
  Bytes buf(64 * 1024);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min(piece, data.size() - at);
    const Bytes frame = mux_frame(at == 0, port, std::span<const std::uint8_t>(data).subspan(at, n));
    auto wrote = co_await stream.write(frame);
    if (!wrote) co_return "write: " + wrote.error().message();
    at += n;
    while (back.size() < at) {
      auto got = co_await stream.read_some(buf);
      if (!got) co_return "read: " + got.error().message();
      if (*got == 0) co_return "the stream ended after " + std::to_string(back.size()) + " bytes";
      wire.insert(wire.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      const Bytes more = take_mux_data(wire);
      back.insert(back.end(), more.begin(), more.end());
    }
  }
  co_return back == data ? "" : "the data came back changed";
}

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
    std::vector<std::string> argv = {*program, "-server", "-localAddr", "127.0.0.1", "-localPort",
                                     std::to_string(port_), "-remoteAddr", "127.0.0.1", "-remotePort",
                                     std::to_string(echo), "-path", "/ray", "-loglevel", "info"};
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

// Dials the server, puts the plugin on and echoes through it: "" when all
// came back, else what went wrong.
std::string run_plugin(asio::io_context& io, std::uint16_t port, const V2rayPluginOptions& options) {
  auto plugin = v2ray_plugin(options);
  if (!plugin) return "build: " + plugin.error();
  const Bytes data = test_support::pattern_bytes(150'000, 3);
  return test_support::run(io, [&]() -> asio::awaitable<std::string> {
    const session::SocketAddr addr{asio::ip::address_v4::loopback(), port};
    auto tcp = co_await stream::connect_tcp_stream(addr);
    if (!tcp) co_return "connect: " + tcp.error().message();
    auto stream = co_await (*plugin)->proxy_stream(std::move(*tcp));
    if (!stream) co_return "layer: " + stream.error().message();
    co_return co_await mux_echo(**stream, port, data, 30'000);
  }());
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

// The server in front of an echo on the test's io_context.
class V2rayPluginPeer : public ::testing::Test {
 protected:
  // Skips or fails the test when the server is not there.
  void start(bool tls) {
    const std::uint16_t echo = test_support::start_tcp_echo(io_);
    const std::string why = server_.start(echo, tls);
    if (why.empty()) return;
    if (server_.skipped()) GTEST_SKIP() << why;
    FAIL() << why;
  }
  bool stopped() const { return IsSkipped() || HasFatalFailure(); }
  std::string run(const V2rayPluginOptions& options) { return run_plugin(io_, server_.port(), options); }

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

}  // namespace
}  // namespace vexo::engine::proxy::transport::sip003
