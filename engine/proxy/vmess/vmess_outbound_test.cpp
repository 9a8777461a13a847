#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/vmess/vmess_outbound.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vmess {
namespace {

namespace asio = boost::asio;

constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";

OutboundVmess record(std::optional<std::string> network = std::nullopt) {
  OutboundVmess r;
  r.common.name = "vm";
  r.common.server = "vmess.example";
  r.common.port = 443;
  r.uuid = kUserId;
  r.cipher = "auto";
  r.network = std::move(network);
  return r;
}

TEST(VmessConverter, NetworkChoicesAreCheckedWithClearTexts) {
  struct Case {
    std::optional<std::string> network;
    std::function<void(OutboundVmess&)> edit;
    std::string error;  // empty: converts
  };
  const auto ws = [](OutboundVmess& r) { r.ws_opts = proxy::transport::ws::WsOpt{}; };
  const std::vector<Case> cases{
      {std::nullopt, nullptr, ""},
      {"tcp", nullptr, ""},
      {"ws", nullptr, "ws_opts is required for ws"},
      {"h2", nullptr, "h2_opts is required for h2"},
      {"grpc", nullptr, "grpc_opts is required for grpc"},
      {"ws", ws, ""},
      {"h2", [](auto& r) { r.h2_opts = proxy::transport::h2::H2Opt{}; }, ""},
      {"grpc", [](auto& r) { r.grpc_opts = proxy::transport::grpc::GrpcOpt{}; }, ""},
      // A header that would split the upgrade request is refused at load.
      {"ws",
       [](auto& r) {
         r.ws_opts = proxy::transport::ws::WsOpt{};
         r.ws_opts->headers = std::map<std::string, std::string>{{"X-A", "1\r\nInjected: 2"}};
       },
       "invalid ws options: "},
      {"h2",
       [](auto& r) {
         r.h2_opts = proxy::transport::h2::H2Opt{};
         r.h2_opts->path = "no path";
       },
       "invalid h2 options: "},
      // ECH goes with TLS: refused only where a TLS layer takes it.
      {std::nullopt,
       [](auto& r) {
         r.tls = true, r.ech_opts = proxy::transport::EchOpts{true, std::nullopt};
       },
       ""},
      {std::nullopt,
       [](auto& r) {
         r.tls = true, r.ech_opts = proxy::transport::EchOpts{true, "%%"};
       },
       "ech config: invalid base64 in ech-opts.config"},
      {std::nullopt,
       [](auto& r) {
         r.ech_opts = proxy::transport::EchOpts{true, "%%"};
       },
       ""},
      {"httpupgrade", nullptr, "unsupported network: httpupgrade"},
      {"xhttp", nullptr, "unsupported network: xhttp"},
  };
  for (const Case& c : cases) {
    auto r = record(c.network);
    if (c.edit) c.edit(r);
    auto handler = convert_vmess_outbound(r);
    if (c.error.empty()) {
      EXPECT_TRUE(handler.has_value()) << c.network.value_or("(none)") << ": " << handler.error().display();
    } else {
      ASSERT_FALSE(handler.has_value()) << c.network.value_or("(none)");
      EXPECT_NE(handler.error().display().find(c.error), std::string::npos) << handler.error().display();
    }
  }
}

TEST(VmessConverter, LoaderKeepsTheGoodEntryAndLeavesTheBrokenOneOut) {
  proxy::registry::clear_outbound_factories();
  register_protocol();
  std::vector<schema::OutboundDefinition> records;
  records.push_back(schema::common_definition("vmess", record()));
  auto broken = record("ws");
  broken.common.name = "broken";
  records.push_back(schema::common_definition("vmess", broken));
  const auto handlers = outbound::load_outbound_proxies(records);
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->handler_name(), "vm");
  proxy::registry::clear_outbound_factories();
}

TEST(VmessConverter, HandlerFieldsAndDescriptionKeepTheIdSecret) {
  auto r = record();
  r.alter_id = 4;
  r.common.connect_via = "hop";
  auto handler = convert_vmess_outbound(r);
  ASSERT_TRUE(handler.has_value());
  const Vmess& h = **handler;
  EXPECT_EQ(h.handler_name(), "vm");
  EXPECT_EQ(h.outbound_type(), OutboundType::Vmess);
  EXPECT_TRUE(test_support::run(h.support_udp()));  // "udp" absent
  EXPECT_EQ(h.dialer_proxy_name(), std::optional<std::string>("hop"));
  EXPECT_EQ(h.debug_text(), "Vmess { name: \"vm\" }");
  const auto fields = h.extra_api_fields();
  EXPECT_EQ(fields.dump(), R"({"server":"vmess.example","port":443,"uuid":true,"alter-id":4,"cipher":"auto"})");
  EXPECT_EQ(fields.dump().find(kUserId), std::string::npos);
  EXPECT_EQ(h.debug_text().find(kUserId), std::string::npos);

  r.cipher.reset();
  r.udp = false;
  auto plain = convert_vmess_outbound(r);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->options().security, "");
  EXPECT_FALSE(test_support::run((*plain)->support_udp()));
}

