/*
 * Tests the port pool and the name cache directly, and the stack through a tunnel whose far end
 * stays silent. IdleTunnel starts a real device loop between two queues; a test then opens
 * connections or resolves names and looks at the outcomes, the log and the packets left in
 * to_tunnel. Nothing runs in the background: the stack advances only while a test runs the
 * io_context, so the short run_for calls are needed steps.
 */
#include "engine/proxy/l3stack/l3_stack.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "base/log/log.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/l3stack/l3_name_cache.hpp"
#include "engine/proxy/l3stack/l3_port_pool.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::l3stack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(L3PortPool, HandsOutEveryPortOfTheRangeOnceThenRefuses) {
  L3PortPool pool;
  std::set<std::uint16_t> seen;
  // The default range holds 59999 - 1025 + 1 = 58975 ports; the set then shows that none came
  // twice.
  for (int i = 0; i < 58975; ++i) {
    auto port = pool.allocate();
    ASSERT_TRUE(port) << i;
    ASSERT_GE(*port, 1025);
    ASSERT_LE(*port, 59999);
    seen.insert(*port);
  }
  EXPECT_EQ(seen.size(), 58975u);
  auto none = pool.allocate();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "virtual port pool is exhausted");
  // Outside the range: ignored.
  for (std::uint16_t port : {0, 80, 1024, 60000, 65535}) pool.release(port);
  EXPECT_EQ(pool.available(), 0u);
}

TEST(L3PortPool, ReleasedPortComesBackAfterAllOthers) {
  L3PortPool pool(2000, 2009);
  const auto a = pool.allocate().value();
  const auto b = pool.allocate().value();
  // Released in the opposite order to the allocation, to show that the order of release counts.
  // The eight ports never handed out fill places 0 to 7, then b and a follow.
  pool.release(b);
  pool.release(a);
  std::vector<std::uint16_t> order;
  while (auto port = pool.allocate()) order.push_back(*port);
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(order[8], b);
  EXPECT_EQ(order[9], a);
}

TEST(L3NameCache, KeepsAnAnswerForItsTimeToLiveBoundedToTenAndThreeHundredSeconds) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {{0, 10},    {5, 10},    {10, 10},   {11, 11},
                                                            {299, 299}, {300, 300}, {301, 300}, {86400, 300}};
  const auto t0 = L3NameCache::Clock::now();
  const auto ip = asio::ip::make_address("10.1.2.3");
  for (const auto& [ttl, kept] : cases) {
    EXPECT_EQ(l3_cache_lifetime(ttl), std::chrono::seconds(kept)) << ttl;
    L3NameCache cache;
    cache.insert("host.test", ip, ttl, t0);
    // Checks both sides of the boundary: one millisecond before the lifetime ends the address is
    // there, at the exact end it is gone. The second lookup also removes the entry, which the size
    // check relies on.
    EXPECT_EQ(cache.lookup("host.test", t0 + std::chrono::seconds(kept) - 1ms), ip) << ttl;
    EXPECT_EQ(cache.lookup("host.test", t0 + std::chrono::seconds(kept)), std::nullopt) << ttl;
    EXPECT_EQ(cache.size(), 0u) << "an expired entry is removed";
  }
}

TEST(L3NameCache, FullCacheEvictsExpiredEntriesFirstElseOne) {
  const auto t0 = L3NameCache::Clock::now();
  const auto ip = asio::ip::make_address("10.1.2.3");
  L3NameCache cache;
  cache.insert("short.test", ip, 10, t0);
  // Adds 1023 entries to the short one, which fills the cache to exactly 1024.
  for (int i = 1; i < 1024; ++i) cache.insert(std::string("h").append(std::to_string(i)), ip, 300, t0);
  ASSERT_EQ(cache.size(), 1024u);
  // At 20 s only short.test, kept for 10 s, has expired. The insertion of new.test must therefore
  // remove that one and leave all the h entries in place.
  const auto later = t0 + 20s;
  cache.insert("new.test", ip, 300, later);
  EXPECT_EQ(cache.size(), 1024u);
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(cache.lookup(std::string("h").append(std::to_string(i)), later)) << i;
  // Nothing has expired now, so some live entry has to go. Which one is not specified, so the test
  // checks only the size and that the new name is there.
  cache.insert("newer.test", ip, 300, later);
  EXPECT_EQ(cache.size(), 1024u);
  EXPECT_TRUE(cache.lookup("newer.test", later));
}

