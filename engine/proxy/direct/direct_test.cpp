#include "engine/proxy/direct/direct.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/dns/resolver_test_base.hpp"
#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/direct/direct_datagram.hpp"
#include "engine/proxy/direct/direct_protocol.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "platform/fake/fake_socket_pinning.hpp"
#include "platform/linux/socket_pinning_linux.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::proxy::direct {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using stream::ProxyDatagram;
using stream::ProxyStream;
using platform::testing::EnterNamespace;
using platform::testing::TwoPathNetwork;
using session::IoError;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
SocketAddr addr(std::string_view ip, std::uint16_t port) {
  return SocketAddr{asio::ip::make_address(std::string(ip)), port};
}
SocksAddr name(std::string host, std::uint16_t port) { return SocksAddr::domain(std::move(host), port).value(); }

// Runs `task` on `io` until it ends; whatever else is still waiting on
// `io` (servers) is abandoned.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Answers from a table; counts what it was asked.
class FakeResolver final : public dns::ResolverTestBase {
 public:
  struct Answer {
    std::optional<session::IpAddr> ip = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    bool throws = false;
  };
  std::map<std::string, Answer> table;
  std::vector<std::string> asked;     // resolve
  std::vector<std::string> asked_v4;  // resolve_v4

  asio::awaitable<dns::ResolveResult> resolve(std::string host, bool enhanced) override {
    EXPECT_FALSE(enhanced);
    asked.push_back(host);
    co_return answer(host);
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool) override {
    asked_v4.push_back(host);
    co_return answer(host);
  }

 private:
  dns::ResolveResult answer(const std::string& host) {
    auto it = table.find(host);
    if (it == table.end()) return std::optional<session::IpAddr>{};
    if (it->second.throws) throw std::runtime_error("resolver blew up");
    if (it->second.error) return std::unexpected(*it->second.error);
    return it->second.ip;
  }
};

session::IpAddr ip(std::string_view text) { return asio::ip::make_address(std::string(text)); }

// Echoes every connection accepted on `acceptor`.
asio::awaitable<void> tcp_echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [p = std::move(peer)]() mutable -> asio::awaitable<void> {
          std::array<char, 1024> buf{};
          for (;;) {
            auto [rec, n] = co_await p.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            co_await asio::async_write(p, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
          }
        },
        asio::detached);
  }
}

