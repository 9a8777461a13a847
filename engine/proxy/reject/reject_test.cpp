/*
 * Checks the REJECT handler directly and then through the registry and the outbound loader. The
 * direct test runs each coroutine to its result while a log sink captures events; the loader test
 * registers the protocol, builds handlers from hand-made definitions and looks at the names they
 * keep.
 */
#include "engine/proxy/reject/reject.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/stream/connector.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/reject/reject_protocol.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::reject {
namespace {

using vexo::engine::test_support::run;

namespace asio = boost::asio;
using session::IoError;

// Never asked: REJECT does not dial.
class UnusedConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "UnusedConnector"; }
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const stream::ResolverPtr&, const std::string&, std::uint16_t, const stream::InterfacePtr&) const override {
    // ADD_FAILURE marks the test failed but does not stop it, so the coroutine still has to return
    // a result.
    ADD_FAILURE() << "REJECT dialed";
    co_return std::unexpected(IoError::other("unused"));
  }
  asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const stream::ResolverPtr&, const std::optional<session::SocketAddr>&, const session::SocksAddr&,
      const stream::InterfacePtr&) const override {
    ADD_FAILURE() << "REJECT dialed";
    co_return std::unexpected(IoError::other("unused"));
  }
};

TEST(Reject, RefusesEverythingWithItsTexts) {
  Reject reject("block-all");
  EXPECT_EQ(reject.name(), "block-all");
  EXPECT_EQ(reject.handler_name(), "REJECT");
  EXPECT_EQ(reject.debug_text(), R"(Reject { name: "block-all" })");
  EXPECT_EQ(reject.outbound_type(), stream::OutboundType::Reject);
  EXPECT_EQ(reject.dialer_proxy_name(), std::nullopt);
  EXPECT_FALSE(run(reject.support_udp()));
  EXPECT_EQ(run(reject.support_connector()), stream::ConnectorSupport::TcpOnly);
  // Compares addresses: the plain proxy view is the handler itself, not a copy.
  ASSERT_EQ(reject.as_plain_proxy(), &reject);
  EXPECT_EQ(run(reject.proxy_json()), nlohmann::ordered_json::object());

  // Installed before the first connection so that the empty check below covers both refusals.
  log::CaptureSink logs;
  session::Session s;
  s.destination = session::SocksAddr::domain("blocked.test", 443).value();
  EXPECT_EQ(run(reject.connect_stream(s, nullptr)).error(), IoError::other("REJECT"));
  s.network = session::Network::Udp;
  EXPECT_EQ(run(reject.connect_datagram(s, nullptr)).error(), IoError::other("REJECT"));
  EXPECT_TRUE(logs.events().empty()) << "REJECT never logs";

  auto connector = std::make_shared<UnusedConnector>();
  // Reject does not override the connector forms, so the inherited defaults answer. The stream
  // form also logs its text at Error level while the datagram form logs nothing, which is why the
  // sink is cleared between the two.
  EXPECT_EQ(run(reject.connect_stream_with_connector(s, nullptr, connector)).error(),
            IoError::other("tcp relay not supported for Reject"));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, log::Level::Error);
  EXPECT_EQ(logs.events()[0].message, "tcp relay not supported for Reject");
  logs.clear();
  EXPECT_EQ(run(reject.connect_datagram_with_connector(s, nullptr, connector)).error(),
            IoError::other("udp relay not supported for Reject"));
  EXPECT_TRUE(logs.events().empty());
}

TEST(Reject, ConverterKeepsTheEntryName) {
  // The registry is shared by the whole process; clearing it first keeps factories of other tests
  // out of this one.
  proxy::registry::clear_outbound_factories();
  register_protocol();
  std::vector<schema::OutboundDefinition> records{
      schema::OutboundDefinition("reject", "ads", std::nullopt, OutboundReject{"ads"}),
      schema::OutboundDefinition("reject", "REJECT", std::nullopt, OutboundReject{"REJECT"})};
  auto handlers = outbound::load_outbound_proxies(records);
  // The handlers are already built and outlive their factory, so the registry can be emptied
  // before they are checked.
  proxy::registry::clear_outbound_factories();
  ASSERT_EQ(handlers.size(), 2u);
  for (const auto& h : handlers) EXPECT_EQ(h->handler_name(), "REJECT");
  // The cast to a reference throws std::bad_cast if the loader built another type, which fails the
  // test.
  EXPECT_EQ(dynamic_cast<Reject&>(*handlers[0]).name(), "ads");
  EXPECT_EQ(dynamic_cast<Reject&>(*handlers[1]).name(), "REJECT");
}

}  // namespace
}  // namespace vexo::engine::proxy::reject
