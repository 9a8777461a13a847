// Interop with Debian's shadowsocks-libev on loopback: ss-server (alone,
// behind obfs-server or ss-v2ray-plugin) serves our outbound over TCP and
// UDP; ss-local is a client of our
// inbound (curl through its SOCKS5 port, a DNS question to dnsmasq through
// its UDP relay).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/relay_dispatcher_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_inbound.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_outbound.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::shadowsocks {
namespace {

namespace asio = boost::asio;
namespace ts = engine::test_support;
using Bytes = std::vector<std::uint8_t>;
using inbound::test_support::IoThread;
using inbound::test_support::RelayDispatcher;
using session::SocksAddr;
using ss_test::kPassword;
using ss_test::SsLocal;
using ss_test::SsServer;
using ss_test::SsServerOptions;
using stream::UdpPacket;

using ss_test::kLoopback;
using ss_test::to_loopback;

// Much longer than the 16384-byte read buffer in tcp_echo, so the echo takes at least seven reads.
// The repeating alphabet makes lost or reordered bytes show up in the comparison, unless the shift
// is a multiple of 26.
std::string big_payload() {
  std::string s;
  for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Writes `payload` at once and reads back as many bytes; "ok" or what went
// wrong.
asio::awaitable<std::string> tcp_echo(const Shadowsocks& handler, Session session, std::string payload) {
  // Failures come back as text because gtest's ASSERT macros use a plain return, which a coroutine
  // does not allow. The handler is held by reference and must outlive the run.
  auto stream = co_await handler.connect_stream(session, nullptr);
  if (!stream) co_return "connect failed: " + stream.error().message();
  const Bytes data(payload.begin(), payload.end());
  if (auto wrote = co_await (*stream)->write(data); !wrote) co_return "write failed: " + wrote.error().message();
  std::string back;
  std::array<std::uint8_t, 16384> buf{};
  // A read may bring any part of the echo, so the loop counts bytes, not reads. Surplus bytes in
  // the last read make the comparison below fail.
  while (back.size() < payload.size()) {
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "read failed: " + n.error().message();
    // Zero bytes mean the peer ended the stream; without this check the loop would not finish.
    if (*n == 0) co_return fmt::format("early end after {} bytes", back.size());
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back == payload ? "ok" : "wrong echo";
}

// Two datagrams there and back through one session.
asio::awaitable<std::string> udp_echo(const Shadowsocks& handler, Session session) {
  auto channel = co_await handler.connect_datagram(session, nullptr);
  if (!channel) co_return "connect failed: " + channel.error().message();
  // The second text goes through the same channel after the first reply, so it also shows that the
  // channel still works after one exchange. Its 1200 bytes stay below a usual 1500-byte MTU.
  for (const std::string& text : {std::string("first datagram"), std::string(1200, 'x')}) {
    UdpPacket packet;
    packet.data.assign(text.begin(), text.end());
    packet.dst_addr = session.destination;
    if (auto sent = co_await (*channel)->send_to(packet); !sent) co_return "send failed: " + sent.error().message();
    auto back = co_await (*channel)->recv_from();
    if (!back) co_return "no reply";
    // The reply has to name the echo peer, not the proxy server, as its source, which shows that
    // the address inside the datagram was read.
    if (back->src_addr != session.destination) co_return "wrong source " + session::socks_addr_display(back->src_addr);
    if (std::string(back->data.begin(), back->data.end()) != text) co_return "wrong reply";
  }
  co_return "ok";
}

// Uses EXPECT and a null result, since ASSERT cannot return from a function with a value. Callers
// have to check the pointer before they use it.
std::shared_ptr<Shadowsocks> convert(const std::string& entry) {
  auto record = read_outbound_shadowsocks(ts::yaml(entry));
  EXPECT_TRUE(record) << entry;
  if (!record) return nullptr;
  auto handler = convert_shadowsocks_outbound(std::move(*record));
  EXPECT_TRUE(handler) << entry << ": " << (handler ? "" : handler.error().display());
  return handler ? std::move(*handler) : nullptr;
}

// The doubled braces are fmt's escapes for single ones. A rest of "plugin: obfs" makes the entry
// end in "udp: true, plugin: obfs}", an empty one in "udp: true}".
std::string entry_for(const SsServer& server, std::string_view cipher, std::string_view rest = "") {
  return fmt::format("{{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: {}, udp: true{}{}}}",
                     server.port(), cipher, kPassword, rest.empty() ? "" : ", ", rest);
}

// ----------------------------------------------------- our outbound, ss-server

class SsServerServesOurOutbound : public ::testing::TestWithParam<const char*> {};

// TCP and UDP go through one handler and one server, so a cipher passes only if both forms of it
// work.
TEST_P(SsServerServesOurOutbound, TcpAndUdpEcho) {
  const char* cipher = GetParam();
  SsServer server;
  // A non-empty text is the reason why the server did not start; the cipher is then skipped, not
  // failed.
  if (auto why = server.start({.cipher = cipher, .udp = true, .plugin = {}, .plugin_opts = {}}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto handler = convert(entry_for(server, cipher));
  ASSERT_TRUE(handler);
  asio::io_context io;
  // The echo peers share the io_context with the client coroutine, so the one run call drives both
  // ends.
  const std::uint16_t tcp = ts::start_tcp_echo(io);
  const std::uint16_t udp = ts::start_udp_echo(io);
  EXPECT_EQ(ts::run(io, tcp_echo(*handler, to_loopback(tcp), big_payload())), "ok") << server.log();
  EXPECT_EQ(ts::run(io, udp_echo(*handler, to_loopback(udp, session::Network::Udp))), "ok") << server.log();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsServerServesOurOutbound,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305", "rc4-md5"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "aes-128-gcm" becomes "aes_128_gcm".
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

// Each plugin case with the options exactly as a user writes them in the
// proxy's entry, ss-server starting the plugin's server side in front of
// itself: obfs-server, and ss-v2ray-plugin (WebSocket, with and without
// TLS).
TEST(SsServerServesOurOutbound, BehindItsPlugins) {
  // Declared outside the loop so that the certificate files exist for as long as a server may read
  // them.
  ts::ScratchDir certs_dir{"ss-plugin-certs"};
  auto certs = ts::make_test_certificates(certs_dir.path());
  ASSERT_TRUE(certs) << certs.error();
  // plugin and plugin_opts go to ss-server, entry into our proxy's YAML. The two sides have to
  // agree on mode, host and path, or the connection fails.
  struct Case {
    const char* what;
    std::string plugin;  // the server side ss-server starts
    std::string plugin_opts;
    std::string entry;
  };
  const std::vector<Case> cases{
      {"obfs http", "obfs-server", "obfs=http", "plugin: obfs, plugin-opts: {mode: http, host: cdn.example}"},
      {"obfs tls", "obfs-server", "obfs=tls", "plugin: obfs, plugin-opts: {mode: tls, host: cdn.example}"},
      {"v2ray websocket", "ss-v2ray-plugin", "server;path=/ws;host=localhost",
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: localhost, path: /ws}"},
      {"v2ray websocket over tls", "ss-v2ray-plugin",
       fmt::format("server;tls;path=/ws;host=localhost;cert={};key={}", certs->cert.string(), certs->key.string()),
       "plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: localhost, path: /ws, "
       "skip-cert-verify: true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SsServer ss_server;
    const auto why = ss_server.start(
        {.cipher = "chacha20-ietf-poly1305", .plugin = c.plugin, .plugin_opts = c.plugin_opts});
    // GTEST_SKIP returns from the whole test, so the cases after a plugin that does not start are
    // not run either.
    if (!why.empty()) GTEST_SKIP() << why;
    auto handler = convert(entry_for(ss_server, "chacha20-ietf-poly1305", c.entry));
    ASSERT_TRUE(handler);
    asio::io_context io;
    const std::uint16_t tcp = ts::start_tcp_echo(io);
    std::string outcome;
    // An exception becomes the outcome text, so the failure is reported with the server's log and
    // the next plugin still gets its turn.
    try {
      // The whole payload in the first write: more than a plugin's greeting
      // carries.
      outcome = ts::run(io, tcp_echo(*handler, to_loopback(tcp), big_payload()));
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, "ok") << ss_server.log();
  }
}

// ------------------------------------------------------ ss-local, our inbound

// Our inbound on a free loopback port, run on a thread of its own with the
// relaying dispatcher.
struct Inbound {
  // The constructor starts the listeners and returns when the TCP port accepts or after about 5 s
  // (500 tries, 10 ms apart). It does not report a timeout, and it does not wait for the UDP
  // socket.
  explicit Inbound(const std::string& cipher, const std::string& password, bool udp = true)
      : port(ts::free_loopback_port_both()) {
    ShadowsocksInboundOptions options;
    options.cipher = cipher;
    options.password = password;
    options.addr = SocketAddr{kLoopback, port};
    options.udp = udp;
    // The credential list is empty, so clients are known by the password alone. The sender is kept
    // as a member; if it were gone, the UDP side would see a list that can no longer change.
    auto channel = inbound::make_latest_value_channel(std::vector<session::Credential>{});
    users = std::move(channel.first);
    handler = std::make_shared<ShadowsocksInbound>(std::move(options), dispatcher, std::move(channel.second));
    asio::co_spawn(engine.io(), handler->listen_tcp(), asio::detached);
    if (udp) asio::co_spawn(engine.io(), handler->listen_udp(), asio::detached);
    for (int i = 0; i < 500 && !ts::port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Declared first, so it exists before the constructor spawns coroutines on it and is destroyed
  // after the handler and the dispatcher.
  IoThread engine;
  std::uint16_t port;
  std::shared_ptr<RelayDispatcher> dispatcher = std::make_shared<RelayDispatcher>();
  inbound::UsersSender users;
  std::shared_ptr<ShadowsocksInbound> handler;
};

// The caller must have checked that curl is installed, since the lookup is dereferenced directly.
// A failure returns text starting with "curl failed: ", which cannot equal the page. The time
// limit keeps a refused connection from hanging the test.
std::string curl_through(std::uint16_t socks_port, const std::string& url, const std::filesystem::path& dir) {
  const auto ran = ts::run_program({*ts::find_program("curl"), "-sS", "--max-time", "15", "--socks5-hostname",
                                    fmt::format("127.0.0.1:{}", socks_port), url},
                                   dir);
  return ran.exit_code == 0 ? ran.out : "curl failed: " + ran.err;
}

TEST(SsLocalUsesOurInbound, TcpThroughItsSocksPortAndAWrongPasswordIsRefused) {
  if (!ts::find_program("curl")) GTEST_SKIP() << "curl is not installed";
  ts::ScratchDir dir("ss-inbound");
  ts::Nginx nginx(dir.path());
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  nginx.serve("hello.txt", "hello through shadowsocks\n");
  for (const char* cipher : {"aes-256-gcm", "chacha20-ietf-poly1305", "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    Inbound inbound(cipher, kPassword, false);
    // Has to exist before the wrong client connects, or the handshake message would be missed.
    log::CaptureSink logs;
    // The wrong password goes first, so the last stream in the dispatcher's list is the one from
    // the right client.
    SsLocal wrong;
    if (auto why = wrong.start(inbound.port, cipher, "not-the-password", false); !why.empty()) GTEST_SKIP() << why;
    EXPECT_NE(curl_through(wrong.socks_port(), nginx.http("hello.txt"), dir.path()), "hello through shadowsocks\n");
    // The page not arriving could have other causes; the log line ties the failure to our
    // inbound's handshake.
    EXPECT_TRUE(logs.contains("Failed to perform Shadowsocks handshake")) << cipher;
    SsLocal local;
    if (auto why = local.start(inbound.port, cipher, kPassword, false); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(curl_through(local.socks_port(), nginx.http("hello.txt"), dir.path()), "hello through shadowsocks\n")
        << local.log();
    const auto streams = inbound.dispatcher->streams();
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams.back().inbound_type, session::Type::Shadowsocks);
    // The destination is the web server curl asked for, which shows that the address survived the
    // way through ss-local and our inbound.
    EXPECT_EQ(streams.back().destination, SocksAddr(kLoopback, nginx.http_port()));
    // With no credential list there is no user to name.
    EXPECT_FALSE(streams.back().inbound_user);
  }
}

// Neither cipher is a 2022 one, so the answers go back without a control entry.
TEST(SsLocalUsesOurInbound, UdpRelayCarriesADnsQuestion) {
  ts::DnsmasqPeer dns({ss_test::kDnsmasqRecord}, ss_test::dns_question());
  if (dns.port() == 0) GTEST_SKIP() << "dnsmasq is not available: " << dns.why();
  for (const char* cipher : {"aes-128-gcm", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    Inbound inbound(cipher, kPassword, true);
    SsLocal local;
    if (auto why = local.start(inbound.port, cipher, kPassword, true); !why.empty()) GTEST_SKIP() << why;
    // The relay may still be binding its socket: a few tries.
    std::optional<Bytes> answer;
    // Stops at the first answer. The inbound's constructor waits for TCP only, so an early
    // question may be lost.
    for (int i = 0; i < 5 && !answer; ++i) {
      answer = ss_test::socks5_udp_exchange(local.socks_port(), dns.port(), ss_test::dns_question(), 2000);
    }
    EXPECT_TRUE(ss_test::answers_dns_question(answer)) << local.log();
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks
