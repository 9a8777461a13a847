#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/proxy/utils/connect_test_support.hpp"

namespace vexo::engine::proxy::utils {
namespace {

using namespace testing;  // NOLINT

class LogLevel : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("trace"); }
  void TearDown() override { log::set_filter("info"); }
};

using ProxyConnectorTest = LogLevel;

TEST_F(ProxyConnectorTest, StreamGoesThroughTheProxyWithItsOwnConnector) {
  asio::io_context io;
  auto proxy = std::make_shared<PipeHandler>(io.get_executor(), "P");
  auto inner = std::make_shared<ProxyConnector>(std::make_shared<PipeHandler>(io.get_executor(), "Q"));
  ProxyConnector connector(proxy, inner);
  EXPECT_EQ(connector.debug_text(), "ProxyConnector { proxy: Socks5(P) }");

  auto resolver = std::make_shared<FakeResolver>();
  auto iface = std::make_shared<const session::OutboundInterface>();
  log::CaptureSink logs;
  std::vector<std::string> chain, inner_chain;
  Bytes at_proxy, at_client;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await connector.connect_stream(resolver, "1.2.3.4", 8443, iface);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        chain = (*stream)->chain()->names();
        auto* chained = dynamic_cast<stream::ChainedStream*>(stream->get());
        EXPECT_NE(chained, nullptr);
        if (chained) inner_chain = chained->inner().chain()->names();
        // Bytes pass unchanged both ways.
        EXPECT_TRUE(co_await (*stream)->write(bytes("\x05\x01\x00")));
        EXPECT_TRUE(co_await (*stream)->shutdown());
        at_proxy = co_await read_to_end(*proxy->peer);
        EXPECT_TRUE(co_await proxy->peer->write(bytes("\x05\x00")));
        EXPECT_TRUE(co_await proxy->peer->shutdown());
        at_client = co_await read_to_end(**stream);
      },
      asio::detached);
  io.run();

  ASSERT_EQ(proxy->calls, (std::vector<std::string>{"connect_stream_with_connector"}));
  const auto& s = proxy->sessions.at(0);
  EXPECT_EQ(s.network, session::Network::Tcp);
  // The host stays in name form even when it reads as an address.
  EXPECT_EQ(proxy->given_domain_form, (std::vector<bool>{true}));
  EXPECT_EQ(session::socks_addr_display(s.destination), "1.2.3.4:8443");
  EXPECT_EQ(s.iface, iface);
  EXPECT_FALSE(s.resolved_ip.has_value());
  EXPECT_EQ(proxy->last_resolver, resolver);
  EXPECT_EQ(proxy->last_connector, inner);
  // A new chain names the proxy; the proxy's own stays below it.
  EXPECT_EQ(chain, (std::vector<std::string>{"P"}));
  EXPECT_EQ(inner_chain, (std::vector<std::string>{"P"}));
  EXPECT_EQ(at_proxy, bytes("\x05\x01\x00"));
  EXPECT_EQ(at_client, bytes("\x05\x00"));
  EXPECT_TRUE(logs.contains("proxy connector `P` connecting to 1.2.3.4:8443"));
}

TEST_F(ProxyConnectorTest, DatagramGoesThroughTheProxyWithoutLog) {
  asio::io_context io;
  auto proxy = std::make_shared<PipeHandler>(io.get_executor(), "P");
  ProxyConnector connector(proxy);
  EXPECT_EQ(connector.connector(), direct::shared_direct_connector());

  const auto destination = session::socks_addr_from_host_port("dns.test", 53).value();
  const std::optional<session::SocketAddr> src = session::SocketAddr{session::IpAddr(), 5000};
  log::CaptureSink logs;
  auto channel = run(connector.connect_datagram(nullptr, src, destination, nullptr));
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->chain()->names(), (std::vector<std::string>{"P"}));
  ASSERT_EQ(proxy->calls, (std::vector<std::string>{"connect_datagram_with_connector"}));
  EXPECT_EQ(proxy->sessions.at(0).network, session::Network::Udp);
  EXPECT_EQ(proxy->sessions.at(0).destination, destination);
  EXPECT_EQ(proxy->sessions.at(0).iface, nullptr);
  EXPECT_EQ(proxy->last_connector, direct::shared_direct_connector());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(ProxyConnectorTest, ProxyErrorsComeBackUnchanged) {
  asio::io_context io;
  auto proxy = std::make_shared<PipeHandler>(io.get_executor(), "P");
  proxy->failure = IoError(session::IoErrorKind::ConnectionRefused, "connection refused");
  ProxyConnector connector(proxy);
  EXPECT_EQ(run(connector.connect_stream(nullptr, "h.test", 1, nullptr)).error(), *proxy->failure);
  EXPECT_EQ(run(connector.connect_datagram(nullptr, std::nullopt, session::SocksAddr(), nullptr)).error(),
            *proxy->failure);
  // A name the address form cannot hold never reaches the proxy.
  EXPECT_EQ(run(connector.connect_stream(nullptr, std::string(256, 'a'), 1, nullptr)).error().message(),
            "domain too long");
  EXPECT_EQ(proxy->calls.size(), 2u);
}

