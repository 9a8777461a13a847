// The Vision flow end to end on loopback: the handler over TLS (or plain
// TCP) to our Vision test server, which relays to an OpenSSL echo server.
// The client runs a TLS session of its own through the tunnel, so TLS
// application-data records appear in both directions: each side sends
// the direct command and from then on passes those records past the outer
// TLS, on the TCP connection itself.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/proxy/transport/reality/reality_test_server.hpp"
#include "engine/proxy/transport/reality/reality_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/proxy/vless/vision_stream.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vless {
namespace {

namespace asio = boost::asio;
using transport::testing::TestPki;
using transport::testing::TestTlsServer;

struct ServerContext {
  explicit ServerContext(const TestPki& pki) : ctx(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx, pki.server_key.get());
  }
  ~ServerContext() { SSL_CTX_free(ctx); }
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  SSL_CTX* ctx;
};

transport::StreamTransportPtr tls_to(const char* name) {
  transport::TlsClientOptions options;
  options.server_name = name;
  options.skip_cert_verify = true;  // the test's own certificates
  return transport::make_tls_transport(std::move(options));
}

struct Outcome {
  std::string error;  // empty: the echo came back whole
  bool read_switch = false;
  bool write_switch = false;
  bool had_switches = false;
  bool read_direct = false;
  bool write_direct = false;
};

asio::awaitable<Outcome> echo_inner_tls(const Vless& handler, std::uint16_t target, std::size_t size) {
  Outcome out;
  session::Session s;
  s.destination = SocksAddr(asio::ip::make_address("127.0.0.1"), target);
  auto tunnel = co_await handler.connect_stream(s, nullptr);
  if (!tunnel) {
    out.error = "connect: " + tunnel.error().message();
    co_return out;
  }
  auto* chained = dynamic_cast<stream::ChainedStream*>(tunnel->get());
  auto* vision = chained ? dynamic_cast<VisionStream*>(&chained->inner()) : nullptr;
  if (vision == nullptr) {
    out.error = "not a Vision stream";
    co_return out;
  }
  const transport::StreamTransportPtr inner_tls = tls_to("test.vexo.local");
  auto session_tls = co_await inner_tls->proxy_stream(std::move(*tunnel));
  if (!session_tls) {
    out.error = "inner TLS: " + session_tls.error().message();
    co_return out;
  }
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  if (auto wrote = co_await (*session_tls)->write(payload); !wrote) {
    out.error = "write: " + wrote.error().message();
    co_return out;
  }
  Bytes back;
  Bytes buf(16384);
  while (back.size() < size) {
    auto n = co_await (*session_tls)->read_some(buf);
    if (!n || *n == 0) {
      out.error = "read after " + std::to_string(back.size()) + " bytes: " + (n ? "end" : n.error().message());
      co_return out;
    }
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (back != payload) out.error = "the echo differs";
  out.had_switches = vision->switches().has_value();
  if (out.had_switches) {
    out.read_switch = vision->switches()->read->load();
    out.write_switch = vision->switches()->write->load();
  }
  out.read_direct = vision->read_direct();
  out.write_direct = vision->write_direct();
  (void)co_await (*session_tls)->shutdown();
  co_return out;
}

TEST(VisionOverTls, SplicesBothDirectionsAndKeepsTheBytes) {
  for (const bool outer_tls : {true, false}) {
    SCOPED_TRACE(outer_tls ? "over TLS" : "over plain TCP");
    const TestPki pki;
    const ServerContext server_tls(pki);
    TestTlsServer target(pki, {}, TestTlsServer::echo);
    asio::io_context io;
    auto server = VisionTestServer::start(io.get_executor(), outer_tls ? server_tls.ctx : nullptr);
    VlessOptions options;
    options.name = "vision";
    options.server = "127.0.0.1";
    options.port = server->port();
    options.uuid = kUserIdText;
    options.flow = std::string(kVisionFlow);
    if (outer_tls) options.tls_transport = tls_to("test.vexo.local");
    const Vless handler(std::move(options));

    const Outcome got = test_support::run(io, echo_inner_tls(handler, target.port(), 200 * 1024));
    EXPECT_EQ(got.error, "");
    EXPECT_TRUE(got.read_direct);
    EXPECT_TRUE(got.write_direct);
    EXPECT_EQ(got.had_switches, outer_tls);
    EXPECT_EQ(got.read_switch, outer_tls);
    EXPECT_EQ(got.write_switch, outer_tls);

    ASSERT_EQ(server->connections().size(), 1u);
    const auto& seen = *server->connections()[0];
    EXPECT_TRUE(seen.request_ok);
    EXPECT_EQ(seen.flow, "xtls-rprx-vision");
    ASSERT_FALSE(seen.client_paddings.empty());
    EXPECT_GE(seen.client_paddings[0], 1u);
    EXPECT_LE(seen.client_paddings[0], 256u);
    for (std::size_t i = 1; i < seen.client_paddings.size(); ++i) EXPECT_EQ(seen.client_paddings[i], 0u);
    EXPECT_EQ(seen.client_commands.back(), 2);
    EXPECT_TRUE(seen.client_direct);
    EXPECT_TRUE(seen.sent_direct);
    if (outer_tls) {
      // Most of the 200 KiB each way went past the server's TLS.
      EXPECT_GT(seen.raw_from_client, 100u * 1024);
      EXPECT_GT(seen.raw_to_client, 100u * 1024);
    }
    server->stop();
  }
}

// What the Vision script behind REALITY saw.
struct RealityVisionSeen {
  std::atomic<bool> request_ok{false};
  std::atomic<bool> client_direct{false};
  std::atomic<bool> sent_direct{false};
  std::atomic<std::size_t> raw_from_client{0};
  std::atomic<std::size_t> raw_to_client{0};
};

// VLESS with Vision as a REALITY server runs it, on blocking sockets: the
// request, then frames each way until a side sends the direct command,
// then that side's bytes straight on the TCP connection.
void vision_behind_reality(transport::testing::RealityPeer& peer, RealityVisionSeen& seen) {
  Bytes held;
  const auto hold = [&](std::size_t n) {
    while (held.size() < n) {
      auto record = peer.read_record();
      if (!record) return false;
      held.insert(held.end(), record->begin(), record->end());
    }
    return true;
  };
  const auto take = [&](std::size_t n) {
    Bytes out(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  };
  if (!hold(18)) return;
  const Bytes head = take(18);
  if (head[0] != 0 || !std::equal(kUserId.begin(), kUserId.end(), head.begin() + 1)) return;
  if (!hold(head[17] + 8u)) return;
  take(head[17]);
  const Bytes target = take(8);  // command, port, type 1, IPv4
  if (target[0] != kCommandTcp || target[3] != 1 || target[4] != 127) return;
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(target[1] << 8 | target[2]));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;
  }
  seen.request_ok = true;
  const Bytes response{0, 0};
  peer.write(response);
  using transport::testing::reality_detail::write_all;

  std::thread down([&] {
    std::uint8_t buf[16384];
    bool first = true;
    bool framed = true;
    for (;;) {
      const ssize_t n = ::read(upstream, buf, sizeof buf);
      if (n <= 0) break;
      const std::span<const std::uint8_t> chunk(buf, static_cast<std::size_t>(n));
      if (!framed) {
        seen.raw_to_client += chunk.size();
        if (!write_all(peer.fd(), chunk)) break;
        continue;
      }
      Bytes frame;
      if (first) frame.insert(frame.end(), kUserId.begin(), kUserId.end());
      const bool direct = chunk.front() == 0x17;
      append_vision_frame(frame, direct ? VisionCommand::Direct : VisionCommand::Continue, chunk,
                          first ? std::uint16_t{17} : std::uint16_t{0});
      first = false;
      if (!peer.write(frame)) break;
      if (direct) {
        framed = false;
        seen.sent_direct = true;
      }
    }
    ::shutdown(peer.fd(), SHUT_WR);
  });

  bool direct = false;
  if (hold(16) && std::equal(kUserId.begin(), kUserId.end(), take(16).begin())) {
    while (hold(5)) {
      const std::size_t content = static_cast<std::size_t>(held[1]) << 8 | held[2];
      const std::size_t padding = static_cast<std::size_t>(held[3]) << 8 | held[4];
      if (!hold(5 + content + padding)) break;
      const std::uint8_t command = take(5)[0];
      const Bytes body = take(content);
      take(padding);
      if (!write_all(upstream, body)) break;
      if (command == 2) {
        direct = true;
        seen.client_direct = true;
        break;
      }
    }
  }
  if (direct) {
    // Past the server's TLS: what followed the last record, then the socket.
    write_all(upstream, held);
    std::uint8_t buf[16384];
    for (;;) {
      const std::size_t n = peer.read_raw(buf, sizeof buf);
      if (n == 0) break;
      seen.raw_from_client += n;
      if (!write_all(upstream, {buf, n})) break;
    }
  }
  ::shutdown(upstream, SHUT_WR);
  down.join();
  ::close(upstream);
}

