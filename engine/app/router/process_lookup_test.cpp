/*
 * Checks which addresses a lookup asks about, how long answers last, what a full cache drops, and
 * the wrapper handed to the router. Most tests replace the system with RecordingQuery, whose list
 * of questions shows whether an answer came from the cache, and two of them move a clock by hand
 * to age entries. The last test opens a real socket and asks the system itself.
 */
#include "engine/app/router/process_lookup.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "engine/app/router/test_support.hpp"

namespace vexo::engine::router {
namespace {

using session::IoError;
using session::IoErrorKind;
using session::Network;
using session::SocketAddr;

// make_address throws on a malformed literal, so a typing error fails the test and does not yield
// some other address.
SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr{boost::asio::ip::make_address(ip), port}; }

Session session_from(Network network, session::Type type, SocketAddr source) {
  Session s;
  s.network = network;
  s.inbound_type = type;
  s.source = source;
  return s;
}

// Answers `owner` for the addresses in `owned` and records every question.
struct RecordingQuery {
  explicit RecordingQuery(std::vector<SocketAddr> owned_addresses = {}, std::string owner_path = "/usr/bin/owner")
      : owned(std::move(owned_addresses)), owner(std::move(owner_path)) {}
  std::vector<SocketAddr> owned;
  std::string owner;
  std::vector<std::pair<SocketAddr, std::uint8_t>> asked;
  // The returned function holds a pointer to this object and appends to its `asked`, so the object
  // must outlive it and stay in place. Calling query() again gives another function over the same
  // record.
  SocketOwnerQuery query() {
    return [this](const SocketAddr& source, std::uint8_t protocol) -> std::expected<std::string, IoError> {
      asked.emplace_back(source, protocol);
      for (const auto& o : owned) {
        if (o == source) return owner;
      }
      return std::unexpected(IoError(IoErrorKind::NotFound, "Process not found for UDP socket"));
    };
  }
};

TEST(ProcessLookup, LooksUpTheCanonicalSourceWithTheNetworksProtocol) {
  ProcessOwnerCache cache;
  RecordingQuery q({addr("10.0.0.2", 50000)});
  auto s = session_from(Network::Tcp, session::Type::Socks5, addr("::ffff:10.0.0.2", 50000));
  EXPECT_EQ(lookup_session_process(s, cache, q.query()), "/usr/bin/owner");
  ASSERT_EQ(q.asked.size(), 1u);
  // The mapped source reaches the query as plain IPv4, with 6 as the protocol of TCP.
  EXPECT_EQ(q.asked[0], std::make_pair(addr("10.0.0.2", 50000), std::uint8_t{6}));

  // The older "::a.b.c.d" form is not a mapped address and must stay IPv6.
  EXPECT_EQ(canonical_source(addr("::10.0.0.2", 1)), addr("::10.0.0.2", 1));
  EXPECT_EQ(canonical_source(addr("2001:db8::1", 1)), addr("2001:db8::1", 1));
}

TEST(ProcessLookup, WildcardRetryOnlyForUdpFromTunOrLoopback) {
  struct Case {
    Network network;
    session::Type type;
    const char* source;
    std::vector<const char*> asked;
  };
  const Case cases[] = {
      {Network::Udp, session::Type::Tun, "10.0.0.5", {"10.0.0.5", "0.0.0.0", "::"}},
      {Network::Udp, session::Type::Socks5, "127.0.0.1", {"127.0.0.1", "0.0.0.0", "::"}},
      {Network::Udp, session::Type::Http, "::1", {"::1", "::"}},
      {Network::Udp, session::Type::Socks5, "192.168.1.5", {"192.168.1.5"}},
      {Network::Tcp, session::Type::Tun, "127.0.0.1", {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A new cache per row keeps the answer of one row from hiding the questions of another.
    ProcessOwnerCache cache;
    RecordingQuery q;
    EXPECT_EQ(lookup_session_process(session_from(c.network, c.type, addr(c.source, 5353)), cache, q.query()),
              std::nullopt);
    std::vector<SocketAddr> expected;
    for (const char* ip : c.asked) expected.push_back(addr(ip, 5353));
    std::vector<SocketAddr> asked;
    for (const auto& [a, protocol] : q.asked) asked.push_back(a);
    EXPECT_EQ(asked, expected);
  }
  // The first wildcard that finds an owner ends the retries.
  ProcessOwnerCache cache;
  RecordingQuery q({addr("0.0.0.0", 5353)});
  EXPECT_EQ(
      lookup_session_process(session_from(Network::Udp, session::Type::Tun, addr("10.0.0.5", 5353)), cache, q.query()),
      "/usr/bin/owner");
  EXPECT_EQ(q.asked.size(), 2u);
}

TEST(ProcessLookup, CachesAnswersAndMissesForTenSeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock captures `now` by reference, so changing the variable below ages the entries without
  // any waiting.
  ProcessOwnerCache cache({}, [&] { return now; });
  RecordingQuery q({addr("10.0.0.2", 1000)});
  const auto found = session_from(Network::Tcp, session::Type::Http, addr("10.0.0.2", 1000));
  const auto missing = session_from(Network::Tcp, session::Type::Http, addr("10.0.0.3", 1000));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lookup_session_process(found, cache, q.query()), "/usr/bin/owner");
    EXPECT_EQ(lookup_session_process(missing, cache, q.query()), std::nullopt);
    // The mapped form is the same key.
    EXPECT_EQ(lookup_session_process(session_from(Network::Tcp, session::Type::Http, addr("::ffff:10.0.0.2", 1000)),
                                     cache, q.query()),
              "/usr/bin/owner");
  }
  // Six lookups cost two questions, one for the found source and one for the missing one, all in
  // the first round.
  EXPECT_EQ(q.asked.size(), 2u);
  // Another network is another key.
  lookup_session_process(session_from(Network::Udp, session::Type::Http, addr("10.0.0.2", 1000)), cache, q.query());
  // This UDP source is neither loopback nor from TUN, so the lookup can add one question at most.
  EXPECT_EQ(q.asked.size(), 3u);
  // Ten seconds on, the system is asked again.
  now += std::chrono::seconds(10);
  lookup_session_process(found, cache, q.query());
  // Moving by exactly ten seconds tests the edge: an entry of that age no longer counts as fresh.
  EXPECT_EQ(q.asked.size(), 4u);
}

TEST(ProcessLookup, FullCacheDropsExpiredEntriesElseEverything) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ProcessOwnerCache cache({}, [&] { return now; });
  for (std::uint16_t port = 1; port <= 4000; ++port) cache.store(Network::Tcp, addr("10.0.0.1", port), std::nullopt);
  now += std::chrono::seconds(10);
  // These stores start with 4000 entries and so stay below the limit while they run. Nothing is
  // purged yet, although the TCP entries have expired, and the total reaches 4000 + 96 = 4096.
  for (std::uint16_t port = 1; port <= 96; ++port) cache.store(Network::Udp, addr("10.0.0.1", port), "/p");
  ASSERT_EQ(cache.size(), 4096u);
  // Full: the 4000 expired entries go, the fresh ones stay.
  cache.store(Network::Udp, addr("10.0.0.9", 1), "/p");
  // The 96 fresh entries and the new one remain.
  EXPECT_EQ(cache.size(), 97u);
  // The outer optional says the entry was found, the inner one holds its path.
  EXPECT_EQ(cache.find(Network::Udp, addr("10.0.0.1", 96)), std::optional<std::optional<std::string>>("/p"));

