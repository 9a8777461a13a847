#include "engine/app/dispatcher/tcp_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/app/router/router.hpp"
#include "engine/common/sniffer/testdata/client_hello_builder.hpp"
#include "engine/config/rules.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/proxy/utils/throttled_log.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using stream::ProxyStream;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;
using session::Session;
using session::SocketAddr;
using test_support::run;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
IpAddr ip(const char* text) { return asio::ip::make_address(text); }

Session to_ip(const char* address, std::uint16_t port) {
  Session s;
  s.inbound_type = session::Type::Socks5;
  s.source = {ip("192.168.1.5"), 50123};
  s.destination = SocksAddr(ip(address), port);
  return s;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads until end of stream.
asio::awaitable<Bytes> read_all(ProxyStream& stream) {
  Bytes out;
  Bytes buf(8192);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// An outbound that hands each connect one end of an in-memory stream and
// keeps the other end, and the session it saw, for the test.
class MemoryOutbound final : public stream::OutboundHandler {
 public:
  explicit MemoryOutbound(std::string name, std::optional<IoError> fail = std::nullopt)
      : name_(std::move(name)), fail_(std::move(fail)) {}

  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const Session& session, const ResolverPtr&) const override {
    sessions.push_back(session);
    if (fail_) co_return std::unexpected(*fail_);
    auto [near, far_end] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    far.push_back(std::move(far_end));
    co_return stream::new_chained_stream(std::move(near), name_);
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const Session&,
                                                                       const ResolverPtr&) const override {
    co_return std::unexpected(IoError::other("no udp"));
  }

  // Waits for the next connect's far end.
  asio::awaitable<ProxyStream*> remote(std::size_t index = 0) const {
    while (far.size() <= index) co_await sleep_for(std::chrono::milliseconds(1));
    co_return far[index].get();
  }

  mutable std::vector<Session> sessions;
  mutable std::vector<ProxyStreamPtr> far;

 private:
  std::string name_;
  std::optional<IoError> fail_;
};

class MapLookup final : public OutboundLookup {
 public:
  std::map<std::string, OutboundHandlerPtr, std::less<>> handlers;
  OutboundHandlerPtr get_outbound(std::string_view name) const override {
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second;
  }
};

class TableResolver final : public ReverseResolver {
 public:
  bool fake = false;
  std::map<std::string, std::optional<std::string>> fake_pool;  // address text -> name
  std::map<std::string, std::string> cache;

  bool fake_ip_enabled() const override { return fake; }
  asio::awaitable<bool> fake_ip_exists(IpAddr a) override { co_return fake_pool.contains(a.to_string()); }
  asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(IpAddr a) override {
    auto it = fake_pool.find(a.to_string());
    co_return it == fake_pool.end() ? std::nullopt : it->second;
  }
  asio::awaitable<std::optional<std::string>> cached_for(IpAddr a) override {
    auto it = cache.find(a.to_string());
    co_return it == cache.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

std::shared_ptr<const router::Router> make_router(std::vector<std::array<std::string, 3>> lines) {
  router::RouterParams params;
  for (const auto& [kind, payload, target] : lines)
    params.rules.push_back(config::parse_rule(kind, payload, target).value());
  return router::Router::create(std::move(params)).value();
}

struct Fixture : ::testing::Test {
  // Declared first so that it outlives every stream the tests keep: the
  // in-memory streams close their channels on this context when they go.
  asio::io_context io;

  template <typename T>
  T go(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(std::chrono::seconds(30));
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      throw std::runtime_error("task did not finish");
    return future.get();
  }

  Fixture() {
    log::set_max_level(log::Level::Trace);
    if (std::getenv("VEXO_TEST_LOG")) log::install_stderr_sink();
  }
  ~Fixture() override { log::set_max_level(log::Level::Info); }

  TcpDispatcher make(RunMode mode = RunMode::Rule, std::shared_ptr<const router::Router> router = nullptr) {
    TcpDispatcherParams p;
    p.outbounds = lookup;
    p.router = router ? std::move(router) : make_router({});
    p.reverse_resolver = resolver;
    p.statistics = stats;
    p.mode = mode;
    return TcpDispatcher(std::move(p));
  }
  void add(std::shared_ptr<MemoryOutbound> h) { lookup->handlers[std::string(h->handler_name())] = std::move(h); }

  // One connection: the client writes `first`, then ends its side; the
  // remote end (if one was opened) answers `reply` and ends. Returns what
  // the remote received and what the client got back.
  std::pair<Bytes, Bytes> exchange(const TcpDispatcher& d, Session s, const MemoryOutbound& out,
                                   std::vector<Bytes> client_writes, Bytes reply = {}) {
    Bytes at_remote, at_client;
    const std::size_t index = out.far.size();
    go([&]() -> asio::awaitable<void> {
      auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
      auto script = [&]() -> asio::awaitable<void> {
        for (const auto& w : client_writes) EXPECT_TRUE(co_await client->write(w));
        EXPECT_TRUE(co_await client->shutdown());
        auto* remote = co_await out.remote(index);
        at_remote = co_await read_all(*remote);
        if (!reply.empty()) {
          EXPECT_TRUE(co_await remote->write(reply));
        }
        EXPECT_TRUE(co_await remote->shutdown());
        at_client = co_await read_all(*client);
      };
      co_await (d.dispatch_stream(std::move(s), std::move(inbound)) && script());
    }());
    return {at_remote, at_client};
  }

  // One connection that both ends close as soon as the remote end is open;
  // returns the statistics read while it was still open.
  Snapshot snapshot_while_open(const TcpDispatcher& d, Session s, const MemoryOutbound& out) {
    std::optional<Snapshot> during;
    const std::size_t index = out.far.size();
    go([&]() -> asio::awaitable<void> {
      auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
      auto script = [&]() -> asio::awaitable<void> {
        auto* remote = co_await out.remote(index);
        during = stats->statistics_snapshot();
        EXPECT_TRUE(co_await client->shutdown());
        EXPECT_TRUE(co_await remote->shutdown());
        co_await read_all(*client);
        co_await read_all(*remote);
      };
      co_await (d.dispatch_stream(std::move(s), std::move(inbound)) && script());
    }());
    return during.value();
  }

  std::shared_ptr<MapLookup> lookup = std::make_shared<MapLookup>();
  std::shared_ptr<TableResolver> resolver = std::make_shared<TableResolver>();
  StatisticsManagerPtr stats = StatisticsManager::create();
};

// ------------------------------------------------------------ end to end

using TcpDispatchEndToEnd = Fixture;

asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
  sock.shutdown(tcp::socket::shutdown_send);
}

TEST_F(TcpDispatchEndToEnd, RelaysThroughDirectToLoopbackEchoWithExactAccounting) {
  log::CaptureSink sink;
  auto d = make();  // no rule and no handler named MATCH: the built-in DIRECT
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 17;
  Bytes payload(kSize);
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  Bytes echoed;
  std::optional<Snapshot> during;

  go([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor echo(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::acceptor inbound(ex, {asio::ip::address_v4::loopback(), 0});
    auto echo_port = echo.local_endpoint().port();

    auto serve = [&]() -> asio::awaitable<void> {
      auto sock = co_await inbound.async_accept(asio::use_awaitable);
      auto peer = sock.remote_endpoint();
      Session s;
      s.inbound_type = session::Type::Socks5;
      s.source = {peer.address(), peer.port()};
      s.destination = SocksAddr(ip("127.0.0.1"), echo_port);
      co_await d.dispatch_stream(std::move(s), std::make_unique<stream::TcpStream>(std::move(sock)));
    };
    auto client = [&]() -> asio::awaitable<void> {
      tcp::socket sock(ex);
      co_await sock.async_connect(inbound.local_endpoint(), asio::use_awaitable);
      // A first round trip proves the connection is relayed and tracked.
      co_await asio::async_write(sock, asio::buffer(payload.data(), 1), asio::use_awaitable);
      Bytes one(1);
      co_await asio::async_read(sock, asio::buffer(one), asio::use_awaitable);
      during = stats->statistics_snapshot();
      auto send = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(sock, asio::buffer(payload.data() + 1, kSize - 1), asio::use_awaitable);
        sock.shutdown(tcp::socket::shutdown_send);
      };
      auto receive = [&]() -> asio::awaitable<void> {
        echoed = one;
        std::array<std::uint8_t, 65536> buf;
        for (;;) {
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          echoed.insert(echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
      };
      co_await (send() && receive());
    };
    co_await (echo_once(echo) && serve() && client());
  }());

  EXPECT_TRUE(echoed == payload) << "echoed " << echoed.size() << " of " << kSize << " bytes";
  ASSERT_TRUE(during.has_value());
  ASSERT_EQ(during->connections.size(), 1u);
  EXPECT_EQ(during->connections[0].rule, "Match");
  EXPECT_EQ(during->connections[0].rule_payload, "");
  EXPECT_EQ(during->connections[0].chains, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(during->connections[0].upload, 1u);
  EXPECT_EQ(during->connections[0].download, 1u);
  EXPECT_EQ(stats->upload_total(), kSize);
  EXPECT_EQ(stats->download_total(), kSize);
  EXPECT_EQ(stats->connection_count(), 0u);
  EXPECT_TRUE(sink.contains("no rule matched, using DIRECT"));
  EXPECT_TRUE(std::ranges::any_of(sink.events(), [&](const log::Event& e) {
    return e.message.ends_with(fmt::format("closed with {} bytes up, {} bytes down", kSize, kSize));
  }));
}

// ------------------------------------------------------------ restore

using TcpDispatchRestore = Fixture;

TEST_F(TcpDispatchRestore, DestinationReachesTheOutboundAsRestored) {
  struct Case {
    const char* what;
    bool fake;
    const char* address;
    std::optional<std::string> pool_name;  // entry in the fake pool
    const char* cached;                    // resolve-cache entry
    SocksAddr expected;
  };
  auto name = [](const char* n) { return *SocksAddr::domain(n, 8443); };
  const std::vector<Case> cases = {
      {"fake address with a name", true, "198.18.0.7", "shop.test", nullptr, name("shop.test")},
      {"fake mode, address outside the pool", true, "203.0.113.9", std::nullopt, nullptr,
       SocksAddr(ip("203.0.113.9"), 8443)},
      {"resolve cache hit", false, "203.0.113.9", std::nullopt, "cdn.test", name("cdn.test")},
      {"resolve cache miss", false, "203.0.113.9", std::nullopt, nullptr, SocksAddr(ip("203.0.113.9"), 8443)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    resolver = std::make_shared<TableResolver>();
    resolver->fake = c.fake;
    if (c.pool_name) resolver->fake_pool[c.address] = c.pool_name;
    if (c.cached) resolver->cache[c.address] = c.cached;
    auto out = std::make_shared<MemoryOutbound>("DIRECT");
    add(out);
    auto d = make(RunMode::Direct);
    // Port 8443 on an IP destination would be sniffed; keep it off here.
    auto s = to_ip(c.address, 8443);
    exchange(d, s, *out, {bytes("x")});
    ASSERT_EQ(out->sessions.size(), 1u);
    EXPECT_EQ(out->sessions[0].destination, c.expected);
  }
}

TEST_F(TcpDispatchRestore, FakeAddressWithoutNameIsDroppedUnanswered) {
  log::CaptureSink sink;
  resolver->fake = true;
  resolver->fake_pool["198.18.0.9"] = std::nullopt;
  auto out = std::make_shared<MemoryOutbound>("DIRECT");
  add(out);
  auto d = make(RunMode::Direct);
  Bytes got;
  go([&]() -> asio::awaitable<void> {
    auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    co_await d.dispatch_stream(to_ip("198.18.0.9", 80), std::move(inbound));
    got = co_await read_all(*client);
  }());
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(out->sessions.empty());
  EXPECT_TRUE(sink.contains("failed to reverse lookup fake ip: 198.18.0.9"));
  EXPECT_TRUE(sink.contains("failed to resolve destination [TCP] 192.168.1.5:50123 -> 198.18.0.9:80"));
}

// ------------------------------------------------------------ sniffing

using TcpDispatchSniff = Fixture;

TEST_F(TcpDispatchSniff, TlsHelloInTwoSegmentsRoutesByNameAndReachesRemoteUnchanged) {
  log::CaptureSink sink;
  auto proxy = std::make_shared<MemoryOutbound>("Proxy");
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(proxy);
  add(direct);
  auto d = make(RunMode::Rule, make_router({{"DOMAIN-SUFFIX", "shop.test", "Proxy"}}));
  auto hello = sniffer::testdata::tls_records(
      sniffer::testdata::client_hello({sniffer::testdata::sni_extension("www.shop.test")}));
  Bytes first(hello.begin(), hello.begin() + 20), second(hello.begin() + 20, hello.end());
  Bytes later = bytes("application data");
  auto [at_remote, at_client] = exchange(d, to_ip("203.0.113.5", 443), *proxy, {first, second, later}, bytes("reply"));
  Bytes expected = hello;
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(at_remote, expected);
  EXPECT_EQ(at_client, bytes("reply"));
  ASSERT_EQ(proxy->sessions.size(), 1u);
  EXPECT_EQ(proxy->sessions[0].sniffed_host, "www.shop.test");
  EXPECT_TRUE(direct->sessions.empty());
  EXPECT_TRUE(sink.contains("sniffed www.shop.test via tls for 203.0.113.5:443"));
  EXPECT_TRUE(sink.contains("matched [TCP] 192.168.1.5:50123 -> 203.0.113.5:443 to target Proxy[DomainSuffix]"));
  // Everything written to the remote was counted, sniffed bytes included.
  EXPECT_EQ(stats->upload_total(), expected.size());
  EXPECT_EQ(stats->download_total(), 5u);
}

// A sniffed name the rules cannot read as written never reaches them; one
// trailing dot is the same name.
TEST_F(TcpDispatchSniff, HostilePeerNamesAreNotRoutedAndOneTrailingDotMatches) {
  struct Case {
    std::string host;
    std::optional<std::string> sniffed;
    bool by_rule;
  };
  const std::vector<Case> cases{
      {"www.shop.test.", "www.shop.test.", true},
      {std::string("www.shop.test\0", 14), std::nullopt, false},
      {"www.shop.test\x1b", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(encoding::escape_control_bytes(c.host));
    auto proxy = std::make_shared<MemoryOutbound>("Proxy");
    auto direct = std::make_shared<MemoryOutbound>("DIRECT");
    add(proxy);
    add(direct);
    auto d = make(RunMode::Rule, make_router({{"DOMAIN-SUFFIX", "shop.test", "Proxy"}, {"MATCH", "", "DIRECT"}}));
    Bytes head = bytes("GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    exchange(d, to_ip("203.0.113.5", 80), c.by_rule ? *proxy : *direct, {head});
    const auto& routed = c.by_rule ? proxy->sessions : direct->sessions;
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].sniffed_host, c.sniffed);
  }
}

TEST_F(TcpDispatchSniff, NameDestinationAndOtherPortsAreNotSniffed) {
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(direct);
  auto d = make(RunMode::Direct);
  Bytes head = bytes("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  Session named = to_ip("1.1.1.1", 80);
  named.destination = *SocksAddr::domain("b.test", 80);
  exchange(d, named, *direct, {head});
  exchange(d, to_ip("1.1.1.1", 81), *direct, {head});
  ASSERT_EQ(direct->sessions.size(), 2u);
  EXPECT_FALSE(direct->sessions[0].sniffed_host.has_value());
  EXPECT_FALSE(direct->sessions[1].sniffed_host.has_value());
}

TEST_F(TcpDispatchSniff, HttpHeadWithoutEndStopsAt16384BytesAndKeepsEveryByte) {
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(direct);
  auto d = make(RunMode::Direct);
  Bytes head = bytes("GET / HTTP/1.1\r\nX-Long: ");
  head.resize(20000, 'a');
  // Written in pieces so the sniffer sees it grow.
  std::vector<Bytes> writes;
  for (std::size_t pos = 0; pos < head.size(); pos += 3000)
    writes.emplace_back(head.begin() + static_cast<std::ptrdiff_t>(pos),
                        head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), pos + 3000)));
  auto [at_remote, at_client] = exchange(d, to_ip("1.1.1.1", 8080), *direct, writes);
  EXPECT_EQ(at_remote, head);
  ASSERT_EQ(direct->sessions.size(), 1u);
  EXPECT_FALSE(direct->sessions[0].sniffed_host.has_value());
}

TEST_F(TcpDispatchSniff, SilentClientIsRoutedWithoutHostAfterTheDeadline) {
  // A real socket: the deadline cancels the pending read, which must
  // leave the later bytes for the relay.
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(direct);
  auto d = make(RunMode::Direct);
  const Bytes head = bytes("GET / HTTP/1.1\r\nHost: late.test\r\n\r\n");
  Bytes at_remote;
  go([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor inbound(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(ex);
    co_await client.async_connect(inbound.local_endpoint(), asio::use_awaitable);
    auto accepted = co_await inbound.async_accept(asio::use_awaitable);
    auto script = [&]() -> asio::awaitable<void> {
      auto* remote = co_await direct->remote();  // connects while the client says nothing
      co_await asio::async_write(client, asio::buffer(head), asio::use_awaitable);
      client.shutdown(tcp::socket::shutdown_send);
      at_remote = co_await read_all(*remote);
      EXPECT_TRUE(co_await remote->shutdown());
      std::array<char, 64> buf;
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(ec) << n;  // end of stream
    };
    co_await (d.dispatch_stream(to_ip("1.1.1.1", 80), std::make_unique<stream::TcpStream>(std::move(accepted))) &&
              script());
  }());
  ASSERT_EQ(direct->sessions.size(), 1u);
  EXPECT_FALSE(direct->sessions[0].sniffed_host.has_value());
  EXPECT_EQ(at_remote, head);
}

TEST_F(TcpDispatchSniff, SilentInMemoryClientKeepsItsLaterBytes) {
  // The read still waiting at the deadline is not cancelled; its bytes
  // reach the remote through the relay.
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(direct);
  auto d = make(RunMode::Direct);
  const Bytes head = bytes("GET / HTTP/1.1\r\nHost: late.test\r\n\r\n");
  Bytes at_remote;
  go([&]() -> asio::awaitable<void> {
    auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    auto script = [&]() -> asio::awaitable<void> {
      auto* remote = co_await direct->remote();
      EXPECT_TRUE(co_await client->write(head));
      EXPECT_TRUE(co_await client->write(bytes("more")));
      EXPECT_TRUE(co_await client->shutdown());
      at_remote = co_await read_all(*remote);
      EXPECT_TRUE(co_await remote->shutdown());
      co_await read_all(*client);
    };
    co_await (d.dispatch_stream(to_ip("1.1.1.1", 80), std::move(inbound)) && script());
  }());
  Bytes expected = head;
  expected.insert(expected.end(), {'m', 'o', 'r', 'e'});
  EXPECT_EQ(at_remote, expected);
  ASSERT_EQ(direct->sessions.size(), 1u);
  EXPECT_FALSE(direct->sessions[0].sniffed_host.has_value());
}

// ------------------------------------------------------------ targets

using TcpDispatchTargets = Fixture;

TEST_F(TcpDispatchTargets, ModeTargetsCarryNoRule) {
  for (auto [mode, target, text] :
       {std::tuple{RunMode::Global, "GLOBAL", "global"}, std::tuple{RunMode::Direct, "DIRECT", "direct"}}) {
    SCOPED_TRACE(text);
    log::CaptureSink sink;
    auto out = std::make_shared<MemoryOutbound>(target);
    add(out);
    auto d = make(mode, make_router({{"MATCH", "", "Elsewhere"}}));
    const Snapshot during = snapshot_while_open(d, to_ip("10.0.0.1", 22), *out);
    ASSERT_EQ(out->sessions.size(), 1u);
    ASSERT_EQ(during.connections.size(), 1u);
    EXPECT_EQ(during.connections[0].rule, "");
    EXPECT_EQ(during.connections[0].rule_payload, "");
    EXPECT_TRUE(
        sink.contains(fmt::format("dispatching [TCP] 192.168.1.5:50123 -> 10.0.0.1:22 to {}[{}]", target, text)));
  }
}

TEST_F(TcpDispatchTargets, MatchedRuleIsShownInTracking) {
  auto out = std::make_shared<MemoryOutbound>("Proxy");
  add(out);
  auto d = make(RunMode::Rule, make_router({{"IP-CIDR", "10.0.0.0/8", "Proxy"}}));
  const Snapshot during = snapshot_while_open(d, to_ip("10.0.0.1", 22), *out);
  ASSERT_EQ(during.connections.size(), 1u);
  EXPECT_EQ(during.connections[0].rule, "IPCIDR");
  EXPECT_EQ(during.connections[0].rule_payload, "10.0.0.0/8");
}

// A name from a peer cannot forge a log line: its control bytes, and those
// of the characters above ASCII that break lines (NEL, U+2028, U+2029), are
// shown escaped.
TEST_F(TcpDispatchTargets, PeerNamesAreEscapedInLogLines) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "\\x0a"},
      {"\xC2\x85", "\\xc2\\x85"},
      {"\xE2\x80\xA8", "\\xe2\\x80\\xa8"},
      {"\xE2\x80\xA9", "\\xe2\\x80\\xa9"},
  };
  for (const auto& [breaker, shown] : cases) {
    log::CaptureSink sink;
    auto out = std::make_shared<MemoryOutbound>("Proxy");
    add(out);
    auto d = make(RunMode::Rule, make_router({{"DOMAIN-KEYWORD", "forged", "Proxy"}}));
    Session named = to_ip("10.0.0.1", 80);
    named.destination = *SocksAddr::domain("a.test" + breaker + "[INFO] forged", 80);
    exchange(d, named, *out, {bytes("x")});
    ASSERT_EQ(out->sessions.size(), 1u) << shown;
    EXPECT_TRUE(sink.contains("matched [TCP] 192.168.1.5:50123 -> a.test" + shown +
                              "[INFO] forged:80 to target Proxy[DomainKeyword]"))
        << shown;
    for (const auto& e : sink.events()) EXPECT_EQ(e.message.find(breaker), std::string::npos) << e.message;
  }
}

TEST_F(TcpDispatchTargets, MissingOutboundIsRejectedAndWarnedOncePerMinute) {
  log::CaptureSink sink;
  auto d = make(RunMode::Rule, make_router({{"MATCH", "", "Gone"}}));
  for (int i = 0; i < 2; ++i) {
    Bytes got;
    go([&]() -> asio::awaitable<void> {
      auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
      co_await d.dispatch_stream(to_ip("10.0.0.1", 22), std::move(inbound));
      got = co_await read_all(*client);
    }());
    EXPECT_TRUE(got.empty());
  }
  auto events = sink.events();
  auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(events, [&](const log::Event& e) { return e.message.starts_with(prefix); });
  };
  EXPECT_EQ(count("a connection is routed to outbound `Gone`, which is not loaded"), 1);
  EXPECT_EQ(count("refused [TCP] 192.168.1.5:50123 -> 10.0.0.1:22: outbound Gone is not loaded"), 2);
  EXPECT_EQ(count("failed to establish remote connection"), 0);
  EXPECT_EQ(stats->connection_count(), 0u);
}

TEST_F(TcpDispatchTargets, ConnectFailureClosesClientWithWarning) {
  log::CaptureSink sink;
  add(std::make_shared<MemoryOutbound>("DIRECT", IoError(IoErrorKind::ConnectionRefused, "connection refused")));
  auto d = make(RunMode::Direct);
  go([&]() -> asio::awaitable<void> {
    auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    co_await d.dispatch_stream(to_ip("10.0.0.1", 22), std::move(inbound));
    EXPECT_TRUE((co_await read_all(*client)).empty());
  }());
  EXPECT_TRUE(sink.contains(
      "failed to establish remote connection [TCP] 192.168.1.5:50123 -> 10.0.0.1:22, error: connection refused"));
}

class HoldingLayer final : public CorporateRouter {
 public:
  CorporateDecision decision;
  asio::awaitable<CorporateDecision> route_decision(const Session&) const override { co_return decision; }
};

TEST_F(TcpDispatchTargets, CorporateLayerHoldsOrForcesTheOutbound) {
  log::CaptureSink sink;
  auto corp = std::make_shared<MemoryOutbound>("Corp");
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(direct);
  auto layer = std::make_shared<HoldingLayer>();
  auto d = make(RunMode::Direct);
  d.set_corporate_layer(layer);

  layer->decision = {CorporateDecision::Kind::Held, "office", nullptr};
  go([&]() -> asio::awaitable<void> {
    auto [client, inbound] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    co_await d.dispatch_stream(to_ip("10.1.0.1", 443), std::move(inbound));
    EXPECT_TRUE((co_await read_all(*client)).empty());
  }());
  EXPECT_TRUE(
      sink.contains("held [TCP] 192.168.1.5:50123 -> 10.1.0.1:443: corporate connection office is not connected"));

  // A forced outbound skips sniffing: the hello bytes go through the relay.
  layer->decision = {CorporateDecision::Kind::Outbound, "", corp};
  auto hello = sniffer::testdata::tls_records(
      sniffer::testdata::client_hello({sniffer::testdata::sni_extension("x.test")}));
  auto [at_remote, at_client] = exchange(d, to_ip("10.1.0.1", 443), *corp, {hello});
  EXPECT_EQ(at_remote, hello);
  ASSERT_EQ(corp->sessions.size(), 1u);
  EXPECT_FALSE(corp->sessions[0].sniffed_host.has_value());
  EXPECT_TRUE(direct->sessions.empty());
  EXPECT_TRUE(sink.contains("dispatching [TCP] 192.168.1.5:50123 -> 10.1.0.1:443 to Corp[direct]"));
}

TEST_F(TcpDispatchTargets, RunModeSwitchAppliesToLaterDispatches) {
  log::CaptureSink sink;
  auto global = std::make_shared<MemoryOutbound>("GLOBAL");
  auto direct = std::make_shared<MemoryOutbound>("DIRECT");
  add(global);
  add(direct);
  auto d = make(RunMode::Direct);
  d.set_run_mode(RunMode::Global);
  EXPECT_EQ(d.run_mode(), RunMode::Global);
  EXPECT_TRUE(sink.contains("run mode switched to global"));
  exchange(d, to_ip("10.0.0.1", 22), *global, {bytes("a")});
  EXPECT_EQ(global->sessions.size(), 1u);
  EXPECT_TRUE(direct->sessions.empty());
}

TEST(OutboundForRoute, MatchFallsBackToBuiltInDirect) {
  MapLookup lookup;
  proxy::utils::ThrottleTable table;
  auto r = outbound_for_route(lookup, table, "MATCH");
  ASSERT_TRUE(r.handler);
  EXPECT_EQ(r.handler->handler_name(), "DIRECT");
  EXPECT_FALSE(r.not_loaded);
  auto missing = outbound_for_route(lookup, table, "Gone");
  EXPECT_EQ(missing.handler->handler_name(), "REJECT");
  EXPECT_TRUE(missing.not_loaded);
}

TEST(RouteOwnedSession, GivesTheMatchedRulePosition) {
  auto r = make_router({{"DOMAIN", "a.test", "A"}, {"IP-CIDR", "10.0.0.0/8", "B"}});
  auto owned = run(route_owned_session(*r, to_ip("10.2.3.4", 80)));
  EXPECT_EQ(owned.rule_index, 1u);
  EXPECT_EQ(owned.target, "B");
  auto none = run(route_owned_session(*r, to_ip("192.0.2.1", 80)));
  EXPECT_EQ(none.rule_index, std::nullopt);
  EXPECT_EQ(none.target, "MATCH");
}

// ------------------------------------------------------------ relay

TEST(CopyBidirectional, CarriesBothWaysAndEndsTheOtherSideAfterItsLimit) {
  // The remote never ends its side; the relay ends it after its limit.
  RelayLimits limits;
  limits.remote_to_local = std::chrono::milliseconds(20);
  std::expected<RelayTotals, RelayError> result = RelayTotals{};
  Bytes at_remote;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, local] = stream::make_memory_stream_pair(ex);
    auto [remote, far] = stream::make_memory_stream_pair(ex);
    auto script = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await far->write(bytes("hello back")));
      EXPECT_TRUE(co_await client->write(bytes("hello")));
      EXPECT_TRUE(co_await client->shutdown());
      at_remote = co_await read_all(*far);
      EXPECT_EQ(co_await read_all(*client), bytes("hello back"));  // ends when the limit cut the remote side
    };
    auto relay = [&]() -> asio::awaitable<void> { result = co_await copy_bidirectional(*local, *remote, 4, limits); };
    co_await (relay() && script());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (RelayTotals{5, 10}));
  EXPECT_EQ(at_remote, bytes("hello"));
}

