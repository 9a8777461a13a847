/*
 * Checks how a name picks its set of DNS clients and how a corporate server set is built on
 * demand. The table tests run match_split_dns over one hand-made SplitDnsTable and read back the
 * id of the client it chose. The CorpDnsServers tests share one io_context and one FakeServers,
 * whose call count and recorded entries show when a build ran and what it asked for. Servers must
 * be added to FakeServers before the query that triggers the build.
 */
#include "engine/app/dns/resolver/split_dns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/app/dns/resolver/resolver_test_support.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::addresses_of;
using testing::FakeServers;
using testing::query;

ClientSetPtr set_of(const char* name) {
  return std::make_shared<const ClientSet>(ClientSet{std::make_shared<testing::FakeServer>(name)});
}

// Turns a null set into "none", so that a missing match can sit in the same string table as the
// client ids.
std::string matched(const SplitDnsTable& table, std::string_view name) {
  auto set = match_split_dns(table, name);
  return set ? set->front()->id() : "none";
}

TEST(SplitDnsTable, PrimaryThenSecondaryThenDefault) {
  SplitDnsTable table;
  table.primary = {{"corp.test", set_of("p1")}, {"deep.sub.other.test", set_of("p2")}};
  table.secondary = {{"other.test", set_of("s1")}, {"corp.test", set_of("s2")}};
  table.excluded = {"skip.corp.test"};
  table.default_clients = set_of("d");
  table.enabled = true;
  // An excluded entry covers the exact name only: skip.corp.test has no set, yet x.skip.corp.test
  // still falls under corp.test and gets p1. x.sub.other.test is not below deep.sub.other.test, so
  // it goes on to the secondary table and gets s1. Names with an empty label or a space, and the
  // empty name, get no set even though a default exists.
  const std::pair<const char*, const char*> cases[] = {
      {"corp.test", "fake#p1"},
      {"a.b.corp.test", "fake#p1"},
      {"CORP.Test", "fake#p1"},
      {"skip.corp.test", "none"},
      {"x.skip.corp.test", "fake#p1"},
      {"deep.sub.other.test", "fake#p2"},
      {"x.deep.sub.other.test", "fake#p2"},
      {"x.sub.other.test", "fake#s1"},
      {"unknown.test", "fake#d"},
      {"a..b", "none"},
      {"a b.test", "none"},
      {"", "none"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(matched(table, name), expected) << name;

  // The message form takes the first question's name.
  auto set = match_split_dns(table, query("www.corp.test", rtype::MX));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->front()->id(), "fake#p1");
  EXPECT_EQ(match_split_dns(table, DnsMessage{}), nullptr);

  table.default_clients = nullptr;
  EXPECT_EQ(matched(table, "unknown.test"), "none");
  table.enabled = false;
  EXPECT_EQ(matched(table, "corp.test"), "none");
}

class CorpDnsServersTest : public ::testing::Test {
 protected:
  // The delay keeps the first build pending long enough for the second query to arrive during it.
  CorpDnsServersTest() { servers->build_delay = 20ms; }

  // Two queries at once, then their answers' addresses.
  std::pair<std::vector<std::string>, std::vector<std::string>> ask_twice(CorpDnsServers& corp) {
    auto both = test_support::run(io, [&]() -> asio::awaitable<std::pair<MessageResult, MessageResult>> {
      // The two awaitables do not start until they are awaited, so the && below is what runs them
      // side by side.
      auto first = corp.exchange(query("a.corp.test", rtype::A));
      auto second = corp.exchange(query("b.corp.test", rtype::A));
      auto [a, b] = co_await (std::move(first) && std::move(second));
      co_return std::pair{std::move(a), std::move(b)};
    }());
    return {addresses_of(both.first), addresses_of(both.second)};
  }
  std::vector<std::string> ask_once(CorpDnsServers& corp) {
    return addresses_of(test_support::run(io, corp.exchange(query("c.corp.test", rtype::A))));
  }

  asio::io_context io;
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  stream::HandlerMapPtr registry = std::make_shared<stream::HandlerMap>();
};

TEST_F(CorpDnsServersTest, ConcurrentFirstQueriesBuildOnce) {
  servers->add("10.8.0.1", "10.8.1.1");
  servers->add("fd00::53", "10.8.1.2");
  CorpDnsServers corp("office", {testing::ip("10.8.0.1"), testing::ip("fd00::53")}, registry,
                      FakeServers::builder(servers));
  EXPECT_EQ(corp.id(), "corporate#office");
  auto [a, b] = ask_twice(corp);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(ask_once(corp).size(), 1u);
  // One build served three queries: the concurrent pair and the later one, which found the set
  // kept.
  EXPECT_EQ(servers->calls, 1);
  ASSERT_EQ(servers->entries.size(), 2u);
  for (const auto& entry : servers->entries) {
    EXPECT_EQ(entry.net, config::DnsNetMode::Udp);
    EXPECT_EQ(entry.port, 53);
    // The name given to the constructor is also the proxy its clients are built with.
    EXPECT_EQ(entry.proxy, std::optional<std::string>("office"));
  }
  EXPECT_EQ(servers->entries[1].host.to_string(), "fd00::53");
}

// A set that came out empty (the tunnel was not up yet) is not kept: a later
// query builds again. Queries that waited through the failed build take its
// outcome instead of building once more each.
TEST_F(CorpDnsServersTest, AnEmptySetIsBuiltAgainAtALaterQuery) {
  CorpDnsServers corp("office", {testing::ip("10.8.0.1")}, registry, FakeServers::builder(servers));
  // addresses_of gives a failed exchange as a single "error: ..." entry, so failures compare like
  // address lists.
  const std::vector<std::string> none{"error: dns error: no DNS clients available for query"};
  auto [a, b] = ask_twice(corp);
  EXPECT_EQ(a, none);
  EXPECT_EQ(b, none);
  EXPECT_EQ(servers->calls, 1);

  servers->add("10.8.0.1", "10.8.1.1");
  EXPECT_EQ(ask_once(corp), std::vector<std::string>{"10.8.1.1"});
  EXPECT_EQ(ask_once(corp), std::vector<std::string>{"10.8.1.1"});
  // The second call is the rebuild by the first ask_once; the next query used the set that came
  // out of it.
  EXPECT_EQ(servers->calls, 2);
}

}  // namespace
}  // namespace vexo::engine::dns
