#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/hysteria2/hysteria2_fake_quic_test_support.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::hysteria2 {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using session::IoErrorKind;
using fake_quic::FakeDialer;
using fake_quic::FakeQuic;

constexpr std::string_view kBase =
    "type: hysteria2\nname: h\nserver: hy.example\nport: 8443\npassword: s3cret-pass\nskip-cert-verify: false\n";

OutboundHysteria2 record_of(std::string_view extra) {
  auto record = read_outbound_hysteria2(engine::test_support::yaml(fmt::format("{}{}", kBase, extra)));
  if (!record) throw std::runtime_error(schema::format_read_error(record.error()));
  return *record;
}

std::expected<std::shared_ptr<HystClient>, EngineError> convert(std::string_view extra) {
  return convert_hysteria2_outbound(record_of(extra),
                                    [](const stream::ResolverPtr&) -> asio::awaitable<IoResult<DialedConnection>> {
                                      co_return std::unexpected(IoError::other("no dial in this test"));
                                    });
}

// An ECHConfigList whose one configuration has the P-256 KEM (0x0010).
constexpr std::string_view kP256EchList =
    "AEH+DQA9AQAQACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA==";

TEST(Hysteria2Convert, Refusals) {
  struct Case {
    std::string extra;
    std::string_view says;
  };
  const Case cases[] = {
      {"obfs: gecko\n", "hysteria2 found obfs enable, but obfs password is none"},
      {"obfs: salamander\n", "hysteria2 found obfs enable, but obfs password is none"},
      {"obfs: gecko\nobfs-password: o\nobfs-min-packet-size: 0\nobfs-max-packet-size: 5000\n",
       "gecko min packet size must be greater than 0"},
      {"obfs: gecko\nobfs-password: o\nobfs-max-packet-size: 2049\n",
       "gecko max packet size 2049 exceeds the 2048-byte limit both reference implementations enforce"},
      {"obfs: gecko\nobfs-password: o\nobfs-min-packet-size: 600\nobfs-max-packet-size: 500\n",
       "gecko min packet size 600 exceeds max 500"},
      {"ports: 20000-x\n", "hysteria2 parse ports error: "},
      {"ports: 20000-x\n", ", ports: 20000-x"},
      {"hop-interval: 1m\n", "hysteria2 bad hop-interval: 1m"},
      {"hop-interval-max: 1m\n", "hysteria2 bad hop-interval: 1m"},
      {"hop-interval: 0\nports: 20000-20002\n", "hysteria2 bad hop-interval: 0 (it must be above zero)"},
      {"hop-interval: 0ms\n", "hysteria2 bad hop-interval: 0ms (it must be above zero)"},
      {"hop-interval: 30s\nhop-interval-max: 10s\n", "hysteria2 hop-interval-max 10s is below hop-interval 30s"},
      {"ech-opts: {enable: true, config: '!!'}\n", "ech config: invalid base64 in ech-opts.config"},
      // One configuration, with a P-256 KEM no hello can seal for.
      {"ech-opts: {enable: true, config: '" + std::string(kP256EchList) + "'}\n",
       "the hysteria2 ECH configuration was rejected by the TLS layer: ech config: none of the 1 ECH "
       "configuration(s) is usable"},
      {"client-fingerprint: chrome\nech-opts: {enable: true, config: '" + std::string(kP256EchList) + "'}\n",
       "the hysteria2 ECH configuration was rejected by the browser-hello TLS layer: ech config: none of the 1"},
  };
  for (const auto& c : cases) {
    auto got = convert(c.extra);
    ASSERT_FALSE(got.has_value()) << c.extra;
    EXPECT_THAT(got.error().text(), HasSubstr(c.says)) << c.extra;
    EXPECT_EQ(got.error().text().find("s3cret-pass"), std::string::npos);
  }
}