// Answers every datagram with "echo:" and the datagram.
asio::awaitable<void> udp_echo_server(udp::socket& socket) {
  std::array<char, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string reply = "echo:" + std::string(buf.data(), n);
    co_await socket.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::string> tcp_round_trip(ProxyStream& stream, std::string text) {
  if (auto w = co_await stream.write(bytes(text)); !w) co_return "write: " + w.error().message();
  std::string back;
  std::array<std::uint8_t, 64> buf{};
  while (back.size() < text.size()) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return "read ended: " + back;
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

std::string text_of(const Bytes& data) { return std::string(data.begin(), data.end()); }

// One datagram out and the reply back, as "SRC|DST|DATA" or the error.
asio::awaitable<std::string> udp_round_trip(ProxyDatagram& channel, SocksAddr to, std::string text) {
  stream::UdpPacket packet{bytes(text), SocksAddr(addr("127.0.0.1", 5000)), std::move(to), std::nullopt};
  if (auto sent = co_await channel.send_to(std::move(packet)); !sent) co_return "error: " + sent.error().message();
  auto reply = co_await channel.recv_from();
  if (!reply) co_return "ended";
  co_return session::socks_addr_display(reply->src_addr) + "|" + session::socks_addr_display(reply->dst_addr) + "|" +
      text_of(reply->data);
}

Session tcp_session(SocksAddr destination) {
  Session s;
  s.destination = std::move(destination);
  return s;
}

Session udp_session(SocksAddr destination, SocketAddr source = addr("127.0.0.1", 5000)) {
  Session s;
  s.network = session::Network::Udp;
  s.source = source;
  s.destination = std::move(destination);
  return s;
}

TEST(Direct, IdentityAndConverter) {
  Direct direct("my-direct");
  EXPECT_EQ(direct.name(), "my-direct");
  EXPECT_EQ(direct.handler_name(), "DIRECT");
  EXPECT_EQ(direct.debug_text(), R"(Direct { name: "my-direct" })");
  EXPECT_EQ(direct.outbound_type(), OutboundType::Direct);
  EXPECT_EQ(direct.dialer_proxy_name(), std::nullopt);
  EXPECT_EQ(direct.server_host(), std::nullopt);
  EXPECT_EQ(direct.as_group(), nullptr);
  asio::io_context io;
  EXPECT_TRUE(run_on(io, direct.support_udp()));
  EXPECT_EQ(run_on(io, direct.support_connector()), ConnectorSupport::All);
  ASSERT_EQ(direct.as_plain_proxy(), &direct);
  EXPECT_EQ(run_on(io, direct.proxy_json()), nlohmann::ordered_json::object());

  proxy::registry::clear_outbound_factories();
  register_protocol();
  std::vector<schema::OutboundDefinition> records{
      schema::OutboundDefinition("direct", "home", std::nullopt, OutboundDirect{"home"})};
  auto handlers = outbound::load_outbound_proxies(records);
  proxy::registry::clear_outbound_factories();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->handler_name(), "DIRECT");
  ASSERT_NE(dynamic_cast<Direct*>(handlers[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<Direct*>(handlers[0].get())->name(), "home");
}

TEST(Direct, RelaysTcpToALoopbackEchoServer) {
  asio::io_context io;
  auto listener = stream::create_tcp_listener(io.get_executor(), addr("::", 0));
  ASSERT_TRUE(listener) << listener.error().message();
  const std::uint16_t port = listener->local_endpoint().port();
  asio::co_spawn(io, tcp_echo_server(*listener), asio::detached);

  auto resolver = std::make_shared<FakeResolver>();
  resolver->table["echo.test"] = {ip("127.0.0.1")};
  resolver->table["broken.test"] = {std::nullopt, "name server timed out"};
  Direct direct;

  struct Case {
    const char* what;
    SocksAddr destination;
    stream::ResolverPtr resolver;
    std::string expect;
  };
  const std::vector<Case> cases{
      {"IP destination", addr("127.0.0.1", port), resolver, "ping 1"},
      {"name through the resolver", name("echo.test", port), resolver, "ping 2"},
      {"name without an address", name("nowhere.test", port), resolver, "no dns result"},
      {"resolver error", name("broken.test", port), resolver, "name server timed out"},
      // Without a resolver DIRECT asks the system (localhost is in the hosts file).
      {"system resolver", name("localhost", port), nullptr, "ping 3"},
  };
  for (const auto& c : cases) {
    auto outcome = run_on(io, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await direct.connect_stream(tcp_session(c.destination), c.resolver);
      if (!stream) co_return stream.error().message();
      EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"DIRECT"}) << c.what;
      co_return co_await tcp_round_trip(**stream, c.expect);
    }());
    EXPECT_EQ(outcome, c.expect) << c.what;
  }
  // The IP destination never reached the resolver.
  EXPECT_EQ(resolver->asked, (std::vector<std::string>{"echo.test", "nowhere.test", "broken.test"}));
}

// Two UDP echo servers on loopback addresses, for the datagram tests.
class DirectUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      servers_.emplace_back(io_, udp::endpoint(asio::ip::make_address(host), 0));
      asio::co_spawn(io_, udp_echo_server(servers_.back()), asio::detached);
    }
    resolver_->table["one.test"] = {ip("127.0.0.1")};
    resolver_->table["two.test"] = {ip("127.0.0.2")};
  }
  std::uint16_t port(std::size_t i) const { return servers_[i].local_endpoint().port(); }
  SocketAddr server(std::size_t i) const { return stream::from_endpoint(servers_[i].local_endpoint()); }

  asio::io_context io_;
  std::deque<udp::socket> servers_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(DirectUdp, RepliesCarryTheNameTheClientSentTo) {
  Direct direct;
  auto result = run_on(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto channel = co_await direct.connect_datagram(udp_session(name("one.test", port(0))), resolver_);
    if (!channel) co_return std::vector<std::string>{channel.error().message()};
    EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"DIRECT"});
    out.push_back(co_await udp_round_trip(**channel, name("one.test", port(0)), "a"));
    // Two names in a row: each packet resolves its own name.
    out.push_back(co_await udp_round_trip(**channel, name("two.test", port(1)), "b"));
    out.push_back(co_await udp_round_trip(**channel, name("one.test", port(0)), "c"));
    // An IP destination comes back as the IP.
    out.push_back(co_await udp_round_trip(**channel, server(1), "d"));
    out.push_back(co_await udp_round_trip(**channel, name("nowhere.test", port(0)), "e"));
    co_return out;
  }());
  const std::string p0 = std::to_string(port(0));
  const std::string p1 = std::to_string(port(1));
  EXPECT_EQ(result, (std::vector<std::string>{
                        "one.test:" + p0 + "|0.0.0.0:0|echo:a",
                        "two.test:" + p1 + "|0.0.0.0:0|echo:b",
                        "one.test:" + p0 + "|0.0.0.0:0|echo:c",
                        "127.0.0.2:" + p1 + "|0.0.0.0:0|echo:d",
                        "error: resolve domain failed: nowhere.test",
                    }));
  // The hint asked resolve once; the IPv4 socket's packets asked resolve_v4,
  // once per packet.
  EXPECT_EQ(resolver_->asked, std::vector<std::string>{"one.test"});
  EXPECT_EQ(resolver_->asked_v4, (std::vector<std::string>{"one.test", "two.test", "one.test", "nowhere.test"}));
}