  // Refills the cache from 97 to 4096 without moving the clock, so the next store finds nothing
  // expired to drop.
  for (std::uint16_t port = 1; cache.size() < 4096; ++port) cache.store(Network::Tcp, addr("10.0.0.2", port), "/q");
  // Full of fresh entries: emptied, then the new one stored.
  cache.store(Network::Tcp, addr("10.0.0.3", 1), "/r");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(Network::Tcp, addr("10.0.0.3", 1)), std::optional<std::optional<std::string>>("/r"));
}

TEST(ProcessLookup, RouterLookupLowerCasesAndRunsOnAPool) {
  RecordingQuery q({addr("10.0.0.2", 1)}, "/Opt/Tools/Curl");
  // A private cache keeps this test apart from the process-wide one.
  auto lookup = make_process_lookup(q.query(), std::make_shared<ProcessOwnerCache>());
  EXPECT_TRUE(lookup->blocking_executor().has_value());
  EXPECT_EQ(lookup->lookup_session_process(session_from(Network::Tcp, session::Type::Http, addr("10.0.0.2", 1))),
            "/opt/tools/curl");
}

// The system's own tables: a datagram from 127.0.0.1 of a socket bound to
// all addresses is found through the retry on 0.0.0.0.
TEST(ProcessLookup, FindsAWildcardBoundUdpSocketOfThisProcess) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof(sa);
  // The address is all zeros with port 0, so the socket is bound to every IPv4 address and the
  // kernel picks a free port, which getsockname then reports.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t port = ntohs(sa.sin_port);
  std::string self(PATH_MAX, '\0');
  // readlink writes no terminating NUL and returns the length, so the string is cut to it; a
  // failure returns -1 and leaves an empty string.
  self.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));

  ProcessOwnerCache cache;
  // The empty query selects the system's tables. The result is compared in its original letter
  // case because the free function does not lower it.
  EXPECT_EQ(
      lookup_session_process(session_from(Network::Udp, session::Type::Socks5, addr("127.0.0.1", port)), cache, {}),
      self);
  // From a non-loopback address of another inbound there is no retry.
  EXPECT_EQ(
      lookup_session_process(session_from(Network::Udp, session::Type::Socks5, addr("192.0.2.7", port)), cache, {}),
      std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace vexo::engine::router