TEST_F(ProxyConnectorTest, ThroughAHandlerWithoutConnectorSupport) {
  // REJECT keeps the default with-connector operations.
  ProxyConnector connector(proxy::direct::process_reject());
  log::CaptureSink logs;
  EXPECT_EQ(run(connector.connect_stream(nullptr, "h.test", 80, nullptr)).error(),
            IoError::other("tcp relay not supported for Reject"));
  EXPECT_TRUE(logs.contains("tcp relay not supported for Reject"));
  EXPECT_EQ(run(connector.connect_datagram(nullptr, std::nullopt, session::SocksAddr(), nullptr)).error(),
            IoError::other("udp relay not supported for Reject"));
}

using ConnectorSlotTest = LogLevel;

TEST_F(ConnectorSlotTest, FallsBackToTheSharedDirectConnector) {
  ConnectorSlot slot;
  EXPECT_EQ(slot.registered(), nullptr);
  log::CaptureSink logs;
  EXPECT_EQ(slot.select("Vmess(V)"), direct::shared_direct_connector());
  EXPECT_EQ(direct::shared_direct_connector()->debug_text(), "DirectConnector");
  EXPECT_TRUE(logs.events().empty());

  asio::io_context io;
  auto first = std::make_shared<const ProxyConnector>(std::make_shared<PipeHandler>(io.get_executor(), "P"));
  std::weak_ptr<const ProxyConnector> first_weak = first;
  slot.replace(first);
  first.reset();
  EXPECT_EQ(slot.select("Vmess(V)"), slot.registered());
  EXPECT_TRUE(logs.contains("Vmess(V) is connecting via ProxyConnector { proxy: Socks5(P) }"));

  // Registering again replaces the connector and lets the old one go.
  slot.replace(std::make_shared<const ProxyConnector>(std::make_shared<PipeHandler>(io.get_executor(), "R")));
  EXPECT_TRUE(first_weak.expired());
  EXPECT_EQ(slot.registered()->debug_text(), "ProxyConnector { proxy: Socks5(R) }");
}

// A protocol handler in miniature: dials its own server through the given
// connector and answers with a chain of its own.
class HopHandler final : public stream::OutboundHandler {
 public:
  HopHandler(std::string name, std::string server) : name_(std::move(name)), server_(std::move(server)) {}
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session&, const ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("unused"));
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const session::Session&,
                                                               const ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("unused"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::TcpOnly;
  }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(const session::Session& s,
                                                                          const ResolverPtr& r,
                                                                          const ConnectorPtr& c) const override {
    targets.push_back(session::socks_addr_display(s.destination));
    auto stream = co_await c->connect_stream(r, server_, 1080, s.iface);
    if (!stream) co_return std::unexpected(stream.error());
    co_return stream::new_chained_stream(std::move(*stream), name_);
  }
  mutable std::vector<std::string> targets;

 private:
  std::string name_, server_;
};

TEST(ProxyConnectorChain, NestedConnectorsReachEachHopInTurn) {
  // A relay of A then B then the target: B's server is reached through A,
  // A's directly.
  asio::io_context io;
  auto a = std::make_shared<PipeHandler>(io.get_executor(), "A");
  auto b = std::make_shared<HopHandler>("B", "b.server");
  auto via_a = std::make_shared<const ProxyConnector>(a);
  ProxyConnector via_b(b, via_a);
  auto stream = run(via_b.connect_stream(nullptr, "target.test", 443, nullptr));
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"B"}));
  EXPECT_EQ(b->targets, (std::vector<std::string>{"target.test:443"}));
  ASSERT_EQ(a->sessions.size(), 1u);
  EXPECT_EQ(session::socks_addr_display(a->sessions[0].destination), "b.server:1080");
  EXPECT_EQ(a->last_connector, direct::shared_direct_connector());
}

}  // namespace
}  // namespace vexo::engine::proxy::utils
