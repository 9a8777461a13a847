// Interop: Debian's v2ray as the VMess server on loopback (freedom
// outbound), this test's own echo peers as the destinations.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sstream>
#include <string>

#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/proxy/vmess/vmess_outbound.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::vmess {
namespace {

namespace asio = boost::asio;
using test_support::run;
using test_support::start_tcp_echo;
using test_support::start_udp_echo;

using v2ray_test::kUserId;
using v2ray_test::V2rayServer;

std::shared_ptr<Vmess> handler_for(const V2rayServer& server, std::string security, std::uint16_t alter_id,
                                   transport::StreamTransportPtr tls = nullptr) {
  VmessOptions options;
  options.name = "v2ray-test";
  options.server = "127.0.0.1";
  options.port = server.port();
  options.uuid = kUserId;
  options.security = std::move(security);
  options.alter_id = alter_id;
  options.tls_transport = std::move(tls);
  return std::make_shared<Vmess>(std::move(options));
}

Session session_to(std::uint16_t port, session::Network network = session::Network::Tcp) {
  Session s;
  s.network = network;
  s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), port);
  return s;
}

// Writes `payload` and reads back as many bytes.
asio::awaitable<std::string> echo_through(const Vmess& handler, Session session, std::string payload) {
  auto stream = co_await handler.connect_stream(session, nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  std::vector<std::uint8_t> data(payload.begin(), payload.end());
  auto wrote = co_await (*stream)->write(data);
  if (!wrote) co_return "write failed: " + wrote.error().message();
  // A zero-byte write must not end the stream at the server.
  std::vector<std::uint8_t> none;
  auto empty = co_await (*stream)->write(none);
  if (!empty) co_return "empty write failed: " + empty.error().message();
  auto flushed = co_await (*stream)->flush();
  if (!flushed) co_return "flush failed: " + flushed.error().message();
  std::string back;
  std::array<std::uint8_t, 4096> buf{};
  while (back.size() < payload.size()) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "read failed: " + n.error().message();
    if (*n == 0) co_return "early end after " + std::to_string(back.size()) + " bytes";
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Still usable after the zero-byte write: one more round.
  std::vector<std::uint8_t> more{'z'};
  auto wrote_more = co_await (*stream)->write(more);
  if (!wrote_more) co_return "second write failed: " + wrote_more.error().message();
  auto n = co_await (*stream)->read_some(buf);
  if (!n || *n != 1 || buf[0] != 'z') co_return "second round failed";
  const auto chain = (*stream)->chain();
  if (!chain || chain->names() != std::vector<std::string>{"v2ray-test"}) co_return "wrong chain";
  co_return back;
}

std::string big_payload() {
  std::string s;
  for (int i = 0; i < 40000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

struct StreamCase {
  const char* security;
  int alter_id;
};

class VmessV2rayStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(VmessV2rayStream, EchoesThroughTheServer) {
  const StreamCase c = GetParam();
  V2rayServer server;
  const std::string why = server.start(c.alter_id, false);
  if (!why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  const std::uint16_t echo = start_tcp_echo(io);
  auto handler = handler_for(server, c.security, static_cast<std::uint16_t>(c.alter_id));
  const std::string payload = big_payload();
  EXPECT_EQ(run(io, echo_through(*handler, session_to(echo), payload)), payload);
}

TEST(VmessV2rayDomain, NamedDestinationIsReached) {
  V2rayServer server;
  const std::string why = server.start(0, false);
  if (!why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  const std::uint16_t echo = start_tcp_echo(io);
  auto handler = handler_for(server, "aes-128-gcm", 0);
  Session s;
  auto named = session::SocksAddr::domain("localhost", echo);
  ASSERT_TRUE(named.has_value());
  s.destination = std::move(*named);
  EXPECT_EQ(run(io, echo_through(*handler, s, "by name")), "by name");
}

INSTANTIATE_TEST_SUITE_P(Ciphers, VmessV2rayStream,
                         ::testing::Values(StreamCase{"aes-128-gcm", 0}, StreamCase{"chacha20-poly1305", 0},
                                           StreamCase{"auto", 0}, StreamCase{"none", 0}, StreamCase{"aes-128-gcm", 4},
                                           StreamCase{"chacha20-poly1305", 4}),
                         [](const auto& info) {
                           std::string name = info.param.security;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + "_alter" + std::to_string(info.param.alter_id);
                         });

// Connects to `port`, writes one byte and reads once; the handshake's
// state after the connect and after the read.
asio::awaitable<std::string> handshake_states(const Vmess& handler, std::uint16_t port) {
  auto stream = co_await handler.connect_stream(session_to(port), nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  const auto handshake = (*stream)->lazy_handshake();
  if (!handshake) co_return "no handshake";
  auto state = [&] {
    const auto outcome = handshake->outcome();
    return std::string(!outcome ? "open" : *outcome ? "done" : "failed");
  };
  std::string out = state();
  const std::vector<std::uint8_t> one{'x'};
  // A server that hung up already may refuse the write; the read tells.
  (void)co_await (*stream)->write(one);
  std::array<std::uint8_t, 16> buf{};
  (void)co_await (*stream)->read_some(buf);
  co_return out + " " + state();
}

// The server's response header comes with the first read, so the
// handshake ends there; a server that hangs up without one ends it failed.
TEST(VmessV2rayHandshake, EndsWithTheFirstReadAndFailsWithoutAResponseHeader) {
  V2rayServer server;
  const std::string why = server.start(0, false);
  if (!why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  const std::uint16_t echo = start_tcp_echo(io);
  EXPECT_EQ(run(io, handshake_states(*handler_for(server, "aes-128-gcm", 0), echo)), "open done");

  // Not a VMess server: it takes the request and closes.
  asio::ip::tcp::acceptor hanging_up(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket taken(io);
  hanging_up.async_accept(taken, [&](boost::system::error_code) { taken.close(); });
  VmessOptions options;
  options.name = "not-vmess";
  options.server = "127.0.0.1";
  options.port = hanging_up.local_endpoint().port();
  options.uuid = kUserId;
  options.security = "aes-128-gcm";
  EXPECT_EQ(run(io, handshake_states(Vmess(std::move(options)), echo)), "open failed");
}

asio::awaitable<std::string> udp_round(const Vmess& handler, Session session) {
  auto channel = co_await handler.connect_datagram(session, nullptr);
  if (!channel) co_return "connect failed: " + channel.error().message();
  for (const std::string text : {"first datagram", "second datagram"}) {
    UdpPacket packet;
    packet.data.assign(text.begin(), text.end());
    packet.dst_addr = session.destination;
    auto sent = co_await (*channel)->send_to(packet);
    if (!sent) co_return "send failed: " + sent.error().message();
    auto back = co_await (*channel)->recv_from();
    if (!back) co_return "no reply";
    if (back->src_addr != session.destination) co_return "wrong source";
    if (std::string(back->data.begin(), back->data.end()) != text) co_return "wrong reply";
  }
  // Another destination is refused and the flow goes on.
  UdpPacket stray;
  stray.data = {1, 2, 3};
  stray.dst_addr = session::SocksAddr(asio::ip::make_address("127.0.0.1"), 9);
  auto refused = co_await (*channel)->send_to(stray);
  if (refused || refused.error().message() != "udp packet dst_addr not match") co_return "stray packet not refused";
  co_return "ok";
}

TEST(VmessV2rayUdp, DatagramsEchoThroughTheServer) {
  V2rayServer server;
  const std::string why = server.start(0, false);
  if (!why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  const std::uint16_t echo = start_udp_echo(io);
  auto handler = handler_for(server, "aes-128-gcm", 0);
  EXPECT_EQ(run(io, udp_round(*handler, session_to(echo, session::Network::Udp))), "ok");
}

TEST(VmessV2rayUdp, LegacyHeaderCarriesDatagrams) {
  V2rayServer server;
  const std::string why = server.start(4, false);
  if (!why.empty()) GTEST_SKIP() << why;
  asio::io_context io;
  const std::uint16_t echo = start_udp_echo(io);
  auto handler = handler_for(server, "chacha20-poly1305", 4);
  EXPECT_EQ(run(io, udp_round(*handler, session_to(echo, session::Network::Udp))), "ok");
}

TEST(VmessV2rayTls, EchoesOverTlsWithBothHeaderKinds) {
  for (int alter_id : {0, 4}) {
    SCOPED_TRACE("alterId " + std::to_string(alter_id));
    V2rayServer server;
    const std::string why = server.start(alter_id, true);
    if (!why.empty()) GTEST_SKIP() << why;
    asio::io_context io;
    const std::uint16_t echo = start_tcp_echo(io);
    transport::TlsClientOptions tls;
    tls.server_name = "localhost";
    tls.skip_cert_verify = true;  // a throw-away self-signed certificate
    auto handler = handler_for(server, "aes-128-gcm", static_cast<std::uint16_t>(alter_id),
                               transport::make_tls_transport(tls));
    const std::string payload = big_payload();
    EXPECT_EQ(run(io, echo_through(*handler, session_to(echo), payload)), payload);
  }
}

// A converted record with a browser fingerprint: the hello offers the
// browser's ALPN list (the stock hello until the browser hellos exist) and
// v2ray still carries the session.
TEST(VmessV2rayTls, RecordWithClientFingerprintEchoes) {
  OutboundVmess record;
  record.common.name = "v2ray-test";
  record.common.server = "127.0.0.1";
  record.uuid = kUserId;
  record.cipher = "aes-128-gcm";
  record.network = "tcp";
  record.tls = true;
  record.server_name = "localhost";  // an IP name would drop the fingerprint
  record.skip_cert_verify = true;    // a throw-away self-signed certificate
  record.client_fingerprint = "edge";
  V2rayServer server;
  const std::string why = server.start(0, true);
  if (!why.empty()) GTEST_SKIP() << why;
  record.common.port = server.port();
  auto handler = convert_vmess_outbound(record);
  ASSERT_TRUE(handler.has_value()) << handler.error().display();
  asio::io_context io;
  const std::uint16_t echo = start_tcp_echo(io);
  EXPECT_EQ(run(io, echo_through(**handler, session_to(echo), "fingerprinted")), "fingerprinted");
}

}  // namespace
}  // namespace vexo::engine::proxy::vmess