TEST(VisionOverReality, SplicesBothDirectionsPastOurTls13Client) {
  const TestPki pki;
  TestTlsServer target(pki, {}, TestTlsServer::echo);
  TestTlsServer site(pki, {"h2"}, TestTlsServer::echo);
  RealityVisionSeen seen;
  transport::testing::RealityServerSettings settings;
  for (std::size_t i = 0; i < settings.private_key.size(); ++i)
    settings.private_key[i] = static_cast<std::uint8_t>(i + 1);
  settings.short_ids = {Bytes{0xab, 0xcd, 0, 0, 0, 0, 0, 0}};
  settings.fallback_port = site.port();
  transport::testing::RealityTestServer server(
      settings, [&](transport::testing::RealityPeer& peer) { vision_behind_reality(peer, seen); });

  VlessOptions options;
  options.name = "vision-reality";
  options.server = "127.0.0.1";
  options.port = server.port();
  options.uuid = kUserIdText;
  options.flow = std::string(kVisionFlow);
  options.tls_transport = transport::make_reality_transport(
      transport::build_reality_options("test.vexo.local", server.public_key(), Bytes{0xab, 0xcd}, std::nullopt));
  const Vless handler(std::move(options));

  asio::io_context io;
  const Outcome got = test_support::run(io, echo_inner_tls(handler, target.port(), 200 * 1024));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.had_switches && got.read_switch && got.write_switch);
  EXPECT_TRUE(got.read_direct && got.write_direct);
  const auto hellos = server.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].authentic);
  EXPECT_TRUE(seen.request_ok && seen.client_direct && seen.sent_direct);
  // Most of the 200 KiB each way went past REALITY's TLS.
  EXPECT_GT(seen.raw_from_client.load(), 100u * 1024);
  EXPECT_GT(seen.raw_to_client.load(), 100u * 1024);
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
