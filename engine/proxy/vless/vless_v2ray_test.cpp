// Interop: Debian's v2ray as the VLESS server on loopback (freedom
// outbound, "decryption": "none"), this test's own peers as the
// destinations: TCP echo, a server that speaks first, and dnsmasq for UDP.
// v2ray 4.34 has no post-quantum encryption: the node oracle answers it
// and relays the VLESS bytes inside to v2ray.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/vless/encryption/pq_oracle_server.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::proxy::vless {
namespace {

namespace asio = boost::asio;
using test_support::cat;
using test_support::hex;
using test_support::text;
using vmess::v2ray_test::V2rayInbound;
using vmess::v2ray_test::V2rayServer;

V2rayInbound vless_inbound(bool tls) {
  V2rayInbound in;
  in.protocol = "vless";
  in.tls = tls;
  return in;
}

OutboundVless record_for(const V2rayServer& server, bool tls) {
  OutboundVless r;
  r.common.name = "v2ray-vless";
  r.common.server = "127.0.0.1";
  r.common.port = server.port();
  r.uuid = kUserIdText;
  if (tls) {
    r.tls = true;
    r.server_name = "localhost";  // an IP name would drop a fingerprint
    r.skip_cert_verify = true;    // a throw-away self-signed certificate
  }
  return r;
}

session::Session to_loopback(std::uint16_t port, session::Network network = session::Network::Tcp) {
  session::Session s;
  s.network = network;
  s.destination = SocksAddr(asio::ip::make_address("127.0.0.1"), port);
  return s;
}

// Writes `payload` and reads back as many bytes, twice.
asio::awaitable<std::string> echo_through(const Vless& handler, session::Session s, std::string payload) {
  auto stream = co_await handler.connect_stream(s, nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  for (int round = 0; round < 2; ++round) {
    const Bytes data(payload.begin(), payload.end());
    if (auto wrote = co_await (*stream)->write(data); !wrote) co_return "write failed: " + wrote.error().message();
    std::string back;
    Bytes buf(8192);
    while (back.size() < payload.size()) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n) co_return "read failed: " + n.error().message();
      if (*n == 0) co_return "early end after " + std::to_string(back.size()) + " bytes";
      back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (back != payload) co_return "wrong echo";
  }
  const auto chain = (*stream)->chain();
  if (!chain || chain->names() != std::vector<std::string>{"v2ray-vless"}) co_return "wrong chain";
  co_return "ok";
}

std::string big_payload() {
  std::string s;
  for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

struct EchoCase {
  const char* what;
  bool tls;
  std::optional<std::string> fingerprint;
};

TEST(VlessV2ray, EchoesOverTcpAndTls) {
  const std::vector<EchoCase> cases{
      {"plain TCP", false, std::nullopt},
      {"TLS, stock hello", true, std::nullopt},
      // The stock hello with the browser's ALPN until the browser hellos exist.
      {"TLS with a client fingerprint", true, std::string("chrome")},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.what);
    V2rayServer server;
    if (auto why = server.start(vless_inbound(c.tls)); !why.empty()) GTEST_SKIP() << why;
    OutboundVless r = record_for(server, c.tls);
    r.client_fingerprint = c.fingerprint;
    auto handler = convert_vless_outbound(r);
    ASSERT_TRUE(handler.has_value()) << handler.error().display();
    asio::io_context io;
    const std::uint16_t echo = test_support::start_tcp_echo(io);
    EXPECT_EQ(test_support::run(io, echo_through(**handler, to_loopback(echo), big_payload())), "ok") << server.log();
  }
}

TEST(VlessV2ray, NamedDestinationAndLogsWithoutTheId) {
  V2rayServer server;
  if (auto why = server.start(vless_inbound(false)); !why.empty()) GTEST_SKIP() << why;
  auto handler = convert_vless_outbound(record_for(server, false));
  ASSERT_TRUE(handler.has_value());
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  asio::io_context io;
  const std::uint16_t echo = test_support::start_tcp_echo(io);
  session::Session s;
  s.destination = *SocksAddr::domain("localhost", echo);
  EXPECT_EQ(test_support::run(io, echo_through(**handler, s, "by name")), "ok");
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(logs.contains("VLESS handshake completed successfully"));
  const std::string compact = "b831381d63244d53ad4f8cda48b30811";
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(kUserIdText), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(compact), std::string::npos) << e.message;
  }
  EXPECT_EQ((*handler)->debug_text().find(kUserIdText), std::string::npos);
}