TEST(Hysteria2Convert, Options) {
  auto gecko = convert("obfs: gecko\nobfs-password: o\nobfs-max-packet-size: 2048\n");
  ASSERT_TRUE(gecko.has_value()) << gecko.error().text();
  const auto* g = std::get_if<GeckoObfs>(&(*gecko)->options().obfs);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->min_packet, 512u);
  EXPECT_EQ(g->max_packet, 2048u);
  auto defaults = convert("obfs: gecko\nobfs-password: o\n");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(std::get<GeckoObfs>((*defaults)->options().obfs).max_packet, 1200u);

  auto hop = convert("hop-interval: 500ms\nports: 20000-20002\n");
  ASSERT_TRUE(hop.has_value()) << hop.error().text();
  EXPECT_EQ((*hop)->options().hop_interval, std::chrono::milliseconds(500));
  ASSERT_TRUE((*hop)->options().ports.has_value());
  EXPECT_EQ((*hop)->options().ports->fallback, 8443);
  auto max_only = convert("hop-interval-max: 60\n");
  ASSERT_TRUE(max_only.has_value());
  EXPECT_EQ((*max_only)->options().hop_interval_max, std::chrono::seconds(60));

  auto half = convert("up: 10\nalpn: []\n");
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE((*half)->options().bandwidth.has_value());
  EXPECT_EQ((*half)->options().alpn, std::vector<std::string>{"h3"});
  auto both = convert("up: 10\ndown: 20\nsni: '  '\n");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)->options().bandwidth, std::make_pair(std::uint64_t{10}, std::uint64_t{20}));
  EXPECT_EQ((*both)->options().server_name, "hy.example");

  // The connection's settings.
  const auto& config = (*both)->quic_config();
  EXPECT_EQ(config.transport.max_idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.transport.keep_alive, std::chrono::seconds(10));
  EXPECT_EQ(config.transport.initial_rtt, std::chrono::milliseconds(100));
  EXPECT_EQ(config.transport.initial_mtu, 1250u);
  EXPECT_EQ(config.transport.max_streams_uni, 103u);
  EXPECT_EQ(config.transport.stream_window, 6'291'456u);
  EXPECT_EQ(config.transport.connection_window, 15'728'640u);
  EXPECT_TRUE(config.transport.mtu_discovery);
  EXPECT_EQ(config.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(config.server_name, "hy.example");

  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto no_pmtud = convert("disable-mtu-discovery: true\nca: ca.pem\n");
  ASSERT_TRUE(no_pmtud.has_value());
  EXPECT_FALSE((*no_pmtud)->quic_config().transport.mtu_discovery);
  EXPECT_TRUE(logs.contains("disable mtu discovery"));
  EXPECT_TRUE(logs.contains("hysteria2 does not support ca yet"));
}

TEST(Hysteria2Convert, ClientFingerprint) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto chrome = convert("client-fingerprint: chrome\n");
  ASSERT_TRUE(chrome.has_value());
  EXPECT_EQ((*chrome)->options().hello, QuicHello::Browser);
  EXPECT_TRUE(log::testing::first_starting(logs, "hysteria2 outbound `h`: client-fingerprint `chrome` auto-upgraded"));

  auto unknown = convert("client-fingerprint: netscape\n");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)->options().hello, QuicHello::Standard);
  EXPECT_TRUE(log::testing::first_starting(logs, "unknown client-fingerprint `netscape` for hysteria2 outbound `h`"));

  auto rec = record_of("client-fingerprint: firefox\n");
  rec.server = "192.0.2.1";
  auto by_ip = convert_hysteria2_outbound(rec);
  ASSERT_TRUE(by_ip.has_value());
  EXPECT_EQ((*by_ip)->options().hello, QuicHello::Standard);
  EXPECT_TRUE(log::testing::first_starting(logs,
                                           "hysteria2 outbound `h`: client-fingerprint firefox dropped — the TLS "
                                           "server name `192.0.2.1` is an IP address"));
}

