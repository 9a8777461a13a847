#include "engine/proxy/utils/server_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/utils/connect_test_support.hpp"

namespace vexo::engine::proxy::utils {
namespace {

// Its aliases (asio, IoResult, ProxyStreamPtr, ...) and doubles.
using namespace utils::testing;

// A protocol of the test's own: one secret, a TLS slot, a greeting written
// on the stream to the server.
struct GreeterOptions : ServerOptions {
  std::string secret;
  transport::StreamTransportPtr tls;

  ServerLayers layers() const { return {.tls = tls, .network = nullptr}; }
  void add_api_fields(nlohmann::ordered_json& fields) const {
    if (!secret.empty()) fields["secret"] = true;
  }
};

class Greeter final : public ServerHandlerWith<GreeterOptions> {
 public:
  explicit Greeter(GreeterOptions options) : ServerHandlerWith(stream::OutboundType::Shadowsocks, std::move(options)) {}

  StreamTask start_stream(ProxyStreamPtr server, const session::Session& session) const override {
    ++started;
    const Bytes hello = bytes("hello " + session::socks_addr_display(session.destination));
    if (auto w = co_await server->write(hello); !w) co_return std::unexpected(w.error());
    if (auto f = co_await server->flush(); !f) co_return std::unexpected(f.error());
    co_return std::move(server);
  }
  DatagramTask start_datagram(ProxyStreamPtr, const session::Session&, const ResolverPtr& resolver) const override {
    ++started;
    given_resolver = resolver;
    co_return std::make_unique<NullDatagram>();
  }

  mutable int started = 0;
  mutable ResolverPtr given_resolver;
};

// Reaches its server without a stream: it keeps the defaults.
class Quic final : public ServerHandlerWith<ServerOptions> {
 public:
  explicit Quic(ServerOptions options) : ServerHandlerWith(stream::OutboundType::Hysteria2, std::move(options)) {}
};

// Hands out one end of a memory pair and keeps the other; records where it
// was asked to dial.
class PairConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "PairConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string& host,
                                                           std::uint16_t port,
                                                           const stream::InterfacePtr&) const override {
    dialled.push_back(host + ":" + std::to_string(port));
    if (failure) co_return std::unexpected(*failure);
    auto [mine, theirs] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    peer = std::move(theirs);
    co_return std::move(mine);
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                               const std::optional<session::SocketAddr>&,
                                                               const session::SocksAddr&,
                                                               const stream::InterfacePtr&) const override {
    co_return std::unexpected(IoError::other("no datagrams"));
  }

  mutable std::vector<std::string> dialled;
  mutable ProxyStreamPtr peer;
  std::optional<IoError> failure;
};

class CountingLayer final : public transport::StreamTransport {
 public:
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    ++wrapped;
    co_return std::move(inner);
  }
  bool is_tls() const override { return true; }
  mutable int wrapped = 0;
};

GreeterOptions greeter_options() {
  GreeterOptions options;
  schema::OutboundCommonOpts common;
  common.name = "gr \"1\"";
  common.server = "proxy.example";
  common.port = 8388;
  common.connect_via = "hop";
  options.set_common(std::move(common), false);
  return options;
}

session::Session tcp_session() {
  session::Session session;
  session.destination = session::SocksAddr(asio::ip::make_address("10.1.2.3"), 443);
  return session;
}

TEST(ServerHandler, CommonAnswersComeFromTheOptions) {
  auto options = greeter_options();
  const Greeter plain(options);
  EXPECT_EQ(plain.handler_name(), "gr \"1\"");
  EXPECT_EQ(plain.server_host(), "proxy.example");
  EXPECT_EQ(plain.dialer_proxy_name(), "hop");
  EXPECT_EQ(plain.outbound_type(), stream::OutboundType::Shadowsocks);
  EXPECT_EQ(plain.debug_text(), R"(Shadowsocks { name: "gr \"1\"" })");
  EXPECT_FALSE(run(plain.support_udp()));
  EXPECT_EQ(run(plain.support_connector()), stream::ConnectorSupport::All);
  EXPECT_EQ(&plain.server_options(), static_cast<const ServerOptions*>(&plain.options()));
  ASSERT_EQ(plain.as_plain_proxy(), &plain);
  EXPECT_EQ(run(plain.proxy_json()).dump(), R"({"server":"proxy.example","port":8388})");

  // The protocol's keys sit between "port" and "tls"; secrets only as true.
  options.secret = "hunter2";
  options.tls = std::make_shared<CountingLayer>();
  options.udp = true;
  const Greeter full(options);
  const std::string dump = run(full.proxy_json()).dump();
  EXPECT_EQ(dump, R"({"server":"proxy.example","port":8388,"secret":true,"tls":true})");
  EXPECT_EQ((dump + full.debug_text()).find("hunter2"), std::string::npos);
  EXPECT_TRUE(run(full.support_udp()));
}

