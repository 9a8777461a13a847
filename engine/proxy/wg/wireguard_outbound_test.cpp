#include "engine/proxy/wg/wireguard_outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/encoding/base64.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/wg/wireguard_tunnel_test_support.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/session/ip_network.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::IoThread;
using testing_support::LogWatch;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string key_text(std::uint8_t seed) {
  noise::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 13);
  return encoding::base64_encode(k, encoding::Base64Alphabet::Standard, true);
}

// Answers names from a table after a pause, so that connections started
// together overlap in the set-up; counts the lookups.
class SlowResolver final : public dns::ResolverTestBase {
 public:
  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool) override {
    asked.fetch_add(1);
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    if (!error.empty()) co_return std::unexpected(error);
    if (host == "wg.test") co_return session::IpAddr(asio::ip::make_address_v4("127.0.0.1"));
    co_return std::optional<session::IpAddr>{};
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool e) override {
    return resolve(std::move(host), e);
  }
  std::atomic<int> asked{0};
  std::string error;
};

// A WireGuard server that never answers: a bound socket on loopback.
class WireguardOutboundTest : public ::testing::Test {
 protected:
  WireguardOutboundTest() : silent_(io_.io(), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    resolver_ = std::make_shared<SlowResolver>();
  }
  ~WireguardOutboundTest() override {
    // Every tunnel stops and unwinds on the loop before it goes.
    if (handler_) (void)await(handler_->notify_idle());
    io_.run([&] {
      handler_.reset();
      silent_.close();
    });
  }

  OutboundWireguard record() const {
    OutboundWireguard wg;
    wg.common.name = "w";
    wg.common.server = "wg.test";
    wg.common.port = silent_.local_endpoint().port();
    wg.private_key = key_text(1);
    wg.public_key = key_text(2);
    wg.ip = "10.9.0.2/32";
    return wg;
  }

  template <typename T>
  T await(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_.io(), std::move(task), asio::use_future);
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  void await(asio::awaitable<void> task) {
    auto future = asio::co_spawn(io_.io(), std::move(task), asio::use_future);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    future.get();
  }

  IoResult<WireguardSessionPtr> tunnel() { return await(handler_->tunnel(session_, resolver_)); }

  IoThread io_;
  asio::ip::udp::socket silent_;
  std::shared_ptr<SlowResolver> resolver_;
  std::shared_ptr<WireguardOutbound> handler_;
  Session session_;
};

TEST_F(WireguardOutboundTest, SetUpRefusalsComeBackAndTheNextConnectTriesAgain) {
  struct Case {
    const char* what;
    std::function<void(OutboundWireguard&, SlowResolver&)> change;
    std::string error;
    session::IoErrorKind kind = session::IoErrorKind::Other;
  };
  const std::string bad_network_text = session::parse_ip_network("10.0.0.0/33").error().display();
  const Case cases[] = {
      {"a server name without an address", [](auto& wg, auto&) { wg.common.server = "nowhere.test"; },
       "invalid remote server: nowhere.test"},
      {"a resolver error", [](auto&, auto& r) { r.error = "dns is down"; }, "dns is down"},
      {"a short private key", [](auto& wg, auto&) { wg.private_key = "c2hvcnQ="; }, "Illegal key size"},
      {"a public key outside the alphabet", [](auto& wg, auto&) { wg.public_key = std::string(43, '-') + "="; },
       "Illegal character in key"},
      {"a bad pre-shared key", [](auto& wg, auto&) { wg.pre_shared_key = "x"; }, "Illegal key size"},
      {"an unreadable allowed network", [](auto& wg, auto&) { wg.allowed_ips = {{"10.0.0.0/33"}}; }, bad_network_text},
      {"overlapping H ranges",
       [](auto& wg, auto&) {
         AmneziaWgOption awg;
         awg.h1 = {100, 201};
         awg.h2 = {200, 301};
         awg.h3 = {400, 401};
         awg.h4 = {500, 501};
         wg.amnezia_wg_option = awg;
       },
       "AmneziaWG config: H1 and H2 overlap; H ranges must be disjoint", session::IoErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_ = std::make_shared<SlowResolver>();
    OutboundWireguard wg = record();
    c.change(wg, *resolver_);
    handler_ = std::make_shared<WireguardOutbound>(wg);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto stream = await(handler_->connect_stream(session_, resolver_));
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().message(), c.error);
      EXPECT_EQ(stream.error().kind(), c.kind);
      EXPECT_EQ(resolver_->asked.load(), attempt) << "each connect runs the set-up anew";
    }
    EXPECT_EQ(handler_->tunnels_built(), 0u);
  }
}