TEST(Hysteria2Convert, HandlerFaceHidesSecrets) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto rec = record_of("obfs: salamander\nobfs-password: obfs-secret\nalpn: [h3, h3-29]\n");
  rec.skip_cert_verify = true;
  auto client = convert_hysteria2_outbound(rec);
  ASSERT_TRUE(client.has_value());
  const auto& h = **client;
  EXPECT_EQ(h.debug_text(), "HystClient");
  EXPECT_EQ(h.handler_name(), "h");
  EXPECT_EQ(h.outbound_type(), stream::OutboundType::Hysteria2);
  EXPECT_EQ(h.server_host(), "hy.example");
  const auto json = engine::test_support::run(h.proxy_json());
  EXPECT_EQ(
      json.dump(),
      R"({"server":"hy.example","port":8443,"sni":"hy.example","skip-cert-verify":true,"obfs":"salamander","alpn":["h3","h3-29"]})");
  EXPECT_TRUE(engine::test_support::run(h.support_udp()));
  EXPECT_EQ(engine::test_support::run(h.support_connector()), stream::ConnectorSupport::None);

  rec = record_of("");
  rec.server = "192.0.2.1";
  auto by_ip = convert_hysteria2_outbound(rec);
  ASSERT_TRUE(by_ip.has_value());
  EXPECT_FALSE((*by_ip)->server_host().has_value());
  EXPECT_EQ(engine::test_support::run((*by_ip)->proxy_json()).dump(),
            R"({"server":"192.0.2.1","port":8443,"sni":"192.0.2.1"})");
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("s3cret-pass"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("obfs-secret"), std::string::npos) << e.message;
  }
}

// ---------------------------------------------------------------- handler over a played QUIC

session::Session tcp_session(std::string host, std::uint16_t port) {
  session::Session s;
  s.destination = *session::SocksAddr::domain(std::move(host), port);
  return s;
}

Bytes response(std::uint8_t status, std::string_view message, std::string_view after = "") {
  Bytes out{status};
  quic::browser::tparams::write_quic_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  quic::browser::tparams::write_quic_varint(out, 3);
  out.insert(out.end(), {'x', 'y', 'z'});
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// The request at the head of a server stream: its address.
asio::awaitable<std::string> read_request(stream::ProxyStream& server) {
  Bytes buf(4096);
  auto n = co_await server.read_some(buf);
  if (!n) co_return "";
  std::span<const std::uint8_t> rest(buf.data(), *n);
  auto id = quic::browser::tparams::read_quic_varint(rest);
  auto len = quic::browser::tparams::read_quic_varint(rest);
  if (!id || *id != kTcpRequestId || !len || *len > rest.size()) co_return "";
  co_return std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*len));
}

asio::awaitable<void> answer(std::shared_ptr<FakeQuic> quic, Bytes reply) {
  for (int i = 0; i < 100 && quic->server_streams.empty(); ++i) co_await asio::post(asio::use_awaitable);
  if (quic->server_streams.empty()) co_return;
  auto server = std::move(quic->server_streams.front());
  quic->server_streams.pop_front();
  co_await read_request(*server);
  const std::span<const std::uint8_t> view(reply);
  co_await server->write(view);
  // Keep the stream open until the client has read.
  Bytes sink(64);
  co_await server->read_some(sink);
}

class HystHandler : public ::testing::Test {
 protected:
  asio::io_context io;
  FakeDialer dialer{io.get_executor(), true, std::nullopt, 0, {}};
  std::shared_ptr<HystClient> client;

  void SetUp() override {
    auto made = convert_hysteria2_outbound(record_of("udp-mtu: 1200\n"), dialer.dial());
    ASSERT_TRUE(made.has_value());
    client = *made;
  }
  // Runs `task` with everything it started until it ends (the
  // connections' background tasks stay parked for the next run).
  template <typename T>
  T run(asio::awaitable<T> task) {
    return fake_quic::run_until_done(io, std::move(task));
  }
  void run(asio::awaitable<void> task) { run(as_bool(std::move(task))); }
  static asio::awaitable<bool> as_bool(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }
  void spawn(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::detached); }
};

TEST_F(HystHandler, StreamReadsWhatFollowsTheResponseFirst) {
  auto task = [&]() -> asio::awaitable<std::string> {
    const session::Session target = tcp_session("example.com", 80);
    auto pending = client->connect_stream(target, nullptr);
    // The first connection exists once the dial ran; answer on it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 100 && dialer.made.empty(); ++i) co_await asio::post(asio::use_awaitable);
          co_await answer(dialer.made.at(0), response(0, "ok", "HELLO"));
        },
        asio::detached);
    auto stream = co_await std::move(pending);
    if (!stream) co_return "error: " + stream.error().message();
    Bytes buf(64);
    auto n = co_await (*stream)->read_some(buf);
    if (!n) co_return "read error";
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  };
  EXPECT_EQ(run(task()), "HELLO");
  EXPECT_EQ(dialer.dials, 1);
}

TEST_F(HystHandler, TwoStreamsAtOnceShareOneDial) {
  auto task = [&]() -> asio::awaitable<int> {
    int ok = 0;
    auto one = [&]() -> asio::awaitable<void> {
      const session::Session target = tcp_session("a.test", 1);
      auto s = co_await client->connect_stream(target, nullptr);
      if (s) ++ok;
    };
    asio::co_spawn(io, one(), asio::detached);
    asio::co_spawn(io, one(), asio::detached);
    for (int i = 0; i < 100 && dialer.made.empty(); ++i) co_await asio::post(asio::use_awaitable);
    if (dialer.made.empty()) co_return -1;
    asio::co_spawn(io, answer(dialer.made[0], response(0, "")), asio::detached);
    asio::co_spawn(io, answer(dialer.made[0], response(0, "")), asio::detached);
    for (int i = 0; i < 1000 && ok < 2; ++i) co_await asio::post(asio::use_awaitable);
    co_return ok;
  };
  EXPECT_EQ(run(task()), 2);
  EXPECT_EQ(dialer.dials, 1);
}

TEST_F(HystHandler, StreamTexts) {
  struct Case {
    Bytes reply;  // empty: the server ends the stream at once
    std::string_view says;
    bool keeps_connection;
  };
  const Bytes long_message{0, 0x48, 0x01};
  const Case cases[] = {
      {response(1, "no"), "hysteria2 server refused the request: status 1, msg no", true},
      {long_message, "hysteria2: message length 2049 over the 2048 cap", true},
      {{}, "hysteria2 server closed the stream without a response", false},
  };
  for (const auto& c : cases) {
    auto task = [&]() -> asio::awaitable<std::string> {
      const session::Session target = tcp_session("a.test", 1);
      auto pending = client->connect_stream(target, nullptr);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 100 && dialer.made.empty(); ++i) co_await asio::post(asio::use_awaitable);
            auto quic = dialer.made.back();
            for (int i = 0; i < 100 && quic->server_streams.empty(); ++i) co_await asio::post(asio::use_awaitable);
            auto server = std::move(quic->server_streams.front());
            quic->server_streams.pop_front();
            co_await read_request(*server);
            if (c.reply.empty()) co_return;  // dropping the far end is the stream's end
            const std::span<const std::uint8_t> view(c.reply);
            co_await server->write(view);
            Bytes sink(64);
            co_await server->read_some(sink);
          },
          asio::detached);
      auto stream = co_await std::move(pending);
      co_return stream ? std::string("connected") : stream.error().message();
    };
    const int dials_before = dialer.dials;
    EXPECT_EQ(run(task()), c.says);
    // A refusal or an oversized length keeps the connection; a stream that
    // ended without a response (unexpected end) drops it.
    const auto held = client->slot().current();
    EXPECT_EQ(held != nullptr, c.keeps_connection) << c.says;
    EXPECT_GE(dialer.dials, dials_before);
  }
}

TEST_F(HystHandler, DeadConnectionIsDroppedOnlyWhenStillCurrent) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto first = [&]() -> asio::awaitable<std::string> {
    auto use = co_await client->slot().get_connection(nullptr);
    if (!use) co_return std::string("no connection");
    dialer.made.back()->open_error = IoError(IoErrorKind::TimedOut, "stream open timed out");
    auto old = use->get();
    // Another stream meets the dead connection first and replaces it.
    co_await client->slot().drop_dead(old.get());
    auto replacement = co_await client->slot().get_connection(nullptr);
    if (!replacement) co_return std::string("no replacement");
    // A second dead error on the old one leaves the new one in the slot.
    const session::Session target = tcp_session("a.test", 1);
    auto s = co_await client->connect_stream(target, nullptr);
    (void)s;
    co_return client->slot().current() == replacement->get() ? "kept" : "lost";
  };
  // The handler's own connect sees the second connection, which is healthy:
  // answer its stream.
  auto answer_second = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200 && dialer.made.size() < 2; ++i) co_await asio::post(asio::use_awaitable);
    if (dialer.made.size() >= 2) co_await answer(dialer.made[1], response(0, ""));
  };
  spawn(answer_second());
  EXPECT_EQ(run(first()), "kept");
  EXPECT_EQ(dialer.dials, 2);
  EXPECT_EQ(log::testing::events_with(
                logs,
                "hysteria2 dropping the dead connection so the next dial reconnects instead of waiting for the "
                "idle timeout")
                .size(),
            1u);

  // A stream open that times out empties the slot.
  auto timed_out = [&]() -> asio::awaitable<std::string> {
    dialer.made.back()->open_error = IoError(IoErrorKind::TimedOut, "stream open timed out");
    const session::Session target = tcp_session("a.test", 1);
    auto s = co_await client->connect_stream(target, nullptr);
    co_return s ? std::string("connected") : s.error().message();
  };
  EXPECT_EQ(run(timed_out()), "stream open timed out");
  EXPECT_EQ(client->slot().current(), nullptr);
}

TEST_F(HystHandler, NetworkChangeRetiresTheOldConnectionWhenItsLastStreamEnds) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto task = [&]() -> asio::awaitable<bool> {
    auto first = co_await client->slot().get_connection(nullptr);
    CO_REQUIRE(first.has_value());
    stream::report_network_change(stream::network_epoch() + 1000);
    auto second = co_await client->slot().get_connection(nullptr);
    CO_REQUIRE(second.has_value());
    CO_REQUIRE(first->get() != second->get());
    CO_REQUIRE(first->get()->retired());
    // Still in use: still open.
    CO_REQUIRE(dialer.made[0]->closes == 0);
    *first = ConnectionUse();
    CO_REQUIRE(dialer.made[0]->closes == 1);
    CO_REQUIRE(dialer.made[1]->closes == 0);
    co_return true;
  };
  EXPECT_TRUE(run(task()));
  EXPECT_TRUE(logs.contains("hysteria2 closing a retired connection: nothing uses it"));
  EXPECT_TRUE(logs.contains(
      "hysteria2 h: the network changed since its connection was dialled; new streams go to a new connection"));
}

TEST_F(HystHandler, AHandlerThatGoesRetiresItsConnection) {
  auto task = [&]() -> asio::awaitable<bool> {
    auto use = co_await client->slot().get_connection(nullptr);
    CO_REQUIRE(use.has_value());
    client.reset();
    // A stream on it keeps it open; its end closes it.
    CO_REQUIRE(dialer.made[0]->closes == 0);
    *use = ConnectionUse();
    CO_REQUIRE(dialer.made[0]->closes == 1);
    co_return true;
  };
  EXPECT_TRUE(run(task()));
}

TEST_F(HystHandler, IdleAndClosedConnections) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  // Nothing to close: nothing logged.
  run(client->notify_idle());
  EXPECT_FALSE(log::testing::first_starting(logs, "hysteria2 h: idle"));

  auto task = [&]() -> asio::awaitable<bool> {
    { auto use = co_await client->slot().get_connection(nullptr); }
    co_await client->notify_idle();
    CO_REQUIRE(dialer.made[0]->closes == 1);
    CO_REQUIRE(client->slot().current() == nullptr);
    { auto use = co_await client->slot().get_connection(nullptr); }
    // A connection the peer ended is replaced at the next use.
    dialer.made[1]->end_by_peer("closed by peer: bye");
    auto use = co_await client->slot().get_connection(nullptr);
    CO_REQUIRE(use.has_value());
    co_return dialer.dials == 3;
  };
  EXPECT_TRUE(run(task()));
  EXPECT_TRUE(logs.contains("hysteria2 h: idle, its connection is closed"));
  EXPECT_TRUE(logs.contains("old connection closed: closed by peer: bye"));

  dialer.failure = IoError::other("auth failed: response status code 200");
  run(client->notify_idle());
  auto failed = run(client->slot().get_connection(nullptr));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "connect to hy.example:8443 failed: auth failed: response status code 200");
}

// Real seconds pass here: the logger ticks once a second.
TEST_F(HystHandler, StatisticsLoggerReportsRisesAndStopsWithTheConnection) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto wait_for = [&](std::string_view line) -> asio::awaitable<bool> {
    asio::steady_timer timer(io);
    for (int i = 0; i < 300 && !logs.contains(line); ++i) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return logs.contains(line);
  };
  auto task = [&]() -> asio::awaitable<bool> {
    auto use = co_await client->slot().get_connection(nullptr);
    CO_REQUIRE(use.has_value());
    auto quic = dialer.made.at(0);
    quic->stats_now = {.smoothed_rtt = std::chrono::microseconds(25'400),
                       .cwnd = 64 * 1024,
                       .packets_sent = 100,
                       .packets_lost = 3,
                       .datagram_bytes_received = 4096,
                       .datagrams_received = 4,
                       .datagram_bytes_sent = 2048,
                       .path_mtu = 1200,
                       .congestion_events = 2,
                       .black_holes = 1};
    CO_REQUIRE(
        co_await wait_for("hy2-diag rtt=25ms cwnd=64KB lost+3 sent+100 udp_rx=4KB/s (4dg/s) udp_tx=2KB/s "
                          "mtu=1200 cong_evts=2 black_holes=1"));
    // Counters that went down give 0, never a wrapped difference.
    quic->stats_now.packets_sent = 10;
    quic->stats_now.datagrams_received = 1;
    logs.clear();
    CO_REQUIRE(
        co_await wait_for("hy2-diag rtt=25ms cwnd=64KB lost+0 sent+0 udp_rx=0KB/s (0dg/s) udp_tx=0KB/s "
                          "mtu=1200 cong_evts=2 black_holes=1"));
    for (const auto& e : logs.events()) CO_REQUIRE(e.message.find("sent+18") == std::string::npos);
    co_await client->notify_idle();
    CO_REQUIRE(co_await wait_for("hy2-diag connection closed, stats logger exiting"));
    co_return true;
  };
  EXPECT_TRUE(run(task()));
}

TEST_F(HystHandler, UdpFragmentsBothWays) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto task = [&]() -> asio::awaitable<bool> {
    session::Session s;
    s.network = session::Network::Udp;
    auto datagram = co_await client->connect_datagram(s, nullptr);
    CO_REQUIRE(datagram.has_value());
    auto quic = dialer.made.at(0);
    const SocksAddr dst = *SocksAddr::domain("abcdefghijklmn.com", 5);
    Bytes big(3000, 0x5a);
    stream::UdpPacket large{big, {}, dst, std::nullopt};
    stream::UdpPacket none{{}, {}, dst, std::nullopt};
    auto sent_large = co_await (*datagram)->send_to(std::move(large));
    auto sent_none = co_await (*datagram)->send_to(std::move(none));
    CO_REQUIRE(sent_large.has_value() && sent_none.has_value());
    for (int i = 0; i < 100 && quic->sent_datagrams.size() < 4; ++i) co_await asio::post(asio::use_awaitable);
    CO_REQUIRE(quic->sent_datagrams.size() == 4u);
    // The empty packet: one message, count 1, no data, the next packet id.
    auto empty = decode_udp_message(quic->sent_datagrams[3]);
    CO_REQUIRE(empty.has_value() && empty->fragment_count == 1 && empty->data.empty() && empty->packet_id == 1);

    // The server's reply comes back in two fragments, out of order.
    Bytes reply(1500, 0x33);
    std::vector<Bytes> fragments;
    auto cut = fragment_udp_packet(0, 7, *SocksAddr::domain("abcdefghijklmn.com", 5), reply, 1000,
                                   [&](std::span<const std::uint8_t> d) -> IoResult<void> {
                                     fragments.emplace_back(d.begin(), d.end());
                                     return {};
                                   });
    CO_REQUIRE(cut.has_value() && *cut == 2);
    quic->feed_datagram(fragments[1]);
    quic->feed_datagram(fragments[0]);
    auto got = co_await (*datagram)->recv_from();
    CO_REQUIRE(got.has_value());
    CO_REQUIRE(got->data == reply);
    CO_REQUIRE(got->src_addr == dst);

    // A packet for an unknown session is dropped.
    Bytes stray;
    FragmentPlan plan{.header = 0, .payload = 100, .count = 1};
    encode_udp_fragment(stray, 99, 0, "a:1", plan, 0, {});
    quic->feed_datagram(stray);
    // 33 packets before the reader looks: the 33rd is dropped.
    for (int i = 0; i < 33; ++i) {
      Bytes one;
      encode_udp_fragment(one, 0, static_cast<std::uint16_t>(i), "a:1", plan, 0, {});
      quic->feed_datagram(one);
    }
    for (int i = 0; i < 200; ++i) co_await asio::post(asio::use_awaitable);
    co_return true;
  };
  EXPECT_TRUE(run(task()));
  EXPECT_TRUE(logs.contains("hysteria2 udp session not found: 99"));
  EXPECT_TRUE(logs.contains("hysteria2: session 0 queue full, dropping datagram"));
  EXPECT_TRUE(logs.contains("hysteria2 sent 3 fragments for session_id=0"));
}

TEST_F(HystHandler, UdpSessionEndsWithItsSendError) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  auto task = [&]() -> asio::awaitable<std::string> {
    session::Session s;
    auto datagram = co_await client->connect_datagram(s, nullptr);
    if (!datagram) co_return std::string("no session");
    auto quic = dialer.made.at(0);
    // The configured udp-mtu (1200) is more than the connection takes now.
    const SocksAddr dst = *SocksAddr::domain("a.test", 5);
    quic->max_datagram = 200;
    stream::UdpPacket first{Bytes(500, 1), {}, dst, std::nullopt};
    co_await (*datagram)->send_to(std::move(first));
    for (int i = 0; i < 100; ++i) co_await asio::post(asio::use_awaitable);
    stream::UdpPacket second{Bytes{1}, {}, dst, std::nullopt};
    auto later = co_await (*datagram)->send_to(std::move(second));
    co_return later ? std::string("sent") : later.error().message();
  };
  EXPECT_EQ(run(task()), "hysteria2 udp session is closed");
  EXPECT_TRUE(log::testing::first_starting(logs, "err in outgoing_udp of HysteriaDatagramOutbound, msg: "));
  EXPECT_TRUE(logs.contains("[udp] [dissociate] closing UDP session [0]"));
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2
