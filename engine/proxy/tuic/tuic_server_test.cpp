// The TUIC outbound against the TUIC test server on loopback: real QUIC,
// the token checked by the server's own exporter, TCP and UDP relayed to
// echo peers in each relay mode, the connection's lifecycle (one
// connection for concurrent streams, heartbeats only while a relay is
// open, the idle end, the network change), Dissociate, Encrypted Client
// Hello on either hello, and the texts the client gives for what it
// refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <string_view>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"
#include "engine/proxy/tuic/tuic_test_server_test_support.hpp"
#include "engine/quic/ech_hello_table_test_support.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::tuic {
namespace {

namespace asio = boost::asio;
using test_server::ServerSettings;
using test_server::TuicTestServer;
using test_server::WireAddress;
using Bytes = std::vector<std::uint8_t>;

const engine::test_support::TestCertificates* certificates() {
  static engine::test_support::ScratchDir dir{"tuic-certs"};
  static const auto made = engine::test_support::make_test_certificates(dir.path());
  return made ? &*made : nullptr;
}

// "localhost" is 127.0.0.1; every other name has no address.
class LoopbackResolver final : public dns::ResolverTestBase {
 public:
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool) override {
    ++lookups;
    if (host == "localhost") co_return asio::ip::make_address("127.0.0.1");
    co_return std::nullopt;
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool enhanced) override {
    return resolve(std::move(host), enhanced);
  }
  int lookups = 0;
};

// Some text the logs carry, or not.
bool logged(const log::CaptureSink& logs, std::string_view part) {
  for (const auto& e : logs.events()) {
    if (e.message.find(part) != std::string::npos) return true;
  }
  return false;
}

int count_logged(const log::CaptureSink& logs, std::string_view part) {
  int n = 0;
  for (const auto& e : logs.events()) {
    if (e.message.find(part) != std::string::npos) ++n;
  }
  return n;
}

class TuicAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certificates() == nullptr) GTEST_SKIP() << "openssl is not installed: no test certificates";
    log::set_max_level(log::Level::Trace);
  }

  // A server with `settings` and a client with `extra` keys for it.
  bool start(ServerSettings settings = {}, const std::string& extra = "", const std::string& server = "localhost") {
    server_ = std::make_unique<TuicTestServer>(*certificates(), settings);
    if (!server_->ok()) {
      ADD_FAILURE() << "test server: " << server_->why();
      return false;
    }
    return make_client(
        fmt::format("{{name: t, type: tuic, server: {}, port: {}, uuid: {}, password: {}, "
                    "sni: localhost, skip-cert-verify: true{}}}",
                    server, server_->port(), test_server::kTestUuidText, settings.password, extra));
  }

  bool make_client(const std::string& text) {
    auto record = read_outbound_tuic(engine::test_support::yaml(text));
    if (!record) {
      ADD_FAILURE() << schema::format_read_error(record.error());
      return false;
    }
    auto client = convert_tuic_outbound(*record);
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return false;
    }
    client_ = *client;
    return true;
  }

  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      io_.stop();
    });
    io_.run_for(limit);
    io_.restart();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("task did not finish");
    return std::move(*result);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(io_, d);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Polls `done` every 20 ms for up to 20 s.
  template <typename F>
  asio::awaitable<bool> eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) co_await pause(std::chrono::milliseconds(20));
    co_return done();
  }
  // Runs the test's context for `d`.
  void idle(std::chrono::milliseconds d) {
    io_.run_for(d);
    io_.restart();
  }
  template <typename F>
  bool wait_for(F done) {
    return run(eventually(std::move(done)));
  }

  session::Session tcp_session() const {
    session::Session s;
    s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), tcp_echo_);
    return s;
  }

  asio::awaitable<std::string> round_trip(stream::ProxyStream& stream, const std::string& text) {
    const Bytes out(text.begin(), text.end());
    if (auto w = co_await stream.write(out); !w) co_return w.error().message();
    if (auto f = co_await stream.flush(); !f) co_return f.error().message();
    std::string back;
    Bytes buf(4096);
    while (back.size() < text.size()) {
      auto n = co_await stream.read_some(buf);
      if (!n) co_return n.error().message();
      if (*n == 0) break;
      back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return back;
  }

  // One TCP round trip through the outbound to the echo peer: what came
  // back, or the error.
  asio::awaitable<std::string> tcp_echo(std::string text) {
    auto stream = co_await client_->connect_stream(tcp_session(), resolver_);
    if (!stream) co_return stream.error().message();
    co_return co_await round_trip(**stream, text);
  }

  // One UDP packet of `size` bytes to the echo peer and its echo back.
  asio::awaitable<std::string> udp_echo(std::size_t size) {
    session::Session s;
    s.network = session::Network::Udp;
    auto datagram = co_await client_->connect_datagram(s, resolver_);
    if (!datagram) co_return datagram.error().message();
    co_return co_await udp_round_trip(**datagram, size);
  }

  asio::awaitable<std::string> udp_round_trip(stream::ProxyDatagram& datagram, std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const session::SocksAddr to(asio::ip::make_address("127.0.0.1"), udp_echo_);
    stream::UdpPacket packet{data, {}, to, std::nullopt};
    if (auto sent = co_await datagram.send_to(std::move(packet)); !sent) co_return sent.error().message();
    auto got = co_await datagram.recv_from();
    if (!got) co_return std::string("session ended");
    if (got->data == data && got->src_addr == to) co_return std::string("echoed");
    co_return fmt::format("wrong echo: {} bytes", got->data.size());
  }

  asio::io_context io_;
  std::uint16_t tcp_echo_ = engine::test_support::start_tcp_echo(io_);
  std::uint16_t udp_echo_ = engine::test_support::start_udp_echo(io_);
  std::shared_ptr<LoopbackResolver> lookups_ = std::make_shared<LoopbackResolver>();
  // Of the type the handler takes: a converted temporary in a co_await
  // expression is released twice by GCC 12.
  stream::ResolverPtr resolver_ = lookups_;
  std::unique_ptr<TuicTestServer> server_;
  std::shared_ptr<Tuic> client_;
};

// The ECH table of the QUIC outbounds, on either hello.
TEST_F(TuicAgainstServer, EncryptedClientHelloOnEitherHello) {
  quic::testing::expect_ech_on_either_hello({
      .start =
          [&](quic::QuicTlsFactory tls, const std::string& extra) {
            ServerSettings settings;
            settings.tls = std::move(tls);
            return start(settings, extra);
          },
      .tcp_echo = [&](std::string text) { return run(tcp_echo(std::move(text))); },
      .udp_echo = [&] { return run(udp_echo(300)); },
      .authentications = [&] { return server_->record().authentications; },
      .stop =
          [&] {
            client_.reset();
            server_.reset();
          },
  });
}