TEST_F(WireguardOutboundTest, TwoConnectsAtOnceBuildOneTunnel) {
  handler_ = std::make_shared<WireguardOutbound>(record());
  using namespace asio::experimental::awaitable_operators;
  auto both = await(handler_->tunnel(session_, resolver_) && handler_->tunnel(session_, resolver_));
  const auto& [first, second] = both;
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(resolver_->asked.load(), 1);
  EXPECT_EQ(handler_->tunnels_built(), 1u);
}

TEST_F(WireguardOutboundTest, AnIdleCloseLetsTheNextConnectBuildANewTunnelAndResolveAgain) {
  handler_ = std::make_shared<WireguardOutbound>(record());
  LogWatch logs;
  auto first = tunnel();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(tunnel().value(), *first) << "a live tunnel is reused";
  await(handler_->notify_idle());
  EXPECT_TRUE(logs.seen("w: idle, its tunnel session is closed"));
  EXPECT_TRUE(eventually([&] { return (*first)->tunnel().finished(); })) << "the idle tunnel's tasks end";

  auto second = tunnel();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(resolver_->asked.load(), 2);
  EXPECT_EQ(handler_->tunnels_built(), 2u);
  io_.run([&] { first->reset(); });
}

TEST_F(WireguardOutboundTest, ADeadTunnelIsNotReused) {
  struct Case {
    const char* what;
    std::function<void(WireguardSession&)> kill;
  };
  const Case cases[] = {
      {"its polling task ended", [](WireguardSession& s) { s.tunnel().stop(); }},
      {"its stack stopped", [](WireguardSession& s) { l3stack::stop_l3_stack(s.stack()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handler_ = std::make_shared<WireguardOutbound>(record());
    auto first = tunnel();
    ASSERT_TRUE(first) << first.error().message();
    c.kill(**first);
    ASSERT_TRUE(eventually([&] { return !(*first)->usable(); }));
    auto second = tunnel();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*second, *first);
    EXPECT_TRUE((*second)->usable());
    EXPECT_EQ(handler_->tunnels_built(), 2u);
    io_.run([&] { first->reset(); });
    await(handler_->notify_idle());
  }
}

TEST_F(WireguardOutboundTest, AnIpv6DestinationOfAnIpv4TunnelIsRefusedWithItsReason) {
  handler_ = std::make_shared<WireguardOutbound>(record());
  LogWatch logs;
  session_.destination = session::SocketAddr{asio::ip::make_address("2001:db8::1"), 80};
  const std::string want = "the tunnel cannot open a connection to [2001:db8::1]:80: the tunnel has no IPv6 address";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto stream = await(handler_->connect_stream(session_, resolver_));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), want);
  }
  EXPECT_TRUE(logs.seen("refusing a tcp connection to [2001:db8::1]:80: the tunnel has no IPv6 address"));
}

// A dialer proxy's datagram channel that records what the tunnel sends.
class RecordingDatagram final : public stream::ProxyDatagram {
 public:
  explicit RecordingDatagram(const asio::any_io_executor& ex) : incoming_(ex, 1) {}
  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override { co_return co_await incoming_.pop(); }
  asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(packet));
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> close() override {
    incoming_.close();
    co_return IoResult<void>{};
  }
  std::mutex mutex;
  std::vector<stream::UdpPacket> sent;

 private:
  stream::AsyncQueue<stream::UdpPacket> incoming_;
};

class RecordingConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "RecordingConnector"; }
  asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string&,
                                                                   std::uint16_t,
                                                                   const stream::InterfacePtr&) const override {
    co_return std::unexpected(session::IoError::other("no streams here"));
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                                       const std::optional<session::SocketAddr>&,
                                                                       const session::SocksAddr& destination,
                                                                       const stream::InterfacePtr&) const override {
    asked_for = destination;
    auto channel = std::make_unique<RecordingDatagram>(co_await asio::this_coro::executor);
    channel_ = channel.get();
    co_return channel;
  }
  mutable std::optional<session::SocksAddr> asked_for;
  mutable RecordingDatagram* channel_ = nullptr;
};

TEST_F(WireguardOutboundTest, ARegisteredConnectorCarriesTheTunnelsDatagrams) {
  handler_ = std::make_shared<WireguardOutbound>(record());
  auto connector = std::make_shared<RecordingConnector>();
  await(handler_->register_connector(connector));
  auto flow = await(handler_->connect_datagram(session_, resolver_));
  ASSERT_TRUE(flow) << flow.error().message();
  const session::SocketAddr endpoint{asio::ip::make_address_v4("127.0.0.1"), silent_.local_endpoint().port()};
  EXPECT_EQ(connector->asked_for, session::SocksAddr(endpoint));
  // The first datagram into the tunnel starts the handshake.
  auto sent = await((*flow)->send_to({.data = {1, 2, 3},
                                      .src_addr = {},
                                      .dst_addr = session::SocketAddr{asio::ip::make_address_v4("10.9.0.1"), 53},
                                      .user = {}}));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_NE(connector->channel_, nullptr);
  RecordingDatagram& channel = *connector->channel_;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(channel.mutex);
    return !channel.sent.empty();
  }));
  std::lock_guard lock(channel.mutex);
  const auto& initiation = channel.sent.front();
  EXPECT_EQ(initiation.dst_addr, session::SocksAddr(endpoint));
  EXPECT_EQ(initiation.data.size(), noise::kInitiationSize);
  EXPECT_EQ(initiation.data.front(), 1);
  io_.run([&] { flow->reset(); });
}

TEST(WireguardConverter, TheRegisteredConverterBuildsTheHandlerAndShowsNoSecret) {
  register_protocol();
  const std::string psk = key_text(9);
  auto yaml = schema::parse_yaml(
      "{type: wireguard, name: w, server: wg.test, port: 51820, private-key: " + key_text(1) +
      ", public-key: " + key_text(2) + ", pre-shared-key: " + psk + ", ip: 10.0.0.2/32, udp: true}");
  ASSERT_TRUE(yaml);
  auto definition = schema::read_outbound_definition(*yaml);
  ASSERT_TRUE(definition) << definition.error().message;
  auto handler = registry::make_outbound(*definition);
  ASSERT_TRUE(handler) << handler.error().display();
  EXPECT_EQ((*handler)->outbound_type(), stream::OutboundType::WireGuard);
  EXPECT_EQ((*handler)->handler_name(), "w");
  EXPECT_EQ((*handler)->server_host(), "wg.test");
  EXPECT_EQ((*handler)->debug_text(), "WireGuard { name: \"w\" }");
  ASSERT_NE((*handler)->as_plain_proxy(), nullptr);
  auto json = test_support::run((*handler)->as_plain_proxy()->proxy_json());
  EXPECT_EQ(json, (nlohmann::ordered_json{{"server", "wg.test"}, {"port", 51820}, {"public-key", key_text(2)}}));
  EXPECT_TRUE(test_support::run((*handler)->support_udp()));

  auto v6_ip = schema::parse_yaml(
      "{type: wireguard, name: w, server: s, port: 1, private-key: a, public-key: b, "
      "ip: 'fd00::2/128'}");
  ASSERT_TRUE(v6_ip);
  auto refused = registry::make_outbound(*schema::read_outbound_definition(*v6_ip));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid config: invalid ip address: put an v4 address here");
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