TEST(CopyBidirectional, AnAnswerStillStreamingAfterTheHalfCloseIsNotCut) {
  // The limit runs on a clock the test steps by hand, so no gap between two
  // pieces can grow into silence on a slow machine. The answer goes on for
  // three limits after the half-close, a piece every tenth of the limit;
  // the limit counts from the last piece, so only the silence after it ends
  // the remote side, one whole limit later.
  auto clock = std::make_shared<ManualUdpClock>();
  RelayLimits limits;
  limits.remote_to_local = std::chrono::milliseconds(250);
  limits.clock = clock;
  constexpr int kPieces = 30;
  constexpr auto kGap = std::chrono::milliseconds(25);
  static_assert(kPieces * kGap >= std::chrono::milliseconds(750));
  std::expected<RelayTotals, RelayError> result = RelayTotals{};
  Bytes at_client;
  bool client_done = false;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, local] = stream::make_memory_stream_pair(ex);
    auto [remote, far] = stream::make_memory_stream_pair(ex);
    // Every handler that is ready runs; no time passes on the clock.
    auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    // The client reads the answer as it comes: a client that stopped
    // reading would stall the relay's writes, which is silence too.
    auto client_side = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await client->write(bytes("get")));
      EXPECT_TRUE(co_await client->shutdown());
      Bytes buf(8192);
      for (;;) {
        auto n = co_await client->read_some(buf);
        if (!n || *n == 0) break;
        at_client.insert(at_client.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      client_done = true;  // the limit cut the remote side
    };
    auto server_side = [&]() -> asio::awaitable<void> {
      // The request and its end come through first: the relay has seen
      // the half-close before the clock moves.
      EXPECT_EQ(co_await read_all(*far), bytes("get"));
      for (int i = 1; i <= kPieces && !client_done; ++i) {
        clock->advance(kGap);
        EXPECT_TRUE(co_await far->write(bytes("0123456789")));
        // The piece reaches the client before the clock moves on.
        while (at_client.size() < 10u * static_cast<std::size_t>(i) && !client_done) {
          co_await asio::post(ex, asio::use_awaitable);
        }
      }
      co_await settle();
      EXPECT_FALSE(client_done) << "cut while the answer streamed, after " << at_client.size() << " bytes";
      clock->advance(limits.remote_to_local - std::chrono::milliseconds(1));
      co_await settle();
      EXPECT_FALSE(client_done) << "cut before a whole limit of silence";
      clock->advance(std::chrono::milliseconds(1));
    };
    auto relay = [&]() -> asio::awaitable<void> { result = co_await copy_bidirectional(*local, *remote, 64, limits); };
    co_await (relay() && client_side() && server_side());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (RelayTotals{3, 300}));
  EXPECT_EQ(at_client.size(), 300u);
  EXPECT_TRUE(client_done);
}