TEST_F(TuicAgainstServer, TcpAndUdpInEachRelayMode) {
  struct Case {
    std::string mode;  // the outbound's
  };
  const Case cases[] = {{"native"}, {"quic"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log::CaptureSink logs;
    ServerSettings settings;
    settings.reply_datagram = 700;  // 1800-byte replies come in three fragments
    ASSERT_TRUE(start(settings, ", udp-relay-mode: " + c.mode));
    EXPECT_EQ(run(tcp_echo("ping over tuic")), "ping over tuic");
    // Larger than a datagram: the client cuts it, the server's reply too.
    EXPECT_EQ(run(udp_echo(1800)), "echoed");
    EXPECT_EQ(run(udp_echo(0)), "echoed");
    const auto seen = server_->record();
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.authentications, 1);
    EXPECT_EQ(seen.connects, std::vector<std::string>{fmt::format("127.0.0.1:{}", tcp_echo_)});
    // In native relay the first session's packet went in two datagrams; a
    // stream of quic relay takes it whole. The second session's in one.
    const std::string to = fmt::format("127.0.0.1:{}", udp_echo_);
    std::vector<std::string> want;
    if (c.mode == "native") {
      want = {fmt::format("native assoc=0 packet=0 fragment=1/2 to={}", to),
              "native assoc=0 packet=0 fragment=2/2 to=none",
              fmt::format("native assoc=1 packet=0 fragment=1/1 to={}", to)};
    } else {
      want = {fmt::format("quic assoc=0 packet=0 fragment=1/1 to={}", to),
              fmt::format("quic assoc=1 packet=0 fragment=1/1 to={}", to)};
    }
    EXPECT_EQ(seen.packets, want);
    // Association ids in the logs: 0x0000, then 0x0001.
    const std::string way = c.mode == "native" ? "[to-native] to " : "[to-quic] ";
    EXPECT_TRUE(logged(logs, "[udp] [0x0000] " + way + to));
    EXPECT_TRUE(logged(logs, "[udp] [0x0001] " + way + to));
    EXPECT_TRUE(logged(logs, fmt::format("[udp] [0x0000] [from-{}] [0x0000] fragment 3/3", c.mode)));
    EXPECT_TRUE(logged(logs, "[auth] success"));
    EXPECT_TRUE(wait_for([&] { return server_->record().dissociates.size() == 2; }));
    client_.reset();
    server_.reset();
  }
}

TEST_F(TuicAgainstServer, AWrongPasswordOrUuidIsRefusedByTheServer) {
  struct Case {
    std::string name;
    std::string uuid;
    std::string password;
  };
  const Case cases[] = {
      {"password", test_server::kTestUuidText, "not-the-password"},
      {"uuid", "00000000-0000-4000-8000-000000000001", "tuic-test-password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<TuicTestServer>(*certificates(), ServerSettings{});
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(
        make_client(fmt::format("{{name: t, type: tuic, server: localhost, port: {}, uuid: {}, password: {}, "
                                "sni: localhost, skip-cert-verify: true}}",
                                server_->port(), c.uuid, c.password)));
    // The client does not wait for a verdict: its stream fails once the
    // server has closed the connection.
    EXPECT_NE(run(tcp_echo("x")), "x");
    const auto seen = server_->record();
    EXPECT_EQ(seen.authentications, 0);
    EXPECT_EQ(seen.refused_authentications, 1);
    client_.reset();
    server_.reset();
  }
}

TEST_F(TuicAgainstServer, TwoStreamsAtOnceShareOneConnectionAndOneAuthentication) {
  ASSERT_TRUE(start());
  auto task = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (tcp_echo("first") && tcp_echo("second"));
    co_return a + "+" + b;
  };
  EXPECT_EQ(run(task()), "first+second");
  const auto seen = server_->record();
  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.authentications, 1);
  EXPECT_EQ(lookups_->lookups, 1);
}

TEST_F(TuicAgainstServer, HeartbeatsOnlyWhileARelayIsOpen) {
  ASSERT_TRUE(start({}, ", heartbeat-interval: 100, request-timeout: 30000"));
  // Connected, nothing open: no heartbeat.
  EXPECT_EQ(run(tcp_echo("warm")), "warm");
  idle(std::chrono::milliseconds(600));
  const int quiet = server_->record().heartbeats;
  EXPECT_LE(quiet, 1);  // at most one tick that saw the first stream still open
  auto open = run(client_->connect_stream(tcp_session(), resolver_));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(run(round_trip(**open, "held")), "held");
  EXPECT_TRUE(wait_for([&] { return server_->record().heartbeats >= quiet + 3; }));
  open->reset();
  idle(std::chrono::milliseconds(500));
  const int after = server_->record().heartbeats;
  idle(std::chrono::milliseconds(800));
  EXPECT_EQ(server_->record().heartbeats, after);
  EXPECT_EQ(server_->record().connections, 1);
}

