#include "engine/proxy/tuic/tuic_outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/quic/fake_quic_connection_test_support.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::tuic {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using quic::fake_quic::FakeQuic;
using quic::fake_quic::run_until_done;

constexpr std::string_view kUuidText = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";
constexpr std::string_view kBase =
    "type: tuic\nname: t\nserver: tuic.example\nport: 443\nuuid: 2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365\n"
    "password: s3cret-pass\n";

OutboundTuic record_of(std::string_view extra) {
  auto record = read_outbound_tuic(engine::test_support::yaml(fmt::format("{}{}", kBase, extra)));
  if (!record) throw std::runtime_error(schema::format_read_error(record.error()));
  return *record;
}

// A dialer that plays connections in memory and records what it was asked.
struct FakeDialer final : TuicDialer {
  explicit FakeDialer(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  int builds = 0;
  std::optional<IoError> build_failure;
  std::optional<IoError> failure;
  bool hang = false;
  std::vector<bool> rebinds;
  std::vector<std::shared_ptr<FakeQuic>> made;

  asio::awaitable<IoResult<void>> build_endpoint(const session::Session&, const stream::ResolverPtr&) override {
    ++builds;
    // A yield, so concurrent first callers meet at the build.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (build_failure) co_return std::unexpected(*build_failure);
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<quic::QuicConnectionPtr>> dial(const stream::ResolverPtr&, bool rebind) override {
    rebinds.push_back(rebind);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (hang) {
      asio::steady_timer forever(executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    if (failure) co_return std::unexpected(*failure);
    auto quic = std::make_shared<FakeQuic>(executor);
    made.push_back(quic);
    co_return quic;
  }
};

std::shared_ptr<Tuic> make_handler(std::shared_ptr<FakeDialer> dialer, std::string_view extra = "") {
  auto handler = convert_tuic_outbound(record_of(extra), TuicSeams{dialer, [] { return stream::InterfacePtr(); }});
  if (!handler) throw std::runtime_error(handler.error().text());
  return *handler;
}

session::Session session_to(std::string host, std::uint16_t port) {
  session::Session s;
  s.destination = *session::socks_addr_from_host_port(host, port);
  s.source = session::SocketAddr{asio::ip::make_address("10.0.0.2"), 5555};
  return s;
}

// Everything the far end of a stream gets until it ends.
asio::awaitable<codec::Bytes> read_all(stream::ProxyStream& s) {
  codec::Bytes all;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Lets the background tasks run a little (a few turns of the loop).
asio::awaitable<void> settle(int turns = 20) {
  for (int i = 0; i < turns; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---------------------------------------------------------------- converter

TEST(TuicConvert, Defaults) {
  auto handler = convert_tuic_outbound(record_of(""));
  ASSERT_TRUE(handler.has_value()) << handler.error().text();
  const TuicOptions& o = (*handler)->options();
  EXPECT_EQ(o.heartbeat_interval, std::chrono::seconds(3));
  EXPECT_EQ(o.request_timeout, std::chrono::seconds(4));
  EXPECT_EQ(o.idle_timeout, std::chrono::seconds(4));
  EXPECT_EQ(o.udp_relay_mode, UdpRelayMode::Native);
  EXPECT_EQ(o.congestion, quic::CongestionControl::Bbr);
  EXPECT_EQ(o.max_open_streams, 32u);
  EXPECT_EQ(o.gc_interval, std::chrono::seconds(3));
  EXPECT_EQ(o.gc_lifetime, std::chrono::seconds(15));
  EXPECT_EQ(o.send_window, 16u * 1024 * 1024);
  EXPECT_EQ(o.receive_window, 8u * 1024 * 1024);
  EXPECT_EQ(o.max_udp_relay_packet_size, 1500u);
  EXPECT_EQ(o.alpn, std::vector<std::string>{"h3"});
  EXPECT_FALSE(o.zero_rtt);
  EXPECT_EQ(o.hello, QuicHello::Standard);
  EXPECT_EQ(o.server_name(), "tuic.example");
  EXPECT_EQ((*handler)->debug_text(), "Tuic { name: \"t\" }");
  EXPECT_EQ((*handler)->outbound_type(), stream::OutboundType::Tuic);
  EXPECT_EQ((*handler)->server_host(), "tuic.example");

  const quic::QuicSettings settings = tuic_quic_settings(o);
  EXPECT_EQ(settings.max_idle_timeout, std::chrono::seconds(4));
  EXPECT_EQ(settings.max_streams_bidi, 32u);
  EXPECT_EQ(settings.max_streams_uni, 32u);
  EXPECT_EQ(settings.stream_window, 8u * 1024 * 1024);
  EXPECT_EQ(settings.congestion, quic::CongestionControl::Bbr);
}

TEST(TuicConvert, Values) {
  struct Case {
    std::string_view extra;
    std::function<bool(const TuicOptions&)> holds;
    std::string_view what;
  };
  const Case cases[] = {
      {"udp-relay-mode: Native\n", [](auto& o) { return o.udp_relay_mode == UdpRelayMode::Native; }, "Native"},
      {"udp-relay-mode: NATIVE\n", [](auto& o) { return o.udp_relay_mode == UdpRelayMode::Native; }, "NATIVE"},
      {"udp-relay-mode: quic\n", [](auto& o) { return o.udp_relay_mode == UdpRelayMode::Quic; }, "quic"},
      {"udp-relay-mode: QUIC\n", [](auto& o) { return o.udp_relay_mode == UdpRelayMode::Quic; }, "QUIC"},
      {"udp-relay-mode: other\n", [](auto& o) { return o.udp_relay_mode == UdpRelayMode::Quic; }, "other"},
      {"congestion-controller: CUBIC\n", [](auto& o) { return o.congestion == quic::CongestionControl::Cubic; },
       "cubic"},
      {"congestion-controller: NEWRENO\n", [](auto& o) { return o.congestion == quic::CongestionControl::Reno; },
       "NEWRENO"},
      {"congestion-controller: new_reno\n", [](auto& o) { return o.congestion == quic::CongestionControl::Reno; },
       "new_reno"},
      {"congestion-controller: BBR\n", [](auto& o) { return o.congestion == quic::CongestionControl::Bbr; }, "BBR"},
      {"congestion-controller: reno\n", [](auto& o) { return o.congestion == quic::CongestionControl::Bbr; }, "reno"},
      {"fast-open: true\nreduce-rtt: false\n", [](auto& o) { return o.zero_rtt; }, "fast-open"},
      {"reduce-rtt: true\n", [](auto& o) { return o.zero_rtt; }, "reduce-rtt"},
      {"max-open-stream: 4611686018427387904\n", [](auto& o) { return o.max_open_streams == kMaxVarint; }, "2^62"},
      {"receive-window: 18446744073709551615\n", [](auto& o) { return o.receive_window == kMaxVarint; }, "window"},
      {"alpn: []\n", [](auto& o) { return o.alpn.empty(); }, "empty alpn"},
      {"alpn: [h3, h3-29]\n",
       [](auto& o) {
         return o.alpn == std::vector<std::string>{"h3", "h3-29"};
       },
       "alpn"},
      {"heartbeat-interval: 0\n", [](auto& o) { return o.heartbeat_interval == std::chrono::seconds(3); }, "hb 0"},
      {"gc-interval: 0\n", [](auto& o) { return o.gc_interval == std::chrono::seconds(3); }, "gc 0"},
      {"heartbeat-interval: 1500\n", [](auto& o) { return o.heartbeat_interval == std::chrono::milliseconds(1500); },
       "hb"},
      {"request-timeout: 8000\n",
       [](auto& o) {
         return o.request_timeout == std::chrono::seconds(8) && o.idle_timeout == std::chrono::seconds(8);
       },
       "timeout"},
      {"sni: other.example\n", [](auto& o) { return o.server_name() == "other.example"; }, "sni"},
  };
  for (const auto& c : cases) {
    auto handler = convert_tuic_outbound(record_of(c.extra));
    ASSERT_TRUE(handler.has_value()) << c.what;
    EXPECT_TRUE(c.holds((*handler)->options())) << c.what;
  }
}

TEST(TuicConvert, Warnings) {
  struct Case {
    std::string_view extra;
    std::string_view logged;
    log::Level level;
  };
  const Case cases[] = {
      {"congestion-controller: reno\n", "Unknown congestion controller reno. Use default controller", log::Level::Warn},
      {"heartbeat-interval: 0\n", "tuic outbound `t`: heartbeat-interval 0 cannot drive a periodic timer",
       log::Level::Warn},
      {"gc-interval: 0\n", "tuic outbound `t`: gc-interval 0 cannot drive a periodic timer", log::Level::Warn},
      {"client-fingerprint: netscape\n", "unknown client-fingerprint `netscape` for tuic outbound `t`, ",
       log::Level::Warn},
      {"client-fingerprint: chrome\n", "tuic outbound `t`: client-fingerprint `chrome` auto-upgraded to ",
       log::Level::Info},
      {"client-fingerprint: firefox\n", "tuic outbound `t`: client-fingerprint `firefox` has no QUIC hello; using ",
       log::Level::Warn},
      {"client-fingerprint: chrome\nsni: '[2001:db8::1]'\n",
       "tuic outbound `t`: client-fingerprint chrome dropped — the TLS server name `[2001:db8::1]` is an IP address",
       log::Level::Warn},
  };
  log::set_max_level(log::Level::Trace);
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto handler = convert_tuic_outbound(record_of(c.extra));
    ASSERT_TRUE(handler.has_value()) << c.extra;
    auto event = log::testing::first_starting(logs, c.logged);
    ASSERT_TRUE(event.has_value()) << c.extra;
    EXPECT_EQ(event->level, c.level) << c.extra;
  }
}

TEST(TuicConvert, HelloChoice) {
  EXPECT_EQ((*convert_tuic_outbound(record_of("client-fingerprint: chrome\n")))->options().hello, QuicHello::Browser);
  EXPECT_EQ((*convert_tuic_outbound(record_of("client-fingerprint: netscape\n")))->options().hello,
            QuicHello::Standard);
  // The server name is "server" when "sni" is absent.
  auto ip = record_of("client-fingerprint: chrome\n");
  ip.common.server = "192.0.2.7";
  EXPECT_EQ((*convert_tuic_outbound(ip))->options().hello, QuicHello::Standard);
}

TEST(TuicConvert, EchFailureAndEndpointBuild) {
  auto bad = convert_tuic_outbound(record_of("ech-opts: {enable: true, config: '!!'}\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), HasSubstr("ech config: "));
  // ECH on: the standard hello moves to our own TLS client, which carries
  // it, so the endpoint build (the QUIC configuration) goes through.
  auto on = convert_tuic_outbound(record_of("ech-opts: {enable: true}\n"));
  ASSERT_TRUE(on.has_value()) << on.error().text();
  auto config = tuic_quic_config((*on)->options());
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_TRUE(config->tls);
  // A list no hello can offer from (its one configuration has the P-256
  // KEM) fails the endpoint build, whichever hello.
  for (const char* hello : {"", "client-fingerprint: chrome\n"}) {
    auto unusable = convert_tuic_outbound(
        record_of(std::string(hello) +
                  "ech-opts: {enable: true, config: "
                  "'AEH+DQA9AQAQACAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA=='}\n"));
    ASSERT_TRUE(unusable.has_value()) << unusable.error().text();
    auto refused = tuic_quic_config((*unusable)->options());
    ASSERT_FALSE(refused.has_value()) << hello;
    EXPECT_THAT(refused.error().text(), HasSubstr("ech config: none of the 1 ECH configuration(s) is usable"));
  }
  auto plain = tuic_quic_config((*convert_tuic_outbound(record_of(""))).get()->options());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->send_server_name);
  EXPECT_EQ(plain->server_name, "tuic.example");
  auto no_sni = tuic_quic_config((*convert_tuic_outbound(record_of("disable-sni: true\n"))).get()->options());
  ASSERT_TRUE(no_sni.has_value());
  EXPECT_FALSE(no_sni->send_server_name);
  EXPECT_EQ(no_sni->server_name, "tuic.example");  // still the name the certificate check uses
}

TEST(TuicConvert, DescriptionNeverHoldsSecrets) {
  struct Case {
    std::string_view extra;
    std::string_view json;
  };
  const Case cases[] = {
      {"", R"({"server":"tuic.example","port":443,"uuid":true,"password":true,"udp-relay-mode":"native"})"},
      {"udp-relay-mode: quic\nskip-cert-verify: true\nsni: s.example\ndisable-sni: true\n",
       R"({"server":"tuic.example","port":443,"uuid":true,"password":true,"udp-relay-mode":"quic",)"
       R"("skip-cert-verify":true,"sni":"s.example","disable-sni":true})"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto handler = convert_tuic_outbound(record_of(c.extra));
    ASSERT_TRUE(handler.has_value());
    auto json = run_until_done(io, (*handler)->proxy_json());
    EXPECT_EQ(json.dump(), c.json) << c.extra;
    EXPECT_EQ(json.dump().find(kUuidText), std::string::npos);
    EXPECT_EQ(json.dump().find("s3cret-pass"), std::string::npos);
  }
  auto empty = record_of("");
  empty.password.clear();
  auto json = run_until_done(io, (*convert_tuic_outbound(empty))->proxy_json());
  EXPECT_FALSE(json.contains("password"));
}

// ---------------------------------------------------------------- slot

class TuicHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_max_level(log::Level::Trace); }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_until_done(io_, std::move(task));
  }
  asio::io_context io_;
  std::shared_ptr<FakeDialer> dialer_ = std::make_shared<FakeDialer>(io_.get_executor());
};

TEST_F(TuicHandlerTest, ConcurrentFirstStreamsShareOneEndpointAndConnection) {
  auto handler = make_handler(dialer_);
  auto both = run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    int ok = 0;
    auto one = [&]() -> asio::awaitable<void> {
      auto s = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
      if (s) ++ok;
    };
    auto first = asio::co_spawn(ex, one(), asio::use_awaitable);
    co_await one();
    co_await std::move(first);
    co_await settle();
    co_return ok;
  }());
  EXPECT_EQ(both, 2);
  EXPECT_EQ(dialer_->builds, 1);
  ASSERT_EQ(dialer_->made.size(), 1u);
  EXPECT_EQ(dialer_->rebinds, std::vector<bool>{false});
  // One authentication: one unidirectional stream besides nothing else.
  EXPECT_EQ(dialer_->made[0]->exports.size(), 1u);
}

TEST_F(TuicHandlerTest, NetworkChangeDialsANewConnectionAndTheOldStreamGoesOn) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  run([&]() -> asio::awaitable<int> {
    auto old_stream = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
    EXPECT_TRUE(old_stream.has_value());
    stream::report_network_change(stream::network_epoch() + 1000);
    auto fresh = co_await handler->connect_stream(session_to("b.example", 80), nullptr);
    EXPECT_TRUE(fresh.has_value());
    // The first connection is not closed: its stream still writes.
    const std::array<std::uint8_t, 3> data{1, 2, 3};
    auto written = co_await (*old_stream)->write(data);
    EXPECT_TRUE(written.has_value());
    co_return 0;
  }());
  EXPECT_EQ(dialer_->rebinds, (std::vector<bool>{false, true}));
  ASSERT_EQ(dialer_->made.size(), 2u);
  EXPECT_EQ(dialer_->made[0]->closes, 0);
  EXPECT_TRUE(logs.contains(
      "tuic t: the network changed since its connection was dialled; new streams go to a new connection"));
}

TEST_F(TuicHandlerTest, ClosedConnectionIsReplacedWithRebindingAndNoNetworkMessage) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  run([&]() -> asio::awaitable<int> {
    auto first = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
    EXPECT_TRUE(first.has_value());
    dialer_->made[0]->end_by_peer("closed by peer: bye");
    auto second = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
    EXPECT_TRUE(second.has_value());
    co_return 0;
  }());
  EXPECT_EQ(dialer_->rebinds, (std::vector<bool>{false, true}));
  EXPECT_FALSE(log::testing::first_starting(logs, "tuic t: the network changed"));
}

TEST_F(TuicHandlerTest, FailuresAndTheRequestTimeout) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_, "request-timeout: 300\n");
  dialer_->build_failure = IoError::other("no socket");
  auto built = run(handler->connect_stream(session_to("a.example", 80), nullptr));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "no socket");
  // The failed build is tried again.
  dialer_->build_failure.reset();
  dialer_->hang = true;
  auto timed = run(handler->connect_stream(session_to("a.example", 80), nullptr));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind(), session::IoErrorKind::TimedOut);
  EXPECT_EQ(dialer_->builds, 2);
  EXPECT_EQ(log::testing::events_with(logs, timed.error().message()).size(), 1u);
  dialer_->hang = false;
  dialer_->failure = IoError::other("Resolve failed: unknown hostname");
  auto failed = run(handler->connect_datagram(session_to("a.example", 53), nullptr));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Resolve failed: unknown hostname");
  EXPECT_EQ(handler->slot().current(), nullptr);
}

