#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::direct {
namespace {

using vexo::engine::test_support::run;
using namespace stream;  // NOLINT: the interface under test

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

asio::awaitable<Bytes> read_to_end(ProxyStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 3> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A connector that hands out one end of a memory pair, as if it had gone
// through an outbound named "relay-1".
class PipeConnector final : public Connector {
 public:
  explicit PipeConnector(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::string debug_text() const override { return "PipeConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string& host,
                                                           std::uint16_t port,
                                                           const InterfacePtr& iface) const override {
    last_destination = host + ":" + std::to_string(port);
    last_iface = iface;
    auto [mine, theirs] = make_memory_stream_pair(ex_);
    peer = std::move(theirs);
    co_return new_chained_stream(std::move(mine), "relay-1");
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr&,
                                                               const std::optional<session::SocketAddr>&,
                                                               const session::SocksAddr&,
                                                               const InterfacePtr&) const override {
    co_return std::unexpected(IoError::other("no udp"));
  }

  mutable std::string last_destination;
  mutable InterfacePtr last_iface;
  mutable ProxyStreamPtr peer;

 private:
  asio::any_io_executor ex_;
};

TEST(BuiltinHandlers, RejectRefusesEverything) {
  const auto& reject = process_reject();
  EXPECT_EQ(reject, process_reject());
  EXPECT_EQ(reject->handler_name(), "REJECT");
  EXPECT_EQ(reject->outbound_type(), OutboundType::Reject);
  EXPECT_EQ(reject->debug_text(), R"(Reject { name: "REJECT" })");
  EXPECT_EQ(reject->dialer_proxy_name(), std::nullopt);
  EXPECT_EQ(reject->server_host(), std::nullopt);
  EXPECT_EQ(reject->as_group(), nullptr);

  log::CaptureSink logs;
  Session s;
  const ResolverPtr no_resolver;
  EXPECT_FALSE(run(reject->support_udp()));
  EXPECT_EQ(run(reject->support_connector()), ConnectorSupport::TcpOnly);
  EXPECT_EQ(run(reject->connect_stream(s, no_resolver)).error(), IoError::other("REJECT"));
  EXPECT_EQ(run(reject->connect_datagram(s, no_resolver)).error(), IoError::other("REJECT"));
  EXPECT_FALSE(logs.contains("tcp relay not supported for Reject"));

  asio::io_context io;
  ConnectorPtr connector = std::make_shared<PipeConnector>(io.get_executor());
  EXPECT_EQ(run(reject->connect_stream_with_connector(s, no_resolver, connector)).error(),
            IoError::other("tcp relay not supported for Reject"));
  EXPECT_TRUE(logs.contains("tcp relay not supported for Reject"));
  logs.clear();
  EXPECT_EQ(run(reject->connect_datagram_with_connector(s, no_resolver, connector)).error(),
            IoError::other("udp relay not supported for Reject"));
  EXPECT_TRUE(logs.events().empty());

  ASSERT_NE(reject->as_plain_proxy(), nullptr);
  EXPECT_EQ(run(reject->as_plain_proxy()->proxy_json()), nlohmann::ordered_json::object());
}

TEST(BuiltinHandlers, DirectGoesThroughAConnector) {
  const auto& direct = process_direct();
  EXPECT_EQ(direct->handler_name(), "DIRECT");
  EXPECT_EQ(direct->outbound_type(), OutboundType::Direct);
  EXPECT_TRUE(run(direct->support_udp()));
  EXPECT_EQ(run(direct->support_connector()), ConnectorSupport::All);
  EXPECT_EQ(run(direct->as_plain_proxy()->proxy_json()), nlohmann::ordered_json::object());

  asio::io_context io;
  auto connector = std::make_shared<PipeConnector>(io.get_executor());

  Session s;
  s.destination = session::socks_addr_from_host_port("server.test", 8443).value();
  session::OutboundInterface eth1;
  eth1.name = "eth1";
  s.iface = std::make_shared<const session::OutboundInterface>(eth1);
  Bytes at_relay;
  std::vector<std::string> chain, inner_chain;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await direct->connect_stream_with_connector(s, nullptr, connector);
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        chain = (*stream)->chain()->names();
        auto* chained = dynamic_cast<ChainedStream*>(stream->get());
        EXPECT_NE(chained, nullptr);
        if (chained) inner_chain = chained->inner().chain()->names();
        EXPECT_TRUE(co_await (*stream)->write(bytes("ping")));
        EXPECT_TRUE(co_await (*stream)->shutdown());
        at_relay = co_await read_to_end(*connector->peer);
        auto channel = co_await direct->connect_datagram_with_connector(s, nullptr, connector);
        if (!channel) failure = channel.error().message();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(connector->last_destination, "server.test:8443");
  EXPECT_EQ(connector->last_iface, s.iface);
  // DIRECT starts a chain of its own; the connector's stays below it.
  EXPECT_EQ(chain, (std::vector<std::string>{"DIRECT"}));
  EXPECT_EQ(inner_chain, (std::vector<std::string>{"relay-1"}));
  EXPECT_EQ(at_relay, bytes("ping"));
  EXPECT_EQ(failure, "no udp");
}

}  // namespace
}  // namespace vexo::engine::proxy::direct