TEST_F(TuicAgainstServer, AnIdleConnectionEndsAfterFourSecondsAndTheNextStreamDialsAnew) {
  log::CaptureSink logs;
  ASSERT_TRUE(start());
  EXPECT_EQ(run(tcp_echo("before")), "before");
  // Nothing open, no heartbeat: the QUIC idle timeout (the request timeout,
  // 4 s) ends it.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return !server_->record().close_reasons.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // At most the first tick's, which may have seen the stream still open.
  EXPECT_LE(server_->record().heartbeats, 1);
  idle(std::chrono::milliseconds(300));
  EXPECT_EQ(run(tcp_echo("after")), "after");
  const auto seen = server_->record();
  EXPECT_EQ(seen.connections, 2);
  EXPECT_EQ(seen.authentications, 2);
  EXPECT_FALSE(logged(logs, "the network changed since its connection was dialled"));
}

TEST_F(TuicAgainstServer, ANetworkChangeRebindsAndDialsAnewWhileTheOldStreamWorks) {
  log::CaptureSink logs;
  ASSERT_TRUE(start());
  auto task = [&]() -> asio::awaitable<std::string> {
    auto old_stream = co_await client_->connect_stream(tcp_session(), resolver_);
    if (!old_stream) co_return old_stream.error().message();
    const std::string first = co_await round_trip(**old_stream, "old");
    stream::report_network_change(stream::network_epoch() + 7);
    const std::string fresh = co_await tcp_echo("fresh");
    const std::string again = co_await round_trip(**old_stream, "still");
    co_return first + "+" + fresh + "+" + again;
  };
  EXPECT_EQ(run(task()), "old+fresh+still");
  EXPECT_EQ(server_->record().connections, 2);
  EXPECT_TRUE(logged(logs,
                     "tuic t: the network changed since its connection was dialled; new streams go to a new "
                     "connection"));
  EXPECT_TRUE(logged(logs, "rebinding endpoint UDP socket"));
  EXPECT_TRUE(logged(logs, "rebound endpoint UDP socket to "));
}

TEST_F(TuicAgainstServer, DroppingASessionSendsExactlyOneDissociate) {
  log::CaptureSink logs;
  ASSERT_TRUE(start());
  auto task = [&]() -> asio::awaitable<std::string> {
    session::Session s;
    s.network = session::Network::Udp;
    auto first = co_await client_->connect_datagram(s, resolver_);
    auto second = co_await client_->connect_datagram(s, resolver_);
    if (!first || !second) co_return std::string("no session");
    std::string got = co_await udp_round_trip(**first, 100);
    got += "+" + co_await udp_round_trip(**second, 100);
    first->reset();
    co_await eventually([&] { return !server_->record().dissociates.empty(); });
    co_await pause(std::chrono::milliseconds(300));
    got += "+" + co_await udp_round_trip(**second, 50);
    co_return got;
  };
  EXPECT_EQ(run(task()), "echoed+echoed+echoed");
  EXPECT_EQ(server_->record().dissociates, std::vector<std::uint16_t>{0});
  EXPECT_EQ(count_logged(logs, "[udp] [dissociate] [0x0000]"), 1);
  EXPECT_TRUE(logged(logs, "[udp] [dissociate] closing UDP session [0x0000]"));
}

TEST_F(TuicAgainstServer, AHostWithNoAddressIsNamed) {
  log::CaptureSink logs;
  ASSERT_TRUE(start({}, "", "no-such-host.test"));
  EXPECT_EQ(run(tcp_echo("x")), "Resolve failed: unknown hostname");
  EXPECT_EQ(server_->record().connections, 0);
}