// ---------------------------------------------------------------- tasks

TEST_F(TuicHandlerTest, AuthenticatesWithTheExporterTokenAndLogsTheOutboundOnly) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  auto command = run([&]() -> asio::awaitable<codec::Bytes> {
    auto s = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
    EXPECT_TRUE(s.has_value());
    co_await settle();
    auto& quic = *dialer_->made.at(0);
    EXPECT_EQ(quic.server_uni_streams.size(), 1u);
    co_return co_await read_all(*quic.server_uni_streams.at(0));
  }());
  auto& quic = *dialer_->made.at(0);
  const auto uuid = *encoding::parse_uuid(kUuidText);
  ASSERT_EQ(quic.exports.size(), 1u);
  EXPECT_EQ(quic.exports[0].first, std::string(uuid.bytes.begin(), uuid.bytes.end()));
  EXPECT_EQ(quic.exports[0].second, codec::Bytes({'s', '3', 'c', 'r', 'e', 't', '-', 'p', 'a', 's', 's'}));
  std::array<std::uint8_t, 32> token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(command, codec::encode_authenticate(uuid, token));
  EXPECT_TRUE(logs.contains("[auth] success: outbound `t`"));
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(kUuidText), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("s3cret-pass"), std::string::npos) << e.message;
  }
}