// The port of a server that binds it later is held until then: listeners
// on port 0 (as the encryption oracle opens its own, with SO_REUSEADDR like
// every node listener) and outgoing connections are never given it, while
// a server that binds it with SO_REUSEADDR, as v2ray does, still can.
TEST(VlessV2ray, AHeldPortGoesToNoOtherListenerButToTheServer) {
  const test_support::HeldLoopbackPort held;
  ASSERT_NE(held.port(), 0);
  asio::io_context io;
  using asio::ip::tcp;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  for (int i = 0; i < 2000; ++i) {
    tcp::acceptor other(io, tcp::endpoint(loopback, 0), /*reuse_addr=*/true);
    ASSERT_NE(other.local_endpoint().port(), held.port());
  }
  tcp::acceptor listener(io, tcp::v4());
  listener.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  listener.bind(tcp::endpoint(loopback, held.port()), ec);
  ASSERT_FALSE(ec) << ec.message();
  listener.listen(16, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(VlessV2ray, PostQuantumEncryptionThroughTheOracle) {
  V2rayServer server;
  if (auto why = server.start(vless_inbound(false)); !why.empty()) GTEST_SKIP() << why;
  using encryption::Appearance;
  using encryption::test_support::KeyKind;
  using encryption::test_support::OracleListener;
  const std::vector<OracleListener> listeners{
      {.name = "x25519", .kind = KeyKind::X25519, .appearance = Appearance::Xorpub, .target = server.port()},
      {.name = "mlkem", .kind = KeyKind::MlKem768, .appearance = Appearance::Random, .target = server.port()},
  };
  encryption::test_support::PqOracleServer oracle;
  if (auto why = oracle.start(listeners); !why.empty()) GTEST_SKIP() << why;
  for (const OracleListener& l : listeners) {
    SCOPED_TRACE(l.name);
    OutboundVless r = record_for(server, false);
    r.common.port = oracle.port(l.name);
    r.encryption = oracle.descriptor(l.name);
    auto handler = convert_vless_outbound(r);
    ASSERT_TRUE(handler.has_value()) << handler.error().display();
    log::set_max_level(log::Level::Trace);
    log::CaptureSink logs;
    asio::io_context io;
    const std::uint16_t echo = test_support::start_tcp_echo(io);
    EXPECT_EQ(test_support::run(io, echo_through(**handler, to_loopback(echo), big_payload())), "ok")
        << oracle.log() << server.log();
    log::set_max_level(log::Level::Info);
    EXPECT_TRUE(logs.contains("vless-pq: first encrypted record received"));
    const std::string key = r.encryption->substr(r.encryption->rfind('.') + 1);
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.message.find(key.substr(0, 32)), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find(kUserIdText), std::string::npos) << e.message;
    }
  }
}

// A server that speaks first (an SMTP-like banner), then echoes one line.
std::uint16_t start_banner_peer(asio::io_context& io) {
  using asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [acceptor]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        const std::string banner = "220 banner.test ESMTP\r\n";
        co_await asio::async_write(socket, asio::buffer(banner), asio::as_tuple(asio::use_awaitable));
        std::array<char, 256> buf{};
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

TEST(VlessV2ray, ServerThatSpeaksFirstGetsItsBannerThrough) {
  V2rayServer server;
  if (auto why = server.start(vless_inbound(false)); !why.empty()) GTEST_SKIP() << why;
  auto handler = convert_vless_outbound(record_for(server, false));
  ASSERT_TRUE(handler.has_value());
  asio::io_context io;
  const std::uint16_t peer = start_banner_peer(io);
  const std::string got = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await (*handler)->connect_stream(to_loopback(peer), nullptr);
    if (!stream) co_return "connect failed: " + stream.error().message();
    // Read first: nothing is written until the banner came.
    std::string banner;
    Bytes buf(256);
    while (!banner.ends_with("\r\n")) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n || *n == 0) co_return "no banner: " + (n ? std::string("end") : n.error().message());
      banner.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const Bytes ehlo = text("EHLO me\r\n");
    if (auto wrote = co_await (*stream)->write(ehlo); !wrote) co_return "write failed";
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "no echo";
    co_return banner + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }());
  EXPECT_EQ(got, "220 banner.test ESMTP\r\nEHLO me\r\n");
}

// dnsmasq on 127.0.0.1 that answers vexo.test with 10.1.2.3 and nothing else.
Bytes dns_query() {
  return cat({hex("5a 5a 01 00 00 01 00 00 00 00 00 00"), hex("04"), text("vexo"), hex("04"), text("test"),
              hex("00 00 01 00 01")});
}

TEST(VlessV2ray, DnsQueryOverUdp) {
  test_support::DnsmasqPeer dns({"--address=/vexo.test/10.1.2.3"}, dns_query());
  if (dns.port() == 0) GTEST_SKIP() << "dnsmasq is not available: " << dns.why();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "over TCP");
    V2rayServer server;
    if (auto why = server.start(vless_inbound(tls)); !why.empty()) GTEST_SKIP() << why;
    OutboundVless r = record_for(server, tls);
    // The Vision flow runs no Vision over UDP and its request carries no
    // flow (v2ray 4.34 knows none); port 53 is not refused.
    r.flow = std::string(kVisionFlow);
    auto handler = convert_vless_outbound(r);
    ASSERT_TRUE(handler.has_value());
    const Bytes answer = test_support::run([&]() -> asio::awaitable<Bytes> {
      const session::Session s = to_loopback(dns.port(), session::Network::Udp);
      auto channel = co_await (*handler)->connect_datagram(s, nullptr);
      if (!channel) co_return Bytes{};
      stream::UdpPacket query;
      query.data = dns_query();
      query.dst_addr = s.destination;
      if (!co_await (*channel)->send_to(query)) co_return Bytes{};
      auto reply = co_await (*channel)->recv_from();
      if (!reply || reply->src_addr != s.destination) co_return Bytes{};
      co_return reply->data;
    }());
    ASSERT_GT(answer.size(), 12u) << server.log();
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), hex("5a 5a"));
    EXPECT_EQ(Bytes(answer.begin() + 6, answer.begin() + 8), hex("00 01"));  // one answer
    EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), hex("0a 01 02 03"));
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