// What the server sends, in which relay mode, and the warning the client
// logs for it.
TEST_F(TuicAgainstServer, RefusesWhatTheServerMustNotSend) {
  const WireAddress from{WireAddress::Kind::Ip, {}, asio::ip::make_address("127.0.0.1"), 53};
  const Bytes packet = test_server::encode_packet({0, 5, 1, 0, from, Bytes{1, 2, 3}});
  enum class Way : std::uint8_t { Datagram, Uni, Bidi };
  struct Case {
    std::string name;
    std::string mode;
    Way way;
    Bytes bytes;
    std::string says;
  };
  const Case cases[] = {
      {"heartbeat datagram", "native", Way::Datagram, test_server::encode_heartbeat(),
       "[relay] incoming datagram error: Datagram shouldn't receive any data expect UDP packet"},
      {"dissociate datagram", "native", Way::Datagram, test_server::encode_dissociate(0),
       "[relay] incoming datagram error: Datagram shouldn't receive any data expect UDP packet"},
      {"packet on a stream in native relay", "native", Way::Uni, packet,
       "[relay] incoming unidirectional stream error: wrong packet source"},
      {"packet as a datagram in quic relay", "quic", Way::Datagram, packet,
       "[relay] incoming datagram error: wrong packet source"},
      {"server-opened connect", "native", Way::Bidi,
       test_server::encode_connect(WireAddress::of_domain("example.test", 80)),
       "[relay] incoming bidirectional stream error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    ASSERT_TRUE(start({}, ", udp-relay-mode: " + c.mode));
    // A session held open, so the packet has somewhere it could have gone.
    session::Session s;
    s.network = session::Network::Udp;
    auto session = run(client_->connect_datagram(s, resolver_));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(run(udp_round_trip(**session, 10)), "echoed");
    switch (c.way) {
      case Way::Datagram:
        EXPECT_TRUE(server_->send_datagram(c.bytes));
        break;
      case Way::Uni:
        EXPECT_TRUE(server_->open_uni(c.bytes));
        break;
      case Way::Bidi:
        EXPECT_TRUE(server_->open_bidi(c.bytes));
        break;
    }
    EXPECT_TRUE(wait_for([&] { return logged(logs, c.says); }));
    if (c.way == Way::Bidi) {
      bool names = false;
      for (const auto& e : logs.events()) {
        if (e.message.starts_with(c.says) && e.message.find("connect") != std::string::npos) names = true;
      }
      EXPECT_TRUE(names);
    }
    // The connection goes on.
    EXPECT_EQ(run(udp_round_trip(**session, 20)), "echoed");
    EXPECT_EQ(server_->record().connections, 1);
    session->reset();
    client_.reset();
    server_.reset();
  }
}

// A second connection to a server that gave a ticket: resumed, and with
// "reduce-rtt" or "fast-open" its first stream (the Connect and the
// payload) goes in 0-RTT while the Authenticate waits for the handshake.
// Refused tickets give a full handshake whose early streams are sent again.
TEST_F(TuicAgainstServer, TheNextConnectionResumesAndSendsItsFirstStreamInZeroRtt) {
  struct Case {
    std::string name;
    std::string keys;
    bool refuse_tickets;
    bool resumed;
    bool early;
  };
  const Case cases[] = {
      {"reduce-rtt", ", reduce-rtt: true", false, true, true},
      {"fast-open", ", fast-open: true", false, true, true},
      {"without 0-RTT", "", false, true, false},
      {"tickets refused", ", reduce-rtt: true", true, false, false},
      {"browser hello, reduce-rtt", ", reduce-rtt: true, client-fingerprint: chrome", false, true, true},
      {"browser hello, tickets refused", ", reduce-rtt: true, client-fingerprint: chrome", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    ServerSettings settings;
    settings.tickets = true;
    ASSERT_TRUE(start(settings, c.keys));
    EXPECT_EQ(run(tcp_echo("first connection")), "first connection");
    EXPECT_FALSE(logged(logs, "[auth] waiting for connection to be fully established"));
    // The server ends it, so the next stream dials again.
    server_->close_connections();
    ASSERT_TRUE(wait_for([&] {
      auto current = client_->slot().current();
      return current && current->quic().close_reason().has_value();
    }));
    if (c.refuse_tickets) {
      ASSERT_TRUE(server_->rotate_ticket_key());
    }
    EXPECT_EQ(run(tcp_echo("second connection")), "second connection");
    EXPECT_EQ(run(udp_echo(300)), "echoed");
    const auto seen = server_->record();
    ASSERT_EQ(seen.handshakes.size(), 2u);
    EXPECT_FALSE(seen.handshakes[0].resumed);
    EXPECT_EQ(seen.handshakes[0].early_bytes, 0u);
    EXPECT_EQ(seen.handshakes[1].resumed, c.resumed);
    EXPECT_EQ(seen.handshakes[1].early_data_accepted, c.early);
    // At least the Connect command and its payload.
    if (c.early) {
      EXPECT_GE(seen.handshakes[1].early_bytes, std::string("second connection").size() + 9);
    } else {
      EXPECT_EQ(seen.handshakes[1].early_bytes, 0u);
    }
    EXPECT_EQ(seen.authentications, 2);
    EXPECT_EQ(seen.connects.size(), 2u);
    // A refused 0-RTT stream went again after the handshake.
    const bool zero_rtt = !c.keys.empty();
    EXPECT_EQ(logged(logs, "0-RTT was refused; early streams sent again in 1-RTT: 1"), zero_rtt && !c.early);
    // The wait is logged before the Authenticate goes, on the second
    // connection only, when it was handed out in 0-RTT.
    std::vector<std::string> auth;
    for (const auto& e : logs.events()) {
      if (e.message.starts_with("[auth] waiting") || e.message.starts_with("[auth] sending")) auth.push_back(e.message);
    }
    std::vector<std::string> want = {"[auth] sending authentication"};
    if (zero_rtt) want.push_back("[auth] waiting for connection to be fully established");
    want.push_back("[auth] sending authentication");
    EXPECT_EQ(auth, want);
    client_.reset();
    server_.reset();
  }
}

// "disable-sni" leaves the server name out of either hello; the
// certificate is still checked for it.
TEST_F(TuicAgainstServer, DisableSniSendsNoServerName) {
  struct Case {
    std::string name;
    std::string keys;
    std::optional<std::string> seen;
  };
  const Case cases[] = {
      {"standard hello", "", "localhost"},
      {"standard hello, disable-sni", ", disable-sni: true", std::nullopt},
      {"browser hello", ", client-fingerprint: chrome", "localhost"},
      {"browser hello, disable-sni", ", disable-sni: true, client-fingerprint: chrome", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start({}, c.keys));
    EXPECT_EQ(run(tcp_echo("named or not")), "named or not");
    const auto seen = server_->record();
    ASSERT_EQ(seen.handshakes.size(), 1u);
    EXPECT_EQ(seen.handshakes[0].server_name, c.seen);
    client_.reset();
    server_.reset();
  }
}

TEST_F(TuicAgainstServer, BrowserHellos) {
  struct Case {
    std::string fingerprint;
    std::string says;
  };
  const Case cases[] = {
      {"chrome", "tuic outbound `t`: client-fingerprint `chrome` auto-upgraded to "},
      {"firefox", "tuic outbound `t`: client-fingerprint `firefox` has no QUIC hello; using "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    log::CaptureSink logs;
    ASSERT_TRUE(start({}, ", client-fingerprint: " + c.fingerprint));
    EXPECT_EQ(client_->options().hello, QuicHello::Browser);
    EXPECT_EQ(run(tcp_echo("through a browser's hello")), "through a browser's hello");
    EXPECT_EQ(run(udp_echo(300)), "echoed");
    EXPECT_EQ(server_->record().authentications, 1);
    bool found = false;
    for (const auto& e : logs.events()) {
      if (e.message.starts_with(c.says)) {
        found = true;
        EXPECT_EQ(e.level, c.fingerprint == "firefox" ? log::Level::Warn : log::Level::Info);
      }
    }
    EXPECT_TRUE(found);
    client_.reset();
    server_.reset();
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic
