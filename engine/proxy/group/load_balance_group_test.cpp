// The load-balance group over fake members whose aliveness the proxy
// manager learns from real URL tests against a loopback HTTP server, and
// one connection carried through the group and Debian's dante.

#include "engine/proxy/group/load_balance_group.hpp"
#include "engine/proxy/group/group_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/services/http/http_test_support.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/group/hashing.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"

namespace vexo::engine::proxy::group {
namespace {

namespace asio = boost::asio;
using http::test::TestServer;
using http::test::response;
using proxy_manager::ProxyManager;
using test_support::run;

// ---------------------------------------------------------------- hashes

TEST(Murmur3, MatchesThePublishedVectors) {
  // MurmurHash3 takes four bytes at a time and then a tail of up to three. The texts from "a" to
  // "abcd" leave 1, 2, 3 and 0 bytes over, and the two sentences leave 1 and 3 after several full
  // blocks. The view of NUL bytes needs its explicit length, because a plain literal would end at
  // the first of them.
  const struct {
    std::string_view text;
    std::uint32_t seed;
    std::uint32_t hash;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string_view("\0\0\0\0", 4), 0, 0x2362F9DE},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"ab", 0x9747b28c, 0x74875592},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
  };
  for (const auto& c : cases) EXPECT_EQ(murmur3_32(c.text, c.seed), c.hash) << "'" << c.text << "' seed " << c.seed;

  // SMHasher's check: keys 0, 01, 012, ... hashed with seeds 256..1, the
  // 256 hashes (little-endian) hashed again with seed 0.
  std::vector<std::uint8_t> key(256), hashes(1024);
  // Pass i hashes the i bytes before key[i], so the byte just stored first counts in the next
  // pass. For i = 2 the key is 00 01, the seed is 254 and the hash fills bytes 8 to 11.
  for (std::size_t i = 0; i < 256; ++i) {
    key[i] = static_cast<std::uint8_t>(i);
    const auto h = murmur3_32(std::span<const std::uint8_t>(key.data(), i), static_cast<std::uint32_t>(256 - i));
    // Shifting out the low byte first fixes the byte order, so the final hash is the same on a
    // big-endian host.
    for (std::size_t b = 0; b < 4; ++b) hashes[i * 4 + b] = static_cast<std::uint8_t>(h >> (8 * b));
  }
  EXPECT_EQ(murmur3_32(hashes, 0), 0xB0F57EE3u);
}

TEST(JumpHash, MatchesThePublishedVectorsAndHasNoBucketForNone) {
  // With one bucket the answer is 0 whatever the key, while the same key 0xDEAD10CC lands in 361
  // of 666. Zero buckets give -1, which is no valid index, so a caller has to deal with an empty
  // member list before it uses the result.
  const struct {
    std::uint64_t key;
    std::int32_t buckets;
    std::int32_t bucket;
  } cases[] = {{1, 1, 0}, {42, 57, 43}, {0xDEAD10CC, 1, 0}, {0xDEAD10CC, 666, 361}, {256, 1024, 520}, {7, 0, -1}};
  for (const auto& c : cases) EXPECT_EQ(jump_hash(c.key, c.buckets), c.bucket) << c.key << " / " << c.buckets;
}

// ---------------------------------------------------------------- site key

session::Session to(std::string host) {
  // Builds a session to port 443 of `host`. The text is tried as an IP address first, through the
  // overload that reports by error code, so a name falls through to the domain branch instead of
  // throwing. That branch dereferences its result at once, so `host` must be a name that
  // SocksAddr::domain accepts.
  session::Session s;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    s.destination = session::SocksAddr(ip, 443);
  } else {
    s.destination = *session::SocksAddr::domain(std::move(host), 443);
  }
  return s;
}

TEST(DestinationKey, IsTheRegistrableDomainOrTheAddress) {
  // The names under example.com must give one key whatever their depth or case, as that is what
  // keeps a site on one member. "co.uk" is itself a public suffix, so that key takes three labels.
  // Addresses come back without the port 443 that to() sets.
  const std::pair<std::string, std::string> cases[] = {
      {"a.example.com", "example.com"},
      {"example.com", "example.com"},
      {"A.Example.COM", "example.com"},
      {"x.www.example.co.uk", "example.co.uk"},
      {"com", ""},
      {"localhost", ""},
      {".a.example.com", ""},
      {"a..example.com", ""},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(destination_key(to(host)), key) << host;
}

TEST(StickyCacheTest, DropsTheLeastRecentlyUsedAndLapsesUnusedEntries) {
  StickyCache cache;
  // Times are handed in and not read from the clock, so ten-minute lapses are tested without
  // waiting and every age below is exact.
  const auto t0 = StickyCache::Clock::time_point{} + std::chrono::hours(1);
  // Fills the cache to its limit with keys 0 to 1023, put in rising order, so key 0 is the least
  // recently used until the read below moves it to the front.
  for (std::uint64_t k = 0; k < StickyCache::kCapacity; ++k) cache.put(k, k, t0);
  EXPECT_EQ(cache.get(0, t0), 0u);  // 0 is now the most recent
  // Key 5000 is one more than the capacity. Since 0 was just read, key 1 is now the oldest and has
  // to make room.
  cache.put(5000, 1, t0);
  EXPECT_EQ(cache.size(), StickyCache::kCapacity);
  EXPECT_FALSE(cache.get(1, t0)) << "the least recently used pair goes";
  EXPECT_EQ(cache.get(0, t0), 0u);

  // A read keeps an entry; one unused for ten minutes lapses.
  const auto later = t0 + StickyCache::kTtl - std::chrono::seconds(1);
  // `later` is t0 + 599 s, one second inside the lifetime, and this read restarts the lifetime of
  // key 2. The next read, at t0 + 1198 s, succeeds only because of that: counted from t0 the entry
  // would be far past 600 s.
  EXPECT_EQ(cache.get(2, later), 2u);
  EXPECT_EQ(cache.get(2, later + StickyCache::kTtl - std::chrono::seconds(1)), 2u);
  // Key 3 was last used at t0, 600 s before the time given here. The keys other than 2 were
  // already too old at the access before this one, so a single entry is left.
  EXPECT_FALSE(cache.get(3, later + std::chrono::seconds(1)));
  EXPECT_EQ(cache.size(), 1u) << "lapsed entries go at every access";
}

// ---------------------------------------------------------------- members

GroupOptions options(bool udp = true) {
  GroupOptions o;
  o.name = "lb";
  o.udp = udp;
  return o;
}

// A member that answers loopback destinations (the URL tests) straight
// while `alive`, and fails every other connect with "via NAME", so a
// test reads which member the group chose from the error.
class Member final : public stream::OutboundHandler {
 public:
  explicit Member(std::string name) : name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream(const Session& session,
                                                                   const stream::ResolverPtr& resolver) const override {
    const auto* ip = session.destination.socket_addr();
    // Sessions to names have no socket address and skip this branch. Only the URL tests go to
    // loopback, so they alone depend on `alive`, while a session sent through the group fails with
    // the member's name whether that member is dead or not.
    if (ip && ip->ip.is_loopback()) {
      if (!alive) co_return std::unexpected(session::IoError::other(name_ + " down"));
      co_return co_await proxy::direct::process_direct()->connect_stream(session, resolver);
    }
    co_return std::unexpected(session::IoError::other("via " + name_));
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const Session&,
                                                                       const stream::ResolverPtr&) const override {
    co_return std::unexpected(session::IoError::other("via " + name_));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  // Set by test_members() before each round of URL tests. Changing it alone does not affect a
  // group: a sticky pick sees the change only once the manager has tested the member again.
  bool alive = true;

 private:
  std::string name_;
};

using test::ListProvider;

// Holds 26 members named a to z, with member i named 'a' + i, so tests can turn a chosen name back
// into an index. The groups get the manager by value, yet the sticky tests expect results recorded
// later through manager_ to steer groups built earlier, so copies of a ProxyManager have to share
// their records.
class LoadBalanceTest : public ::testing::Test {
 protected:
  LoadBalanceTest()
      : server_([](const std::string&) { return response("204 No Content", ""); }),
        manager_(*ProxyManager::create(std::nullopt, nullptr)) {
    for (char name = 'a'; name <= 'z'; ++name) members_.push_back(std::make_shared<Member>(std::string(1, name)));
  }

  // Takes the first `count` members, so a count of 5 gives a to e. `count` must not exceed the 26
  // that exist. The udp option is off in these groups.
  std::shared_ptr<LoadBalanceGroup> group(LoadBalanceStrategy strategy, std::size_t count = 3) {
    std::vector<OutboundHandlerPtr> list(members_.begin(), members_.begin() + static_cast<std::ptrdiff_t>(count));
    return make_load_balance_group(options(false), strategy, {std::make_shared<ListProvider>(std::move(list))},
                                   manager_);
  }
  // The member the group chose for `session`, or the group's own error.
  std::string via(const LoadBalanceGroup& g, const Session& session) {
    // A null resolver will do, since members refuse other than loopback destinations before they
    // would use one. A connect that succeeds is a test failure, because then no error names the
    // member.
    auto r = run(io_, g.connect_stream(session, nullptr));
    EXPECT_FALSE(r);
    const auto text = r ? std::string("connected") : r.error().message();
    return text.starts_with("via ") ? text.substr(4) : text;
  }
  std::vector<std::size_t> everyone() const {
    std::vector<std::size_t> all(members_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  // The proxy manager records what a real URL test of each member finds.
  void test_members(const std::vector<std::size_t>& alive) {
    std::vector<OutboundHandlerPtr> all;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      // Members whose index is not listed are made dead, so an empty list kills them all. All 26
      // are tested each time, even when the group under test holds fewer.
      members_[i]->alive = std::find(alive.begin(), alive.end(), i) != alive.end();
      all.push_back(members_[i]);
    }
    // The server's address is loopback, which leads each live member to a real direct connection
    // and each dead one to its "down" error.
    run(io_, manager_.check(all, server_.base() + "/generate_204", std::nullopt));
  }

  asio::io_context io_;
  TestServer server_;
  ProxyManager manager_;
  std::vector<std::shared_ptr<Member>> members_;
};

TEST_F(LoadBalanceTest, RoundRobinStartsWithTheSecondMemberAndIgnoresAliveness) {
  // Only member a passes its test, so a strategy that looked at aliveness would give a every time.
  test_members({0});  // b and c are dead and still taken in turn
  auto g = group(LoadBalanceStrategy::RoundRobin);
  std::vector<std::string> order;
  for (int i = 0; i < 5; ++i) order.push_back(via(*g, to("example.com")));
  // The counter starts at 0 and the first pick is already position 1: 1, 2, 0, 1, 2 over three
  // members gives b, c, a, b, c.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "b", "c"}));
}

TEST_F(LoadBalanceTest, EveryStrategyFindsNoProxyInAnEmptyGroup) {
  for (auto strategy :
       {LoadBalanceStrategy::RoundRobin, LoadBalanceStrategy::ConsistentHashing, LoadBalanceStrategy::StickySession}) {
    // The udp option is left on here, unlike in group(), so that the datagram connect below
    // reports the missing member and not a lack of UDP.
    auto g = make_load_balance_group(options(), strategy,
                                     {std::make_shared<ListProvider>(std::vector<OutboundHandlerPtr>{})}, manager_);
    EXPECT_EQ(via(*g, to("example.com")), "no proxy found") << static_cast<int>(strategy);
    auto udp = run(io_, g->connect_datagram(to("example.com"), nullptr));
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().message(), "no proxy found");
  }
}

TEST_F(LoadBalanceTest, ConsistentHashingKeepsASiteOnOneMemberEvenWhenItIsDead) {
  auto g = group(LoadBalanceStrategy::ConsistentHashing, 5);
  // The hosts below share the key example.com with this one, so they must reach the same member,
  // which is not known beforehand and is read from the first pick.
  const std::string first = via(*g, to("a.example.com"));
  for (const char* host : {"b.example.com", "a.example.com", "x.y.example.com"}) {
    EXPECT_EQ(via(*g, to(host)), first) << host;
  }
  // No registrable domain: all such names hash the empty text.
  EXPECT_EQ(via(*g, to("localhost")), via(*g, to("intranet")));

  std::set<std::string> spread;
  for (int i = 0; i < 40; ++i) spread.insert(via(*g, to("site" + std::to_string(i) + ".com")));
  // 40 sites over five members make a spread of only one or two members a sign that the key is not
  // being used. The bound is loose so that it does not depend on the exact split.
  EXPECT_GT(spread.size(), 2u) << "different sites spread over the members";

  const auto index = static_cast<std::size_t>(first[0] - 'a');
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < 5; ++i)
    if (i != index) others.push_back(i);
  test_members(others);
  // Makes sure the manager really counts the chosen member as dead, without which the last
  // expectation would prove nothing.
  ASSERT_FALSE(manager_.proxy_state(first));
  EXPECT_EQ(via(*g, to("b.example.com")), first);
}

TEST_F(LoadBalanceTest, StickySessionKeepsThePairUntilItsMemberDies) {
  // Many members, so that the four redraws after the dead one hit it
  // again only once in millions of runs.
  auto g = group(LoadBalanceStrategy::StickySession, 26);
  Session s = to("a.example.com");
  s.source = session::SocketAddr{asio::ip::make_address("10.0.0.7"), 5000};
  const std::string first = via(*g, s);
  for (const char* host : {"a.example.com", "b.example.com", "a.example.com"}) {
    Session again = to(host);
    again.source = session::SocketAddr{asio::ip::make_address("10.0.0.7"), 6000};  // the port is not part of it
    EXPECT_EQ(via(*g, again), first) << host;
  }

  const auto index = static_cast<std::size_t>(first[0] - 'a');
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < 26; ++i)
    if (i != index) others.push_back(i);
  // Kills just the member the pair sits on. The stored position is still there, so the next pick
  // must check aliveness before using it.
  test_members(others);
  const std::string second = via(*g, s);
  EXPECT_NE(second, first) << "a dead member is redrawn";
  EXPECT_TRUE(manager_.proxy_state(second));
  // Bringing the first member back rules out that `second` was a stand-by: the pair has to stay
  // where the redraw put it, even though its old member works again.
  test_members(everyone());
  EXPECT_EQ(via(*g, s), second) << "the new member was stored for the pair";
}

TEST_F(LoadBalanceTest, StickySessionWithEveryMemberDeadFailsAndRestartsAtTheFirst) {
  auto g = group(LoadBalanceStrategy::StickySession, 5);
  Session s = to("example.org");
  s.source = session::SocketAddr{asio::ip::make_address("10.0.0.9"), 1};
  test_members({});
  EXPECT_EQ(via(*g, s), "no proxy found");
  test_members(everyone());
  // Expecting exactly a means the failed pick left position 0 stored for the pair. Had it stored
  // nothing, this pick would be a fresh draw and hit a only about one time in five.
  EXPECT_EQ(via(*g, s), "a");
}

TEST_F(LoadBalanceTest, ViewAndCapabilities) {
  auto g = group(LoadBalanceStrategy::RoundRobin);
  EXPECT_EQ(g->outbound_type(), stream::OutboundType::LoadBalance);
  EXPECT_EQ(g->debug_text(), "LoadBalance { name: \"lb\" }");
  EXPECT_FALSE(run(io_, g->support_udp())) << "the udp option alone decides";
  EXPECT_EQ(run(io_, g->support_connector()), stream::ConnectorSupport::TcpOnly);
  // The choice depends on the connection, so a report has no member to show, and the map has no
  // "now" entry for the same reason.
  EXPECT_EQ(run(io_, g->current_member()), nullptr);
  const auto map = run(io_, g->group_as_map());
  EXPECT_FALSE(map.contains("now"));
  EXPECT_EQ(map["all"], nlohmann::ordered_json::parse(R"(["a","b","c"])"));
  // The refusal comes from the default for datagrams over a connector and names the group's type,
  // not a member.
  auto udp = run(io_, g->connect_datagram_with_connector(to("example.com"), nullptr, nullptr));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "udp relay not supported for LoadBalance");
}

// ---------------------------------------------------------------- dante

TEST(LoadBalanceDante, CarriesAConnectionThroughTheChosenMember) {
  socks::dante_test::DanteServer dante;
  if (auto why = dante.start(socks::dante_test::DanteServer::Auth::None); !why.empty()) {
    GTEST_SKIP() << "SOCKS5 server not available: " << why;
  }
  asio::io_context io;
  const std::uint16_t echo = socks::dante_test::start_tcp_echo(io);
  std::vector<OutboundHandlerPtr> members;
  // Both members point at the same server and differ only in name, so the connection works through
  // either and the chain tells which one was taken.
  for (const char* name : {"s1", "s2"}) {
    socks::Socks5Options options;
    options.name = name;
    options.server = "127.0.0.1";
    options.port = dante.port();
    members.push_back(std::make_shared<socks::Socks5>(std::move(options)));
  }
  auto manager = *ProxyManager::create(std::nullopt, nullptr);
  auto g = make_load_balance_group(options(), LoadBalanceStrategy::RoundRobin,
                                   {std::make_shared<ListProvider>(members)}, manager);
  Session s;
  s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), echo);
  using Bytes = std::vector<std::uint8_t>;
  const Bytes hello{'v', 'i', 'a', ' ', 'l', 'b'};
  // The echo server and the client share `io`, so driving this coroutine also drives the echo.
  // Each step returns its error early, which the assertion below prints.
  auto echoed = run(io, [&]() -> asio::awaitable<IoResult<std::pair<Bytes, std::vector<std::string>>>> {
    auto stream = co_await g->connect_stream(s, nullptr);
    if (!stream) co_return std::unexpected(stream.error());
    if (auto w = co_await (*stream)->write(hello); !w) co_return std::unexpected(w.error());
    Bytes back(hello.size());
    if (auto r = co_await socks::read_exact(**stream, back); !r) co_return std::unexpected(r.error());
    auto chain = (*stream)->chain();
    co_return std::pair{back, chain ? chain->names() : std::vector<std::string>{}};
  }());
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->first, hello);
  // Round-robin begins at position 1, hence s2 and not s1.
  EXPECT_EQ(echoed->second, (std::vector<std::string>{"s2", "lb"})) << "the member first, the group after it";
}

}  // namespace
}  // namespace vexo::engine::proxy::group