TEST_F(TuicHandlerTest, RefusalsOfWhatTheServerOpens) {
  struct Case {
    std::string_view mode;
    std::function<void(FakeQuic&)> send;
    std::string_view logged;
  };
  const codec::Address to = codec::Address(session::SocketAddr{asio::ip::make_address("192.0.2.1"), 53});
  const codec::Bytes packet = *codec::encode_packet(0, 0, 1, 0, to, codec::Bytes{1, 2});
  const Case cases[] = {
      {"native", [](FakeQuic& q) { q.feed_datagram(codec::encode_heartbeat()); },
       "[relay] incoming datagram error: Datagram shouldn't receive any data expect UDP packet"},
      {"quic", [&](FakeQuic& q) { q.feed_datagram(packet); }, "[relay] incoming datagram error: wrong packet source"},
      {"native",
       [&](FakeQuic& q) {
         auto s = q.peer_open(false);
         asio::co_spawn(
             q.get_executor(),
             [s = std::move(s), packet]() mutable -> asio::awaitable<void> {
               co_await s->write(packet);
               co_await s->shutdown();
               co_await settle(50);
             },
             asio::detached);
       },
       "[relay] incoming unidirectional stream error: wrong packet source"},
      {"native",
       [&](FakeQuic& q) {
         auto s = q.peer_open(true);
         const codec::Bytes connect = codec::encode_connect(to);
         asio::co_spawn(
             q.get_executor(),
             [s = std::move(s), connect]() mutable -> asio::awaitable<void> {
               co_await s->write(connect);
               co_await settle(50);
             },
             asio::detached);
       },
       "[relay] incoming bidirectional stream error: the server opened a bidirectional stream with a connect command"},
  };
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto dialer = std::make_shared<FakeDialer>(io_.get_executor());
    auto handler = make_handler(dialer, fmt::format("udp-relay-mode: {}\n", c.mode));
    run([&]() -> asio::awaitable<int> {
      auto s = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
      EXPECT_TRUE(s.has_value());
      c.send(*dialer->made.at(0));
      co_await settle(100);
      co_return 0;
    }());
    EXPECT_TRUE(log::testing::first_starting(logs, c.logged)) << c.logged;
  }
}

TEST_F(TuicHandlerTest, HeartbeatOnlyWhileARelayIsOpen) {
  auto handler = make_handler(dialer_, "heartbeat-interval: 20\n");
  run([&]() -> asio::awaitable<int> {
    {
      auto s = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
      EXPECT_TRUE(s.has_value());
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await wait.async_wait(asio::use_awaitable);
    }
    auto& sent = dialer_->made.at(0)->sent_datagrams;
    EXPECT_GE(sent.size(), 1u);
    for (const auto& d : sent) EXPECT_EQ(d, codec::encode_heartbeat());
    const std::size_t while_open = sent.size();
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
    // The stream is gone: nothing more goes out.
    EXPECT_EQ(sent.size(), while_open);
    co_return 0;
  }());
}

// ---------------------------------------------------------------- TCP

TEST_F(TuicHandlerTest, ConnectSendsTheDestinationUnresolved) {
  auto handler = make_handler(dialer_);
  auto got = run([&]() -> asio::awaitable<codec::Bytes> {
    auto s = co_await handler->connect_stream(session_to("name.example", 8443), nullptr);
    EXPECT_TRUE(s.has_value());
    const std::array<std::uint8_t, 2> data{'h', 'i'};
    co_await (*s)->write(data);
    co_await (*s)->shutdown();
    co_return co_await read_all(*dialer_->made.at(0)->server_streams.at(0));
  }());
  codec::Bytes want = codec::encode_connect(*codec::Address::domain("name.example", 8443));
  want.push_back('h');
  want.push_back('i');
  EXPECT_EQ(got, want);
}

TEST_F(TuicHandlerTest, StreamOpenFailureIsLoggedAndReturned) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  auto got = run([&]() -> asio::awaitable<IoResult<stream::ProxyStreamPtr>> {
    auto s = co_await handler->connect_stream(session_to("a.example", 80), nullptr);
    dialer_->made.at(0)->open_error = IoError::other("no streams left");
    co_return co_await handler->connect_stream(session_to("b.example", 80), nullptr);
  }());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no streams left");
  EXPECT_TRUE(logs.contains("[tcp] failed initializing relay to b.example:80: no streams left"));
}

// ---------------------------------------------------------------- UDP

stream::UdpPacket packet_to(std::string host, std::uint16_t port, std::size_t size) {
  stream::UdpPacket p;
  p.data.assign(size, 0x5a);
  p.dst_addr = *session::socks_addr_from_host_port(host, port);
  return p;
}

TEST_F(TuicHandlerTest, AssociationIdsCountAndSkipRegisteredOnes) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  run([&]() -> asio::awaitable<int> {
    auto first = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
    auto second = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
    EXPECT_TRUE(first && second);
    auto& connection = *handler->slot().current();
    EXPECT_TRUE(connection.has_session(0));
    EXPECT_TRUE(connection.has_session(1));
    {
      auto packet = packet_to("192.0.2.1", 53, 10);
      co_await (*second)->send_to(std::move(packet));
    }
    co_await settle();
    co_return 0;
  }());
  EXPECT_TRUE(logs.contains("[udp] [0x0001] [to-native] to 192.0.2.1:53"));

  // An id still registered is skipped; the counter wraps from 65,535 to 0.
  auto wrap = make_handler(dialer_);
  TuicConnection connection(std::make_shared<FakeQuic>(io_.get_executor()), ConnectionSettings{}, 1);
  connection.register_session(0, UdpDelivery{nullptr, {}});
  connection.register_session(1, UdpDelivery{nullptr, {}});
  EXPECT_EQ(wrap->next_association_id(connection), 2);
  connection.remove_session(0);
  connection.remove_session(1);
  for (int i = 3; i < 65536; ++i) wrap->next_association_id(connection);
  EXPECT_EQ(wrap->next_association_id(connection), 0);
  EXPECT_EQ(wrap->next_association_id(connection), 1);
}

TEST_F(TuicHandlerTest, NativeRelayFragmentsByTheDatagramSize) {
  auto handler = make_handler(dialer_);
  run([&]() -> asio::awaitable<int> {
    auto flow = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
    co_await settle();
    auto& quic = *dialer_->made.at(0);
    quic.max_datagram = 200;
    quic.sent_datagrams.clear();
    {
      auto packet = packet_to("192.0.2.1", 53, 1000);
      co_await (*flow)->send_to(std::move(packet));
    }
    co_await settle();
    EXPECT_GT(quic.sent_datagrams.size(), 4u);
    codec::Reassembly back;
    std::optional<codec::ReassembledPacket> whole;
    for (const auto& d : quic.sent_datagrams) {
      if (d == codec::encode_heartbeat()) continue;
      EXPECT_LE(d.size(), 200u);
      auto decoded = codec::decode_datagram(d);
      EXPECT_TRUE(decoded.has_value());
      auto got = back.accept(std::get<codec::Packet>(decoded->command), decoded->payload,
                             codec::Reassembly::Clock::now());
      if (got && *got) whole = std::move(**got);
    }
    EXPECT_TRUE(whole.has_value());
    if (whole) {
      EXPECT_EQ(whole->payload.size(), 1000u);
    }
    co_return 0;
  }());
}