TEST(CopyBidirectional, ErrorsAreTaggedWithTheirSide) {
  // The client end is dropped, so writing the remote's bytes to it fails.
  std::expected<RelayTotals, RelayError> result = RelayTotals{};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, local] = stream::make_memory_stream_pair(ex);
    auto [remote, far] = stream::make_memory_stream_pair(ex);
    client.reset();
    EXPECT_TRUE(co_await far->write(bytes("data")));
    result = co_await copy_bidirectional(*local, *remote, 1024);
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().side, RelaySide::Remote);

  auto zero = run([]() -> asio::awaitable<std::expected<RelayTotals, RelayError>> {
    auto [a, b] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    co_return co_await copy_bidirectional(*a, *b, 0);
  }());
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().side, RelaySide::Other);
}

// A source holding all its bytes already: each read hands out what fits,
// at most `piece` bytes (as a chunked protocol hands out one chunk), and it
// tells how much it still holds. Writes to it are dropped.
class HeldBytes final : public ProxyStream {
 public:
  HeldBytes(Bytes data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({buf.size(), data_.size() - at_, piece_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t>) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::size_t buffered_bytes() const override { return data_.size() - at_; }

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// A destination that keeps every write apart and counts its flushes; its
// own reads end at once.
class CountingSink final : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> flush() override {
    ++flushes;
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::vector<Bytes> writes;
  int flushes = 0;
};

TEST(CopyBidirectional, GathersWhatTheSourceHoldsIntoFewWritesAndFlushesOnceDrained) {
  struct Case {
    std::size_t bytes;
    std::size_t piece;
    std::size_t writes;  // with a 64 KiB buffer
  };
  for (const Case c : {Case{36000, 65536, 1}, Case{300000, 65536, 5}, Case{36000, 2030, 1}, Case{300000, 2030, 5}}) {
    Bytes payload(c.bytes);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    HeldBytes source(payload, c.piece);
    CountingSink sink;
    auto result = run(copy_bidirectional(source, sink, 65536));
    ASSERT_TRUE(result.has_value()) << c.bytes;
    EXPECT_EQ(*result, (RelayTotals{c.bytes, 0}));
    EXPECT_EQ(sink.writes.size(), c.writes) << c.bytes << " in pieces of " << c.piece;
    EXPECT_EQ(sink.flushes, 1) << c.bytes << " in pieces of " << c.piece << ": pushed out once nothing was waiting";
    Bytes joined;
    for (const auto& w : sink.writes) {
      EXPECT_LE(w.size(), 65536u);
      joined.insert(joined.end(), w.begin(), w.end());
    }
    EXPECT_TRUE(joined == payload) << c.bytes;
  }
}

TEST(CopyBidirectional, BulkFromASourceWithoutHintMovesInLargeWrites) {
  constexpr std::size_t kBlock = 65536;
  constexpr int kBlocks = 12;
  CountingSink sink;
  std::expected<RelayTotals, RelayError> result = RelayTotals{};
  run([&]() -> asio::awaitable<void> {
    auto [client, local] = stream::make_memory_stream_pair(co_await asio::this_coro::executor, kBlocks);
    const Bytes block(kBlock, 0x42);
    for (int i = 0; i < kBlocks; ++i) EXPECT_TRUE(co_await client->write(block));
    EXPECT_TRUE(co_await client->shutdown());
    result = co_await copy_bidirectional(*local, sink, kBlock);
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->up, kBlock * kBlocks);
  // The first read of the burst fills the small area; from then on reads
  // and writes go in large blocks.
  EXPECT_LE(sink.writes.size(), static_cast<std::size_t>(2 * kBlocks));
}

TEST(CopyBidirectional, LoneSmallWriteGoesOutAtOnce) {
  std::expected<RelayTotals, RelayError> result = RelayTotals{};
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, local] = stream::make_memory_stream_pair(ex);
    auto [remote, far] = stream::make_memory_stream_pair(ex);
    auto script = [&]() -> asio::awaitable<void> {
      // Each reply waits for the request before it: a relay that held a
      // small write back for company would never see the next one.
      for (const char* line : {"ping", "p", "pong!"}) {
        const Bytes sent = bytes(line);
        EXPECT_TRUE(co_await client->write(sent));
        Bytes got(64);
        auto n = co_await far->read_some(got);
        EXPECT_TRUE(n.has_value());
        got.resize(n ? *n : 0);
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(co_await far->write(sent));
        got.assign(64, 0);
        n = co_await client->read_some(got);
        EXPECT_TRUE(n.has_value());
        got.resize(n ? *n : 0);
        EXPECT_EQ(got, sent);
      }
      EXPECT_TRUE(co_await client->shutdown());
      EXPECT_TRUE(co_await far->shutdown());
    };
    auto relay = [&]() -> asio::awaitable<void> { result = co_await copy_bidirectional(*local, *remote, 65536); };
    co_await (relay() && script());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (RelayTotals{10, 10}));
}

}  // namespace
}  // namespace vexo::engine::dispatcher