TEST(ServerHandler, DialsTheServerPutsTheLayersOnAndNamesTheChain) {
  for (const bool with_layer : {false, true}) {
    SCOPED_TRACE(with_layer ? "with a layer" : "no layer");
    auto layer = std::make_shared<CountingLayer>();
    auto options = greeter_options();
    if (with_layer) options.tls = layer;
    const Greeter handler(options);
    auto connector = std::make_shared<PairConnector>();
    const stream::ConnectorPtr as_connector = connector;
    const ResolverPtr resolver = std::make_shared<testing::FakeResolver>();

    const auto greeting = run([&]() -> asio::awaitable<IoResult<Bytes>> {
      auto stream = co_await handler.connect_stream_with_connector(tcp_session(), resolver, as_connector);
      if (!stream) co_return std::unexpected(stream.error());
      EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"gr \"1\""});
      stream->reset();  // the peer reads to the end
      auto read = co_await read_to_end(*connector->peer);
      connector->peer.reset();  // its timers belong to this run's io_context
      co_return read;
    }());
    ASSERT_TRUE(greeting) << greeting.error().message();
    EXPECT_EQ(*greeting, bytes("hello 10.1.2.3:443"));
    EXPECT_EQ(connector->dialled, std::vector<std::string>{"proxy.example:8388"});
    EXPECT_EQ(layer->wrapped, with_layer ? 1 : 0);

    // The channel and the peer go inside the run: their timers belong to its io_context.
    const auto names = run([&]() -> asio::awaitable<IoResult<std::vector<std::string>>> {
      auto channel = co_await handler.connect_datagram_with_connector(tcp_session(), resolver, as_connector);
      if (!channel) co_return std::unexpected(channel.error());
      auto chain = (*channel)->chain()->names();
      channel->reset();
      connector->peer.reset();
      co_return chain;
    }());
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, std::vector<std::string>{"gr \"1\""});
    EXPECT_EQ(handler.given_resolver, resolver);
    EXPECT_EQ(handler.started, 2);
  }
}

TEST(ServerHandler, DialFailuresComeBackUnchangedWithoutStartingTheProtocol) {
  const Greeter handler(greeter_options());
  auto connector = std::make_shared<PairConnector>();
  connector->failure = IoError(session::IoErrorKind::ConnectionRefused, "refused by test");
  const stream::ConnectorPtr as_connector = connector;
  auto stream = run(handler.connect_stream_with_connector(tcp_session(), nullptr, as_connector));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), *connector->failure);
  auto channel = run(handler.connect_datagram_with_connector(tcp_session(), nullptr, as_connector));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), *connector->failure);
  EXPECT_EQ(handler.started, 0);
}

TEST(ServerHandler, ProtocolsWithoutAStreamToTheirServerRefuseTheStreamHooks) {
  ServerOptions options;
  options.name = "hy";
  const Quic handler(options);
  auto stream = run(handler.start_stream(nullptr, tcp_session()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), session::IoErrorKind::Unsupported);
  EXPECT_EQ(stream.error().message(), "tcp relay not supported for Hysteria2");
  auto channel = run(handler.start_datagram(nullptr, tcp_session(), nullptr));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "udp relay not supported for Hysteria2");
  EXPECT_EQ(run(handler.proxy_json()).dump(), R"({"server":"","port":0})");
}

TEST(ServerHandler, ClientFingerprintFollowsTheTransportRule) {
  using BF = transport::BrowserFingerprint;
  using Alpn = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<std::string> option;
    std::optional<std::string> network;
    std::string server_name;
    std::optional<BF> fingerprint;
    std::optional<Alpn> fingerprint_alpn;
    std::string log;  // a line the conversion logs; empty: none about the fingerprint
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, std::nullopt, "tls.example", std::nullopt, std::nullopt, ""},
      {"known, tcp", " Chrome ", "tcp", "tls.example", BF::Chrome131, Alpn{"h2", "http/1.1"},
       "client-fingerprint ` Chrome ` parsed as Chrome131 for proxy p; wired into the TLS client"},
      {"known, ws", "firefox", "ws", "tls.example", BF::Firefox152, Alpn{"http/1.1"},
       "client-fingerprint `firefox` parsed as Firefox152 for proxy p; wired into the TLS client"},
      {"known, IP server name", "chrome", std::nullopt, "192.0.2.1", std::nullopt, std::nullopt,
       "a TLS client: client-fingerprint Chrome131 dropped"},
      {"unknown", "randomized", std::nullopt, "tls.example", std::nullopt, std::nullopt,
       "unknown client-fingerprint `randomized` for proxy p; using the TLS library's default ClientHello"},
  };
  constexpr log::Logger kTestLog("vexo_wg_core::test");
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    log::CaptureSink logs;
    transport::TlsClientOptions tls;
    tls.server_name = c.server_name;
    tls.alpn = Alpn{"own"};
    const auto got = client_fingerprint_tls(tls, c.option, c.network, "p", kTestLog);
    EXPECT_EQ(got.fingerprint, c.fingerprint) << c.what;
    EXPECT_EQ(got.fingerprint_alpn, c.fingerprint_alpn) << c.what;
    EXPECT_EQ(got.alpn, Alpn{"own"}) << c.what;  // the record's own list stays for a stock hello
    EXPECT_EQ(got.server_name, c.server_name) << c.what;
    bool found = c.log.empty();
    for (const auto& event : logs.events()) {
      if (c.log.empty()) {
        EXPECT_EQ(event.message.find("client-fingerprint"), std::string::npos) << c.what << ": " << event.message;
      } else if (event.message.starts_with(c.log)) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << c.what;
  }
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