// A record's client-fingerprint shapes the TLS hello as on every server
// handler (utils::client_fingerprint_tls); without TLS there is no hello,
// and nothing is said about it.
TEST(VmessConverter, ClientFingerprintFollowsTheSharedRule) {
  struct Case {
    const char* what;
    bool tls;
    std::string fingerprint;
    std::string log;  // empty: no line about the fingerprint
  };
  const std::vector<Case> cases{
      {"known, over TLS", true, "chrome",
       "client-fingerprint `chrome` parsed as Chrome131 for proxy vm; wired into the TLS client"},
      {"unknown, over TLS", true, "randomized",
       "unknown client-fingerprint `randomized` for proxy vm; using the TLS library's default ClientHello"},
      {"known, no TLS", false, "chrome", ""},
  };
  log::set_max_level(log::Level::Debug);
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto r = record("tcp");
    r.tls = c.tls;
    r.client_fingerprint = c.fingerprint;
    auto handler = convert_vmess_outbound(r);
    ASSERT_TRUE(handler.has_value()) << c.what;
    EXPECT_EQ((*handler)->options().tls_transport != nullptr, c.tls) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.what;
    }
    for (const auto& event : logs.events()) {
      if (event.message == c.log) continue;
      EXPECT_EQ(event.message.find("client-fingerprint"), std::string::npos) << c.what << ": " << event.message;
      EXPECT_EQ(event.message.find("client fingerprint"), std::string::npos) << c.what << ": " << event.message;
    }
  }
  log::set_max_level(log::Level::Info);
}

// Over a memory pair: a connector whose stream is one end, the test keeps
// the other and reads what the handler sends.
class PairConnector final : public stream::Connector {
 public:
  mutable stream::ProxyStreamPtr client_end;
  std::string debug_text() const override { return "PairConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string&, std::uint16_t,
                                                           const stream::InterfacePtr&) const override {
    co_return std::move(client_end);
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                               const std::optional<session::SocketAddr>&,
                                                               const session::SocksAddr&,
                                                               const stream::InterfacePtr&) const override {
    co_return std::unexpected(session::IoError::other("no datagrams"));
  }
};

TEST(VmessOutbound, SecurityAndIdAreCheckedWhenConnecting) {
  test_support::run([]() -> asio::awaitable<void> {
    for (const auto& [uuid, security, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {kUserId, "", "invalid security"},
             {"nope", "auto", "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"}}) {
      VmessOptions options;
      options.name = "vm";
      options.server = "127.0.0.1";
      options.port = 1;
      options.uuid = uuid;
      options.security = security;
      Vmess handler(std::move(options));
      auto connector = std::make_shared<PairConnector>();
      auto [a, b] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
      connector->client_end = std::move(a);
      Session s;
      auto stream = co_await handler.connect_stream_with_connector(s, nullptr, connector);
      CO_ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().message(), error);
    }
  }());
}

TEST(VmessOutbound, DatagramRefusesOversizeAndForeignPackets) {
  test_support::run([]() -> asio::awaitable<void> {
    VmessOptions options;
    options.name = "vm";
    options.server = "127.0.0.1";
    options.port = 1;
    options.uuid = kUserId;
    options.security = "aes-128-gcm";
    Vmess handler(std::move(options));
    auto connector = std::make_shared<PairConnector>();
    auto [a, b] = stream::make_memory_stream_pair(co_await asio::this_coro::executor, 64);
    connector->client_end = std::move(a);
    Session s;
    s.network = session::Network::Udp;
    s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), 53);
    auto channel = co_await handler.connect_datagram_with_connector(s, nullptr, connector);
    CO_ASSERT_TRUE(channel.has_value());
    EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"vm"});

    UdpPacket big;
    big.data.assign(20000, 1);
    big.dst_addr = s.destination;
    auto sent = co_await (*channel)->send_to(big);
    CO_ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "failed to write entire datagram, written: 16368");

    UdpPacket foreign;
    foreign.data = {1};
    foreign.dst_addr = session::SocksAddr(asio::ip::make_address("127.0.0.1"), 54);
    sent = co_await (*channel)->send_to(foreign);
    CO_ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), "udp packet dst_addr not match");

    UdpPacket empty;
    empty.dst_addr = s.destination;
    EXPECT_TRUE((co_await (*channel)->send_to(empty)).has_value());
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::vmess