// A stack whose tunnel nobody drives: what it sends piles up in to_tunnel.
struct IdleTunnel {
  explicit IdleTunnel(asio::io_context& io, L3StackOptions options)
      : to_tunnel(std::make_shared<L3PacketQueue>(io.get_executor(), 4096)),
        from_tunnel(std::make_shared<L3PacketQueue>(io.get_executor(), 4096)) {
    // Set here for every test, over whatever the caller passed; IPv6 stays as the caller left it.
    options.ipv4 = {10, 9, 0, 2};
    stack = start_l3_stack(io.get_executor(), std::move(options), to_tunnel, from_tunnel);
  }
  // Ends the loop and lets its tasks wind down on `io`.
  void finish(asio::io_context& io) {
    // A closed and drained queue ends the device loop. The wait is bounded to 1000 turns of 1 ms,
    // so a loop that hangs cannot hang the test; the last 10 ms let the remaining tasks finish.
    from_tunnel->close();
    for (int i = 0; i < 1000 && l3_stack_running(*stack); ++i) io.run_for(1ms);
    io.run_for(10ms);
  }
  std::shared_ptr<L3PacketQueue> to_tunnel;
  std::shared_ptr<L3PacketQueue> from_tunnel;
  L3StackPtr stack;
};

// co_spawn wants a result it can default-construct.
asio::awaitable<std::optional<L3TcpOpen>> connect(L3Stack& stack, session::SocketAddr to) {
  co_return co_await l3_connect_tcp(stack, to);
}

// The fallback text makes a wrong kind of outcome show up as a readable mismatch instead of an
// exception.
std::string failure_text(const L3ConnectOutcome& outcome) {
  if (const auto* failed = std::get_if<L3ConnectFailed>(&outcome)) return failed->reason;
  return "not a failure";
}

TEST(L3Stack, RefusedOpensSayWhy) {
  log::CaptureSink logs;
  asio::io_context io;
  L3StackOptions options;
  options.first_port = 1025;
  options.last_port = 1026;  // two connections' worth
  IdleTunnel tunnel(io, options);
  struct Case {
    std::string destination;
    std::string want;  // empty: admitted (its handshake never ends here)
  };
  // The order matters. The IPv6 destination is refused without using up a port, so the next two
  // connections take both ports of the range and the fourth finds none.
  const std::vector<Case> cases = {
      {"[2001:db8::1]:443", "the tunnel cannot open a connection to [2001:db8::1]:443: the tunnel has no IPv6 address"},
      {"10.9.9.9:80", ""},
      {"10.9.9.9:81", ""},
      {"10.9.9.9:82", "the tunnel cannot open a connection to 10.9.9.9:82: no free ports left"},
  };
  // Keeps the admitted connections open, so that their ports are still taken when the last case
  // runs.
  std::vector<L3TcpOpen> kept;
  for (const auto& c : cases) {
    // Searched from the end because an IPv6 address has colons of its own: [2001:db8::1]:443
    // splits before 443, and the brackets are then cut off.
    const auto colon = c.destination.rfind(':');
    auto host = c.destination.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    const session::SocketAddr to{asio::ip::make_address(host),
                                 static_cast<std::uint16_t>(std::stoi(c.destination.substr(colon + 1)))};
    auto open = std::move(*test_support::run(io, connect(*tunnel.stack, to)));
    if (c.want.empty()) {
      kept.push_back(std::move(open));
      continue;
    }
    const auto outcome = test_support::run(io, open.outcome.wait());
    EXPECT_EQ(failure_text(outcome), c.want);
    // The reason is what follows the last colon and space. The colons inside the destination have
    // no space after them, so they do not disturb the search.
    const std::string reason = c.want.substr(c.want.rfind(": ") + 2);
    EXPECT_TRUE(logs.contains("refusing a tcp connection to " + c.destination + ": " + reason)) << c.destination;
    // The refused stream ends at once.
    std::vector<std::uint8_t> buf(16);
    // Zero bytes without an error mean the end of the stream.
    EXPECT_EQ(test_support::run(io, open.stream->read_some(buf)).value(), 0u);
  }
  // The admitted ones said SYN to the tunnel.
  EXPECT_GE(tunnel.to_tunnel->size(), 2u);
  // No one answers the SYNs, so neither connection can have an outcome yet.
  for (auto& open : kept) EXPECT_FALSE(open.outcome.stored());
  tunnel.finish(io);
  // A stopped stack loses the outcome of what was still connecting.
  for (auto& open : kept) {
    EXPECT_TRUE(std::holds_alternative<L3OutcomeLost>(test_support::run(io, open.outcome.wait())));
  }
}