TEST_F(DirectUdp, ResolutionFailuresConcernOnePacket) {
  resolver_->table["broken.test"] = {std::nullopt, "server failure"};
  resolver_->table["panic.test"] = {std::nullopt, std::nullopt, true};
  auto socket = stream::new_udp_socket(io_.get_executor(), std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(socket);
  DirectDatagram channel(std::move(*socket), resolver_, nullptr);
  auto result = run_on(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(co_await udp_round_trip(channel, name("broken.test", 9), "x"));
    out.push_back(co_await udp_round_trip(channel, name("panic.test", 9), "y"));
    out.push_back(co_await udp_round_trip(channel, server(0), "z"));
    co_return out;
  }());
  EXPECT_EQ(result,
            (std::vector<std::string>{"error: resolve domain failed", "error: DNS task panicked: resolver blew up",
                                      session::to_string(server(0)) + "|0.0.0.0:0|echo:z"}));
}

TEST_F(DirectUdp, CloseEndsAWaitingReceive) {
  auto socket = stream::new_udp_socket(io_.get_executor(), std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(socket);
  DirectDatagram channel(std::move(*socket), resolver_, nullptr);
  auto ended = run_on(io_, [&]() -> asio::awaitable<bool> {
    bool done = false;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { done = !(co_await channel.recv_from()); }, asio::detached);
    // Nothing pending: close only flushes nothing, then ends the receive.
    auto closed = co_await channel.close();
    EXPECT_TRUE(closed);
    asio::steady_timer settle(io_, std::chrono::milliseconds(0));
    co_await settle.async_wait(asio::use_awaitable);
    co_return done && !(co_await channel.recv_from());
  }());
  EXPECT_TRUE(ended);
}

TEST_F(DirectUdp, ReplyNamesAreForgottenAfterSixtySeconds) {
  auto clock = std::make_shared<DirectDatagram::Clock::time_point>(DirectDatagram::Clock::now());
  auto socket = stream::new_udp_socket(io_.get_executor(), std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(socket);
  const auto client = socket->local_endpoint();
  DirectDatagram channel(std::move(*socket), resolver_, nullptr, [clock] { return *clock; });
  // The first server speaks up on its own, as a peer to which nothing was
  // sent lately does.
  auto unsolicited = [&](std::string text) -> asio::awaitable<std::string> {
    co_await servers_[0].async_send_to(
        asio::buffer(text), udp::endpoint(asio::ip::address_v4::loopback(), client.port()), asio::use_awaitable);
    auto packet = co_await channel.recv_from();
    co_return packet ? session::socks_addr_display(packet->src_addr) : "ended";
  };
  const std::string p0 = std::to_string(port(0));
  auto result = run_on(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(co_await udp_round_trip(channel, name("one.test", port(0)), "a"));
    *clock += std::chrono::seconds(59);
    out.push_back(co_await unsolicited("still known"));
    *clock += std::chrono::seconds(1);
    // A later send purges entries 60 s old or older.
    out.push_back(co_await udp_round_trip(channel, server(1), "b"));
    out.push_back(co_await unsolicited("forgotten"));
    co_return out;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"one.test:" + p0 + "|0.0.0.0:0|echo:a", "one.test:" + p0,
                                              session::to_string(server(1)) + "|0.0.0.0:0|echo:b", "127.0.0.1:" + p0}));
}

TEST_F(DirectUdp, IpV6ClientsReachIpV4Destinations) {
  Direct direct;
  resolver_->table["nohint.test"] = {};  // no address for the hint
  auto result = run_on(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // IPv4 destination for an IPv6 client: an IPv4 socket.
    auto v4 = co_await direct.connect_datagram(udp_session(server(0), addr("::1", 5000)), resolver_);
    if (!v4) co_return std::vector<std::string>{"v4: " + v4.error().message()};
    out.push_back(co_await udp_round_trip(**v4, server(0), "a"));
    // No hint: a dual-stack IPv6 socket, whose names go through resolve.
    auto v6 = co_await direct.connect_datagram(udp_session(name("nohint.test", 1), addr("::1", 5000)), resolver_);
    if (!v6) co_return std::vector<std::string>{"v6: " + v6.error().message()};
    out.push_back(co_await udp_round_trip(**v6, name("one.test", port(0)), "b"));
    co_return out;
  }());
  const std::string p0 = std::to_string(port(0));
  EXPECT_EQ(result, (std::vector<std::string>{"127.0.0.1:" + p0 + "|0.0.0.0:0|echo:a",
                                              "one.test:" + p0 + "|0.0.0.0:0|echo:b"}));
  EXPECT_EQ(resolver_->asked, (std::vector<std::string>{"nohint.test", "one.test"}));
  EXPECT_TRUE(resolver_->asked_v4.empty());
}

// A connector that hands out one end of an in-memory pipe, with a chain of
// its own, and records where it was asked to go.
class PipeConnector final : public stream::Connector {
 public:
  explicit PipeConnector(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::string debug_text() const override { return "PipeConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const ResolverPtr&, const std::string& host,
                                                           std::uint16_t port,
                                                           const stream::InterfacePtr& iface) const override {
    asked = host + ":" + std::to_string(port) + (iface ? " via " + iface->name : "");
    auto [mine, theirs] = stream::make_memory_stream_pair(ex_);
    peer = std::move(theirs);
    co_return stream::chained_stream(std::move(mine), "dialer");
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const ResolverPtr&, const std::optional<SocketAddr>& src,
                                                               const SocksAddr& destination,
                                                               const stream::InterfacePtr&) const override {
    asked = "udp " + session::socks_addr_display(destination) + (src ? " from a source" : "");
    co_return std::unexpected(IoError::other("no datagrams here"));
  }
  mutable std::string asked;
  mutable ProxyStreamPtr peer;

 private:
  asio::any_io_executor ex_;
};

TEST(Direct, ThroughAConnectorTheChainIsDirectAlone) {
  asio::io_context io;
  auto connector = std::make_shared<PipeConnector>(io.get_executor());
  Direct direct;
  Session s = tcp_session(name("server.test", 8443));
  s.iface = std::make_shared<session::OutboundInterface>(
      session::OutboundInterface{"wan0", std::nullopt, std::nullopt, std::nullopt});
  auto chain = run_on(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto stream = co_await direct.connect_stream_with_connector(s, nullptr, connector);
    if (!stream) co_return std::vector<std::string>{stream.error().message()};
    co_return (*stream)->chain()->names();
  }());
  EXPECT_EQ(chain, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(connector->asked, "server.test:8443 via wan0");

  s.network = session::Network::Udp;
  auto failed = run_on(io, direct.connect_datagram_with_connector(s, nullptr, connector));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no datagrams here");
  EXPECT_EQ(connector->asked, "udp server.test:8443");
}

TEST(SystemResolver, LiteralsAndHostsFile) {
  asio::io_context io;
  auto& resolver = *dns::shared_system_resolver();
  EXPECT_EQ(run_on(io, resolver.resolve("192.0.2.7", false)).value(), ip("192.0.2.7"));
  EXPECT_EQ(run_on(io, resolver.resolve_v4("2001:db8::1", false)).value(), std::nullopt);
  EXPECT_EQ(run_on(io, resolver.resolve_v4("localhost", false)).value(), ip("127.0.0.1"));
}

// ---------------------------------------------------------------- in namespaces

class DirectInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto made = TwoPathNetwork::create();
    ASSERT_TRUE(made) << made.error();
    net_.emplace(std::move(*made));
    platform::set_socket_pinning(std::make_shared<platform::LinuxSocketPinning>(platform::LinuxPinMode::Device));
  }
  void TearDown() override { platform::set_socket_pinning(nullptr); }

  std::shared_ptr<session::OutboundInterface> client_iface(const char* dev) {
    auto i = std::make_shared<session::OutboundInterface>();
    i->name = dev;
    if (std::string_view(dev) == "c1") {
      i->ipv4 = std::array<std::uint8_t, 4>{10, 201, 1, 1};
      i->ipv6 = asio::ip::make_address_v6("fd00:201:1::1").to_bytes();
    } else {
      i->ipv4 = std::array<std::uint8_t, 4>{10, 201, 2, 1};
    }
    return i;
  }

  asio::io_context io_;
  std::optional<TwoPathNetwork> net_;
};

TEST_F(DirectInNamespaces, TcpAndUdpLeaveThroughTheSessionInterface) {
  std::optional<tcp::acceptor> listener;
  std::optional<udp::socket> udp_server;
  {
    EnterNamespace in_server(net_->server);
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    listener.emplace(io_, tcp::endpoint(asio::ip::make_address(TwoPathNetwork::kServer), 0));
    udp_server.emplace(io_, udp::endpoint(asio::ip::make_address(TwoPathNetwork::kServer), 0));
  }
  const SocketAddr tcp_at = stream::from_endpoint(listener->local_endpoint());
  const SocketAddr udp_at = stream::from_endpoint(udp_server->local_endpoint());
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();

  Direct direct;
  Session tcp = tcp_session(tcp_at);
  tcp.iface = client_iface("c2");
  Session udp = udp_session(udp_at);
  udp.iface = client_iface("c2");
  auto seen = run_on(io_, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto stream = co_await direct.connect_stream(tcp, nullptr);
    if (!stream) co_return std::vector<std::string>{"tcp: " + stream.error().message()};
    auto peer = co_await listener->async_accept(asio::use_awaitable);
    out.push_back(peer.remote_endpoint().address().to_string());

    auto channel = co_await direct.connect_datagram(udp, nullptr);
    if (!channel) co_return std::vector<std::string>{"udp: " + channel.error().message()};
    asio::co_spawn(io_, udp_echo_server(*udp_server), asio::detached);
    out.push_back(co_await udp_round_trip(**channel, udp_at, "hi"));
    co_return out;
  }());
  EXPECT_EQ(seen,
            (std::vector<std::string>{TwoPathNetwork::kClientC2, session::to_string(udp_at) + "|0.0.0.0:0|echo:hi"}));
}

TEST_F(DirectInNamespaces, UnreachableNetworkRepinsAtMostOnceASecond) {
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  const std::string repinned = "udp socket pinned to its interface again after a send found the network unreachable";
  auto repins = [&] {
    auto events = logs.events();
    return std::count_if(events.begin(), events.end(), [&](const log::Event& e) { return e.message == repinned; });
  };

  // An IPv6 socket pinned to c1, sending where c1 has no route.
  auto iface = client_iface("c1");
  const SocketAddr nowhere = addr("fd00:999::1", 53);
  auto socket = stream::new_udp_socket(io_.get_executor(), std::nullopt, iface.get(), nowhere);
  ASSERT_TRUE(socket) << socket.error().message();
  auto clock = std::make_shared<DirectDatagram::Clock::time_point>(DirectDatagram::Clock::now());
  DirectDatagram channel(std::move(*socket), nullptr, iface, [clock] { return *clock; });
  auto send = [&]() {
    return run_on(io_, channel.send_to(stream::UdpPacket{bytes("x"), SocksAddr(), SocksAddr(nowhere), std::nullopt}));
  };

  auto first = send();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), std::strerror(ENETUNREACH));
  EXPECT_EQ(repins(), 1);
  *clock += std::chrono::milliseconds(999);
  auto second = send();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), std::strerror(ENETUNREACH));
  EXPECT_EQ(repins(), 1) << "a second failure within a second is returned unchanged";
  *clock += std::chrono::milliseconds(1);
  EXPECT_FALSE(send());
  EXPECT_EQ(repins(), 2);

  // A packet that could not be sent stays pending with its resolution: a
  // later flush does not ask the resolver again.
  auto resolver = std::make_shared<FakeResolver>();
  resolver->table["far.test"] = {ip("fd00:999::1")};
  DirectDatagram named(std::move(*stream::new_udp_socket(io_.get_executor(), std::nullopt, iface.get(), nowhere)),
                       resolver, iface, [clock] { return *clock; });
  EXPECT_FALSE(
      run_on(io_, named.send_to(stream::UdpPacket{bytes("y"), SocksAddr(), name("far.test", 53), std::nullopt})));
  EXPECT_FALSE(run_on(io_, named.flush()));
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"far.test"});

  // When pinning fails, the first send's error stands.
  auto fake = std::make_shared<platform::FakeSocketPinning>();
  fake->fail_with(platform::SocketError{"No such device", ENODEV});
  platform::set_socket_pinning(fake);
  *clock += std::chrono::seconds(1);
  auto gone = send();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), std::strerror(ENETUNREACH));
  EXPECT_EQ(fake->calls().size(), 1u);
  EXPECT_TRUE(logs.contains("udp socket could not be pinned to its interface again; the adapter may still be gone"));
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace vexo::engine::proxy::direct