TEST_F(TuicHandlerTest, QuicRelayOpensAStreamPerFragment) {
  auto handler = make_handler(dialer_, "udp-relay-mode: quic\n");
  run([&]() -> asio::awaitable<int> {
    auto flow = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
    co_await settle();
    auto& quic = *dialer_->made.at(0);
    const std::size_t before = quic.server_uni_streams.size();  // the authentication
    {
      auto packet = packet_to("dns.example", 53, 300);
      co_await (*flow)->send_to(std::move(packet));
    }
    {
      auto packet = packet_to("dns.example", 53, 70000);
      co_await (*flow)->send_to(std::move(packet));
    }  // over one fragment's limit
    co_await settle(100);
    EXPECT_EQ(quic.server_uni_streams.size(), before + 3);
    auto first = co_await read_all(*quic.server_uni_streams.at(before));
    codec::CommandReader reader;
    reader.append(first);
    auto frame = reader.next();
    EXPECT_TRUE(frame && *frame);
    if (frame && *frame) {
      EXPECT_EQ((*frame)->payload.size(), 300u);
    }
    co_return 0;
  }());
}

TEST_F(TuicHandlerTest, DroppingTheFlowSendsOneDissociateAndRemovesTheEntry) {
  for (bool fails : {false, true}) {
    log::CaptureSink logs;
    auto dialer = std::make_shared<FakeDialer>(io_.get_executor());
    auto handler = make_handler(dialer);
    run([&]() -> asio::awaitable<int> {
      auto flow = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
      co_await settle();
      auto& quic = *dialer->made.at(0);
      const std::size_t before = quic.server_uni_streams.size();
      if (fails) quic.open_error = IoError::other("stream limit");
      flow->reset();
      co_await settle(100);
      EXPECT_FALSE(handler->slot().current()->has_session(0));
      if (!fails) {
        EXPECT_EQ(quic.server_uni_streams.size(), before + 1);
        EXPECT_EQ(co_await read_all(*quic.server_uni_streams.at(before)), codec::encode_dissociate(0));
      }
      co_return 0;
    }());
    EXPECT_EQ(log::testing::events_with(logs, "[udp] [dissociate] [0x0000]").size(), 1u);
    EXPECT_EQ(logs.contains("[udp] [dissociate] [0x0000] stream limit"), fails);
  }
}