TEST(L3Stack, StoppedStackEndsNewOpensAtOnce) {
  asio::io_context io;
  IdleTunnel tunnel(io, {});
  stop_l3_stack(*tunnel.stack);
  // The stop request is only posted to the strand, so the context has to run before the loop can
  // see it.
  for (int i = 0; i < 1000 && l3_stack_running(*tunnel.stack); ++i) io.run_for(1ms);
  ASSERT_FALSE(l3_stack_running(*tunnel.stack));
  // The open itself still returns a stream. The request is dropped on the strand, and its outcome
  // sender and device end go with it, which the opener sees as a lost outcome and an ended stream.
  auto open = std::move(*test_support::run(io, connect(*tunnel.stack, {asio::ip::make_address("10.9.9.9"), 80})));
  EXPECT_TRUE(std::holds_alternative<L3OutcomeLost>(test_support::run(io, open.outcome.wait())));
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(test_support::run(io, open.stream->read_some(buf)).value(), 0u);
  auto socket = test_support::run(io, l3_udp_socket(*tunnel.stack));
  stream::UdpPacket packet;
  packet.data = {1, 2, 3};
  packet.dst_addr = session::SocketAddr{asio::ip::make_address("10.9.9.9"), 53};
  // Lets the posted open run first: it finds the loop ended and closes both directions of the
  // socket's channels. Only then are the send and the receive sure to fail.
  io.run_for(5ms);
  EXPECT_FALSE(test_support::run(io, socket->send_to(packet)).has_value());
  EXPECT_FALSE(test_support::run(io, socket->recv_from()).has_value());
  // The socket's name-resolving callback holds a reference to the stack, so it must go before the
  // count is checked.
  socket.reset();
  io.run_for(10ms);
  // Every task of the stack has ended: none holds it any more.
  EXPECT_EQ(tunnel.stack.use_count(), 1);
}

// Finds nothing by lookup, so an address can only have come from the hosts table.
class HostsResolver final : public dns::ResolverTestBase {
 public:
  asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override { co_return std::nullopt; }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string, bool) override { co_return std::nullopt; }
  std::optional<dns::IpAddr> lookup_hosts(const std::string& host) const override {
    if (host == "db.internal") return asio::ip::make_address("10.1.2.3");
    return std::nullopt;
  }
};

TEST(L3Resolve, HostsTableAnswersWithoutAQuery) {
  asio::io_context io;
  L3StackOptions options;
  options.resolver = std::make_shared<HostsResolver>();
  // With a name server configured a query would be possible, so the empty queue below means that
  // none was made.
  options.dns_servers = {{asio::ip::make_address("10.9.9.9"), 53}};
  IdleTunnel tunnel(io, options);
  EXPECT_EQ(test_support::run(io, l3_resolve(*tunnel.stack, "db.internal")), asio::ip::make_address("10.1.2.3"));
  // Gives a query sent by mistake time to reach the queue before it is checked.
  io.run_for(20ms);
  EXPECT_EQ(tunnel.to_tunnel->size(), 0u);
  tunnel.finish(io);
}

// Three attempts of 1.5 s each: the one slow test of the folder.
TEST(L3Resolve, SilentServerGetsThreeQueriesThenAWarning) {
  // The message for each attempt is logged at debug level, so the captured log would lack it at
  // the Info level restored at the end.
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  asio::io_context io;
  L3StackOptions options;
  // A single server gets every attempt, so the three messages name the same address.
  options.dns_servers = {{asio::ip::make_address("10.9.9.9"), 53}};
  IdleTunnel tunnel(io, options);
  EXPECT_EQ(test_support::run(io, l3_resolve(*tunnel.stack, "silent.test")), std::nullopt);
  int tries = 0;
  // Each comparison adds 1 or 0, which counts the matching events.
  for (const auto& e : logs.events()) tries += e.message == "no answer for silent.test from 10.9.9.9:53";
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(logs.contains("l3 tunnel dns: no answer for silent.test after 3 attempts to [10.9.9.9:53]"));
  // Each attempt went out as a UDP datagram to the server.
  int queries = 0;
  while (tunnel.to_tunnel->size() > 0) {
    auto packet = test_support::run(io, tunnel.to_tunnel->pop());
    auto ip = netstack::parse_ipv4(*packet);
    ASSERT_TRUE(ip);
    // Protocol 17 is UDP. There are three packets and not six because silence is not a missing
    // record, so no AAAA query follows.
    queries += ip->protocol == 17 && ip->destination == netstack::Ipv4Address{10, 9, 9, 9};
  }
  EXPECT_EQ(queries, 3);
  tunnel.finish(io);
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace vexo::engine::proxy::l3stack
