// The DNS client against Debian's unbound on loopback (UDP, TCP, DNS over
// TLS, DNS over HTTPS), through dante's SOCKS5 server, across a restart of the server, and
// with the client-subnet option; the tests skip when a peer is missing.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "base/log/log.hpp"
#include "engine/app/dns/client/build_clients.hpp"
#include "engine/app/dns/client/client_test_support.hpp"
#include "engine/app/dns/client/dns_client.hpp"
#include "engine/dns/edns.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/unbound_peer.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::first_a;
using client_test::name_server;
using client_test::query;
using client_test::RecordingHandler;
using config::DnsNetMode;
using test_support::UnboundOptions;
using test_support::UnboundPeer;

const std::vector<std::string> kRecords = {"a.vexo.test. 60 IN A 10.1.2.3", "b.vexo.test. 60 IN A 10.1.2.4"};

class DnsClientTest : public ::testing::Test {
 protected:
  void start_unbound(bool tls = false) {
    unbound_ = std::make_unique<UnboundPeer>(UnboundOptions{kRecords, tls, tls, &pki_});
    const std::string why = unbound_->start();
    if (!why.empty()) GTEST_SKIP() << "unbound not available: " << why;
  }

  std::vector<UpstreamClientPtr> build(std::vector<config::NameServer> servers, ClientBuildSettings settings = {}) {
    servers_ = std::move(servers);
    return test_support::run(io_, build_dns_clients(servers_, nullptr, outbounds_, std::move(settings)));
  }

  MessageResult ask(const UpstreamClientPtr& client, DnsMessage message) {
    return test_support::run(io_, client->exchange(std::move(message)));
  }

  tls::TrustedRootsPtr test_roots() {
    const auto file = dir_.path() / "ca.pem";
    pki_.write_ca(file.string());
    return *tls::TrustedRoots::from_pem_file(file);
  }

  asio::io_context io_;
  proxy::transport::testing::TestPki pki_;
  test_support::ScratchDir dir_{"dns-client"};
  std::unique_ptr<UnboundPeer> unbound_;
  stream::HandlerMapPtr outbounds_ = std::make_shared<stream::HandlerMap>();
  std::vector<config::NameServer> servers_;
};

TEST_F(DnsClientTest, AnswersOverUdpTcpTlsAndHttps) {
  start_unbound(true);
  if (IsSkipped()) return;
  ClientBuildSettings settings;
  settings.trust_roots = test_roots();
  auto clients = build({name_server(DnsNetMode::Udp, unbound_->port()), name_server(DnsNetMode::Tcp, unbound_->port()),
                        name_server(DnsNetMode::DoT, unbound_->tls_port()),
                        name_server(DnsNetMode::DoH, unbound_->https_port())},
                       settings);
  ASSERT_EQ(clients.size(), 4u);
  const std::string port = std::to_string(unbound_->port());
  EXPECT_EQ(clients[0]->id(), "UDP#127.0.0.1:" + port);
  EXPECT_EQ(clients[1]->id(), "TCP#127.0.0.1:" + port);
  EXPECT_EQ(clients[2]->id(), "DoT#127.0.0.1:" + std::to_string(unbound_->tls_port()));
  EXPECT_EQ(clients[0]->debug_text(), "DnsClient { host: \"127.0.0.1\", port: " + port +
                                          ", net: UDP, iface: Default, proxy: SharedOutboundHandler(DIRECT) }");
  for (const auto& client : clients) {
    // Twice: the second query goes over the connection the first made.
    for (const auto& [name, address] : {std::pair{"a.vexo.test", "10.1.2.3"}, std::pair{"B.vexo.test", "10.1.2.4"}}) {
      auto answer = ask(client, query(name, rtype::A, 0x4242));
      ASSERT_TRUE(answer) << client->id() << ": " << answer.error() << unbound_->log();
      EXPECT_EQ(answer->header.id, 0x4242) << client->id();
      EXPECT_EQ(first_a(*answer), address) << client->id();
    }
    auto dns = std::dynamic_pointer_cast<DnsClient>(client);
    ASSERT_TRUE(dns);
    EXPECT_EQ(dns->slot().epochs_started(), 1u) << client->id();
  }
}

TEST_F(DnsClientTest, ATlsServerWhoseCertificateLacksTheAddressIsRefused) {
  start_unbound(true);
  if (IsSkipped()) return;
  ClientBuildSettings settings;
  settings.trust_roots = test_roots();
  // The certificate names 127.0.0.1, not the address the client dials by.
  ConnectionSettings connection;
  connection.net = DnsNetMode::DoT;
  connection.server = SocketAddr{asio::ip::make_address("127.0.0.1"), unbound_->tls_port()};
  connection.server_name = "127.0.0.2";
  connection.proxy = proxy::direct::process_direct();
  connection.proxy_name = "DIRECT";
  connection.trust_roots = settings.trust_roots;
  auto client = make_dns_client("127.0.0.2", unbound_->tls_port(), connection, std::nullopt);
  auto answer = ask(client, query("a.vexo.test"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(client->slot().state_name(), "HeldBack");
}

TEST_F(DnsClientTest, ReachesTheServerThroughTheEntrysSocksProxy) {
  start_unbound();
  if (IsSkipped()) return;
  proxy::socks::dante_test::DanteServer dante;
  if (auto why = dante.start(proxy::socks::dante_test::DanteServer::Auth::None); !why.empty()) {
    GTEST_SKIP() << "dante not available: " << why;
  }
  auto recording = std::make_shared<RecordingHandler>(
      "socks", proxy::socks::dante_test::loopback_socks5("socks-inner", dante.port()));
  outbounds_->insert(recording);
  ClientBuildSettings settings;
  settings.routing_mark = 0x2a;
  auto clients = build({name_server(DnsNetMode::Udp, unbound_->port(), "socks"),
                        name_server(DnsNetMode::Tcp, unbound_->port(), "socks")},
                       settings);
  ASSERT_EQ(clients.size(), 2u);
  for (const auto& client : clients) {
    auto answer = ask(client, query("a.vexo.test"));
    ASSERT_TRUE(answer) << client->id() << ": " << answer.error();
    EXPECT_EQ(first_a(*answer), "10.1.2.3");
  }
  const auto sessions = recording->sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].network, session::Network::Udp);
  EXPECT_EQ(sessions[1].network, session::Network::Tcp);
  for (const auto& s : sessions) {
    EXPECT_EQ(s.inbound_type, session::Type::Ignore);
    EXPECT_EQ(session::to_string(s.source), "0.0.0.0:0");
    EXPECT_EQ(session::socks_addr_display(s.destination), "127.0.0.1:" + std::to_string(unbound_->port()));
    EXPECT_EQ(s.so_mark, 0x2au);
    EXPECT_EQ(s.iface, nullptr);
  }
}

TEST_F(DnsClientTest, TwoFirstQueriesTogetherMakeOneConnection) {
  start_unbound();
  if (IsSkipped()) return;
  auto recording = std::make_shared<RecordingHandler>("rec", proxy::direct::process_direct());
  outbounds_->insert(recording);
  auto clients = build({name_server(DnsNetMode::Udp, unbound_->port(), "rec")});
  ASSERT_EQ(clients.size(), 1u);
  auto both = test_support::run(io_, [&]() -> asio::awaitable<std::pair<MessageResult, MessageResult>> {
    auto ex = co_await asio::this_coro::executor;
    auto first = asio::co_spawn(ex, clients[0]->exchange(query("a.vexo.test", rtype::A, 1)), asio::use_awaitable);
    auto second = asio::co_spawn(ex, clients[0]->exchange(query("b.vexo.test", rtype::A, 2)), asio::use_awaitable);
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(both.first) << both.first.error();
  ASSERT_TRUE(both.second) << both.second.error();
  EXPECT_EQ(first_a(*both.first), "10.1.2.3");
  EXPECT_EQ(first_a(*both.second), "10.1.2.4");
  EXPECT_EQ(recording->sessions().size(), 1u);
}

TEST_F(DnsClientTest, AStoppedServerIsHeldBackAndReachedAgainOnceItRuns) {
  start_unbound();
  if (IsSkipped()) return;
  log::CaptureSink capture;
  auto clients = build({name_server(DnsNetMode::Tcp, unbound_->port())});
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_TRUE(ask(clients[0], query("a.vexo.test")));
  unbound_->stop();
  bool held_back = false;
  for (int i = 0; i < 20 && !held_back; ++i) {
    auto answer = ask(clients[0], query("a.vexo.test"));
    ASSERT_FALSE(answer);
    held_back = answer.error().starts_with("connect held back for ");
  }
  EXPECT_TRUE(held_back);
  EXPECT_TRUE(capture.contains("dns client background task is finished, likely connection closed, restarting a new "
                               "one: client=TCP#127.0.0.1:" +
                               std::to_string(unbound_->port()) + " epoch=1 reason=the connection closed") ||
              capture.contains("dns client background task is finished, likely connection closed, restarting a new "
                               "one: client=TCP#127.0.0.1:" +
                               std::to_string(unbound_->port()) +
                               " epoch=1 reason=a query on it failed: receiver was canceled"));
  ASSERT_EQ(unbound_->start(), "");
  MessageResult answer = std::unexpected("not asked");
  for (int i = 0; i < 60 && !answer; ++i) {
    answer = ask(clients[0], query("a.vexo.test"));
    if (!answer) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(first_a(*answer), "10.1.2.3");
}

TEST_F(DnsClientTest, AddsTheClientSubnetAndKeepsOneAlreadyThere) {
  start_unbound();
  if (IsSkipped()) return;
  auto recording = std::make_shared<RecordingHandler>("rec", proxy::direct::process_direct());
  outbounds_->insert(recording);
  ClientBuildSettings settings;
  config::ClientSubnet subnet;
  subnet.ipv4 = *session::parse_ip_network("198.51.100.77/24");
  subnet.ipv6 = *session::parse_ip_network("2001:db8:1::/48");
  settings.client_subnet = subnet;
  auto clients = build({name_server(DnsNetMode::Udp, unbound_->port(), "rec")}, settings);
  ASSERT_EQ(clients.size(), 1u);

  DnsMessage carrying = query("b.vexo.test");
  add_client_subnet(carrying, asio::ip::make_address("203.0.113.0"), 24);
  const auto kept = carrying.edns()->options;
  for (auto message : {query("a.vexo.test"), query("a.vexo.test", rtype::AAAA), carrying}) {
    ASSERT_TRUE(ask(clients[0], message));
  }
  const auto sent = recording->sent();
  ASSERT_EQ(sent.size(), 3u);
  // ECS option: family, source prefix, scope 0, the address cut to the prefix.
  const std::vector<std::vector<std::uint8_t>> options = {
      {0, 8, 0, 7, 0, 1, 24, 0, 198, 51, 100},
      {0, 8, 0, 10, 0, 2, 48, 0, 0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01},
      kept,
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto message = decode_dns_message(sent[i]);
    ASSERT_TRUE(message) << i;
    ASSERT_TRUE(message->edns()) << i;
    EXPECT_EQ(message->edns()->options, options[i]) << i;
  }
}

}  // namespace
}  // namespace vexo::engine::dns