TEST_F(TuicHandlerTest, IncomingPacketsReachTheirSessionOrAreDropped) {
  log::CaptureSink logs;
  auto handler = make_handler(dialer_);
  run([&]() -> asio::awaitable<int> {
    auto flow = co_await handler->connect_datagram(session_to("a.example", 53), nullptr);
    co_await settle();
    auto& quic = *dialer_->made.at(0);
    const codec::Address from(session::SocketAddr{asio::ip::make_address("192.0.2.9"), 53});
    for (std::uint16_t pkt = 0; pkt < 40; ++pkt)
      quic.feed_datagram(*codec::encode_packet(0, pkt, 1, 0, from, codec::Bytes{7}));
    quic.feed_datagram(*codec::encode_packet(9, 0, 1, 0, from, codec::Bytes{7}));
    // A whole packet without an address cannot be delivered.
    quic.feed_datagram(*codec::encode_packet(0, 500, 1, 0, codec::Address(), codec::Bytes{7}));
    co_await settle(200);
    auto got = co_await (*flow)->recv_from();
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(got->data, codec::Bytes{7});
      EXPECT_EQ(session::socks_addr_display(got->src_addr), "192.0.2.9:53");
      EXPECT_EQ(session::socks_addr_display(got->dst_addr), "10.0.0.2:5555");
    }
    co_return 0;
  }());
  EXPECT_TRUE(logs.contains("[udp] [0x0000] [from-native] [0x0000] fragment 1/1"));
  EXPECT_TRUE(logs.contains("[udp] [0x0000] [from-native] [0x0000] from 192.0.2.9:53"));
  EXPECT_TRUE(logs.contains("[udp] [0x0009] [from-native] [0x0000] unable to find udp session"));
  auto none = log::testing::first_starting(logs, "[udp] [0x0000] [from-native] [0x01f4] packet receiving error: ");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->level, log::Level::Error);
  // 32 wait in the queue; the rest are dropped rather than each waiting.
  EXPECT_EQ(log::testing::events_with(logs,
                                      "[udp] [0x0000] [from-native] [0x0027] the session's queue is full; packet "
                                      "dropped")
                .size(),
            1u);
}

// ---------------------------------------------------------------- real dial

struct ScriptedResolver final : dns::ResolverTestBase {
  std::optional<session::IpAddr> answer;
  int calls = 0;
  asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override {
    ++calls;
    co_return answer;
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool enhanced) override {
    co_return co_await resolve(std::move(host), enhanced);
  }
};

TEST(TuicRealDial, EndpointSocketResolutionAndTheFixedIp) {
  struct Case {
    std::string_view extra;
    int resolves;
    std::string_view error;  // empty: any error but this one
  };
  const Case cases[] = {
      // No address for the host.
      {"request-timeout: 2000\n", 1, "Resolve failed: unknown hostname"},
      // "ip" that is not an address is ignored: "server" is resolved.
      {"request-timeout: 2000\nip: not-an-ip\n", 1, "Resolve failed: unknown hostname"},
      // A valid "ip": no lookup; nothing answers there, so the dial fails
      // (timed out or refused), never with the lookup's error.
      {"request-timeout: 300\nip: 127.0.0.1\n", 0, ""},
  };
  log::set_max_level(log::Level::Trace);
  for (const auto& c : cases) {
    log::CaptureSink logs;
    asio::io_context io;
    auto record = record_of(c.extra);
    record.common.port = 9;  // nothing answers there
    auto handler = convert_tuic_outbound(record, TuicSeams{nullptr, [] { return stream::InterfacePtr(); }});
    ASSERT_TRUE(handler.has_value()) << c.extra;
    auto resolver = std::make_shared<ScriptedResolver>();
    auto got = run_until_done(io, (*handler)->connect_stream(session_to("a.example", 80), resolver));
    ASSERT_FALSE(got.has_value()) << c.extra;
    EXPECT_EQ(resolver->calls, c.resolves) << c.extra;
    if (c.error.empty()) {
      EXPECT_NE(got.error().message(), "Resolve failed: unknown hostname") << c.extra;
    } else {
      EXPECT_EQ(got.error().message(), c.error) << c.extra;
    }
    // The resolver's IPv6 switch is off: the first socket is IPv4 on 0.0.0.0.
    EXPECT_TRUE(log::testing::first_starting(logs, "binding socket to: 0.0.0.0:")) << c.extra;
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic
