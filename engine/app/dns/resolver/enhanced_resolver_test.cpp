/*
 * Checks the resolver's choice of servers, its cache, tables and fake addresses against fake
 * upstream servers and a fake clock. Each test fills in config, outbounds or country and then
 * calls build(), because create() reads them at that point; the answers, delays and failures of a
 * fake server can still be changed afterwards. The query counters of the servers show who was
 * asked, which is how a cached or local answer is told from an upstream one.
 */
#include "engine/app/dns/resolver/enhanced_resolver.hpp"

#include <gtest/gtest.h>

#include "engine/app/dns/resolver/resolver_test_support.hpp"
#include "engine/app/router/ip_match.hpp"
#include "engine/app/router/test_support.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::addresses_of;
using testing::FakeServerPtr;
using testing::FakeServers;
using testing::ip;
using testing::query;
using testing::udp_server;

// Dereferences the parse result unchecked, so the text must be a valid address.
session::BindAddress bind(const char* text) { return *session::BindAddress::parse_ip(text); }
session::IpNetwork net(const char* text) { return *session::parse_ip_network(text); }

// Flattens the three outcomes into one string: an error with its text, an address, or "none" for a
// success without an address.
std::string text_of(const ResolveResult& r) {
  if (!r) return "error: " + r.error();
  return *r ? (*r)->to_string() : "none";
}

class EnhancedResolverTest : public ::testing::Test {
 protected:
  EnhancedResolverTest() {
    main = servers->add("10.0.0.1", "1.1.1.1");
    // No fake server is added under this address; the bootstrap entry is there to fill the
    // configuration.
    config.default_nameservers = {udp_server("10.9.9.9")};
    config.nameservers = {udp_server("10.0.0.1")};
  }

  template <typename T>
  T sync(asio::awaitable<T> task) {
    return test_support::run(io, std::move(task));
  }

  // Separate from build() so that a test can make several resolvers without replacing the member.
  // The cache store passed on is null, which rules out store_fake_ip here.
  std::shared_ptr<EnhancedResolver> make(std::chrono::milliseconds batch_limit = 1000ms) {
    EnhancedResolverOptions options;
    options.build_clients = FakeServers::builder(servers);
    options.now = clock.function();
    options.batch_limit = batch_limit;
    auto made = sync(EnhancedResolver::create(config, nullptr, outbounds, country, options));
    // Throwing ends the test with create()'s own text instead of going on with a null resolver.
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }
  void build(std::chrono::milliseconds batch_limit = 1000ms) { resolver = make(batch_limit); }

  // Goes through exchange_message, so it also fills the address-to-name table, which v4() does
  // not.
  MessageResult ask(const DnsMessage& m) { return sync(resolver->exchange_message(m)); }
  std::string v4(const std::string& host, bool enhanced) { return text_of(sync(resolver->resolve_v4(host, enhanced))); }

  // Declared first and so destroyed last, after the resolver and the servers that were used on it.
  asio::io_context io;
  std::shared_ptr<FakeServers> servers = std::make_shared<FakeServers>();
  FakeServerPtr main;
  testing::FakeClock clock;
  config::DnsConfig config;
  stream::HandlerMapPtr outbounds = std::make_shared<stream::HandlerMap>();
  // Null unless a test sets it, which create() accepts.
  CountryDatabaseCellPtr country;
  std::shared_ptr<EnhancedResolver> resolver;
};

TEST_F(EnhancedResolverTest, EachQuestionGoesToTheFirstRuleThatClaimsIt) {
  // A raw pointer, because the lambda is stored in the server itself and a shared one would keep
  // it alive in a cycle.
  auto* main_server = main.get();
  main->answer = [main_server](const DnsQuestion& q) {
    if (q.name.to_string() == "bogus.test.") return std::vector{DnsRecord::make_a(q.name, 30, ip("240.0.0.1").to_v4())};
    if (q.name.to_string() == "empty.test.") return std::vector<DnsRecord>{};
    return main_server->records(q);
  };
  auto fallback = servers->add("10.0.0.2", "2.2.2.2");
  auto proxy = servers->add("10.0.0.3", "3.3.3.3");
  auto policy = servers->add("10.0.0.4", "4.4.4.4");
  // Not added to servers: it can be reached only through the split-DNS table, not through a
  // configured address.
  auto corp = std::make_shared<testing::FakeServer>("corp");
  corp->a = "5.5.5.5";
  config.fallback = {udp_server("10.0.0.2")};
  config.proxy_server_nameservers = std::vector{udp_server("10.0.0.3")};
  // "+.corp.test" points at the policy server on purpose. The split-DNS table claims the same
  // domain, and the corp rows below prove that it wins.
  config.nameserver_policy = {{"+.policy.test", udp_server("10.0.0.4")}, {"+.corp.test", udp_server("10.0.0.4")}};
  config.fallback_filter = {
      .geoip = false, .geoip_code = "CN", .ipcidr = std::vector{net("240.0.0.0/4")}, .domain = {"+.fb.test"}};
  config.proxy_server_pins = {{"pinned.test", {bind("192.0.2.1")}}};
  // Has to be in the map before build(), since create() reads the outbounds' server names once.
  outbounds->insert(std::make_shared<testing::NamedServerOutbound>("hk", "proxy.test"));
  build();
  auto table = std::make_shared<SplitDnsTable>();
  table->primary["corp.test"] = std::make_shared<const ClientSet>(ClientSet{corp});
  table->enabled = true;
  // Changes the resolver in place, so the returned pointer, which is the same one, can be ignored.
  EnhancedResolver::replace_split_dns(resolver, table);

  const std::vector<std::pair<std::string, FakeServerPtr>> named = {
      {"main", main}, {"fallback", fallback}, {"proxy", proxy}, {"policy", policy}, {"corp", corp}};
  struct Case {
    const char* name;
    std::uint16_t type;
    // The labels of the servers that were asked, in the order of named and joined by commas; empty
    // when none was.
    const char* asked;
    std::vector<std::string> addresses;
  };
  // The MX rows show the limits of each rule: proxy names and fallback domains claim address
  // questions only, while split DNS and the policy claim other types as well. No name and type
  // pair occurs twice, so no row can be served from the cache entry of another.
  const Case cases[] = {
      {"pinned.test", rtype::A, "", {"192.0.2.1"}},
      {"proxy.test", rtype::A, "proxy", {"3.3.3.3"}},
      {"proxy.test", rtype::MX, "main", {}},
      {"a.corp.test", rtype::A, "corp", {"5.5.5.5"}},
      {"a.corp.test", rtype::MX, "corp", {}},
      {"www.policy.test", rtype::A, "policy", {"4.4.4.4"}},
      {"www.policy.test", rtype::MX, "policy", {}},
      {"x.fb.test", rtype::A, "fallback", {"2.2.2.2"}},
      {"x.fb.test", rtype::MX, "main", {}},
      {"plain.test", rtype::A, "main", {"1.1.1.1"}},
      {"bogus.test", rtype::A, "main,fallback", {"2.2.2.2"}},
      {"empty.test", rtype::A, "main,fallback", {"2.2.2.2"}},
  };
  for (const auto& c : cases) {
    // The counters run on through all rows, so each row compares them with their values before its
    // own question.
    std::vector<int> before;
    for (const auto& [label, server] : named) before.push_back(server->queries);
    auto answer = ask(query(c.name, c.type));
    std::string asked;
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (named[i].second->queries == before[i]) continue;
      if (!asked.empty()) asked += ",";
      asked += named[i].first;
    }
    EXPECT_EQ(asked, c.asked) << c.name << " " << c.type;
    EXPECT_EQ(addresses_of(answer), c.addresses) << c.name << " " << c.type;
  }
  auto wire = [](const DnsMessage& m) { return *encode_dns_message(m); };
  // The split table goes by name, so an AAAA question counts although the rows above asked for A
  // and MX.
  EXPECT_TRUE(resolver->split_dns_applies(wire(query("a.corp.test", rtype::AAAA))));
  EXPECT_FALSE(resolver->split_dns_applies(wire(query("plain.test", rtype::AAAA))));
}

// The GeoIP filter only when "geoip" is on; one network filter per entry.
TEST_F(EnhancedResolverTest, AddressFiltersFollowGeoipAndIpcidr) {
  config.fallback = {udp_server("10.0.0.2")};
  struct Case {
    bool geoip;
    std::optional<std::vector<session::IpNetwork>> ipcidr;
    std::size_t filters;
  };
  const Case cases[] = {
      {false, std::nullopt, 0},
      {false, std::vector<session::IpNetwork>{}, 0},
      {false, std::vector{net("240.0.0.0/4")}, 1},
      {true, std::nullopt, 1},
      {true, std::vector{net("240.0.0.0/4"), net("10.0.0.0/8")}, 3},
  };
  // GeoIP adds one filter and each network one more: with GeoIP on and two networks the count is 1
  // + 2 = 3. Without any filter the optional itself must stay unset, not hold an empty list. GeoIP
  // counts although country is null here.
  for (const auto& c : cases) {
    config.fallback_filter.geoip = c.geoip;
    config.fallback_filter.ipcidr = c.ipcidr;
    auto r = make();
    EXPECT_EQ(r->ip_filter_count(), c.filters) << c.geoip;
    EXPECT_EQ(r->has_ip_filters(), c.filters > 0) << c.geoip;
  }
}

TEST_F(EnhancedResolverTest, GeoipFilterSendsAnswersOutsideTheCountryToTheFallback) {
  auto* main_server = main.get();
  main->answer = [main_server](const DnsQuestion& q) {
    if (q.name.to_string() == "us.test.") return std::vector{DnsRecord::make_a(q.name, 30, ip("8.8.8.8").to_v4())};
    return main_server->records(q);
  };
  auto fallback = servers->add("10.0.0.2", "2.2.2.2");
  config.fallback = {udp_server("10.0.0.2")};
  config.fallback_filter = {.geoip = true, .geoip_code = "CN", .ipcidr = std::nullopt, .domain = {}};
  // The resolver is given the cell rather than a database, so a database set after build() still
  // takes effect.
  country = std::make_shared<CountryDatabaseCell>();
  build();

  // Not loaded yet: every answer goes to the fallback servers.
  EXPECT_EQ(addresses_of(ask(query("a.test", rtype::A))), std::vector<std::string>{"2.2.2.2"});
  auto database = std::make_shared<router::testing::FakeMmdb>();
  database->countries = {{"1.1.1.1", "CN"}, {"8.8.8.8", "US"}};
  ASSERT_TRUE(country->set(database));
  // A cell takes one database; the second attempt must be refused.
  EXPECT_FALSE(country->set(database));
  EXPECT_EQ(addresses_of(ask(query("b.test", rtype::A))), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(addresses_of(ask(query("us.test", rtype::A))), std::vector<std::string>{"2.2.2.2"});

  // "geoip: false" with a network list and no database: the main answer
  // outside the networks stands.
  config.fallback_filter = {
      .geoip = false, .geoip_code = "CN", .ipcidr = std::vector{net("240.0.0.0/4")}, .domain = {}};
  country = std::make_shared<CountryDatabaseCell>();
  build();
  // The fallback server was asked earlier in this test, so only the difference counts.
  const int fallback_before = fallback->queries;
  EXPECT_EQ(addresses_of(ask(query("c.test", rtype::A))), std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(fallback->queries, fallback_before);
}

TEST_F(EnhancedResolverTest, RecursionDesiredSkipsTheCacheReadButStoresTheAnswer) {
  build();
  // The third argument sets RD, the flag that makes cached_exchange pass over the stored answer.
  const auto wire = *encode_dns_message(query("cached.test", rtype::A, true));
  for (int i = 0; i < 2; ++i) {
    auto answer = sync(resolver->exchange(wire));
    ASSERT_TRUE(answer) << answer.error();
    auto decoded = decode_dns_message(*answer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(addresses_of(*decoded), std::vector<std::string>{"1.1.1.1"});
  }
  // Both rounds reached the server, although the first had already stored its answer.
  EXPECT_EQ(main->queries, 2);
  // The lookups always read the cache.
  EXPECT_EQ(v4("cached.test", false), "1.1.1.1");
  // Still 2: the lookup was served by the record that the RD queries left behind.
  EXPECT_EQ(main->queries, 2);
  // So does a query without RD, which gets a response built for it.
  auto cached = ask(query("cached.test", rtype::A, false));
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(main->queries, 2);
  // A response built from the cache has to match the query it answers, so the id and the flags are
  // checked along with the address.
  EXPECT_EQ(cached->header.id, 77);
  EXPECT_TRUE(cached->header.qr);
  EXPECT_TRUE(cached->header.ra);
  EXPECT_EQ(addresses_of(cached), std::vector<std::string>{"1.1.1.1"});
}

TEST_F(EnhancedResolverTest, AcmeChallengeTextIsNeverStored) {
  build();
  // Without RD a stored answer would be used, so the count of 2 proves that the TXT answer was not
  // kept.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ask(query("_acme-challenge.example.test", rtype::TXT, false)));
  EXPECT_EQ(main->queries, 2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ask(query("_acme-challenge.example.test", rtype::A, false)));
  // The two A questions add one query, 2 + 1 = 3: the second came from the cache.
  EXPECT_EQ(main->queries, 3);
}

TEST_F(EnhancedResolverTest, PinnedNamesAnswerWithoutServers) {
  // Both families are mixed so that each question type has pins to skip; the order of the two IPv4
  // pins must survive.
  config.proxy_server_pins = {{"pinned.test", {bind("192.0.2.1"), bind("2001:db8::1"), bind("192.0.2.2")}}};
  config.ipv6 = true;
  build();
  // The capital letter checks that the asked name is normalised before the lookup in the pins.
  auto a = ask(query("Pinned.test", rtype::A));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(addresses_of(a), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  for (const auto& record : a->answers) EXPECT_EQ(record.ttl, 60u);
  EXPECT_EQ(addresses_of(ask(query("pinned.test", rtype::AAAA))), std::vector<std::string>{"2001:db8::1"});
  resolver->set_ipv6(false);
  auto aaaa = ask(query("pinned.test", rtype::AAAA));
  ASSERT_TRUE(aaaa) << aaaa.error();
  // With IPv6 off the pinned name still answers, as a success without records, and the count below
  // shows that no server was asked.
  EXPECT_TRUE(aaaa->answers.empty());
  EXPECT_EQ(main->queries, 0);
  ASSERT_TRUE(ask(query("pinned.test", rtype::MX)));
  // The MX question is not covered by the pins and is the first to reach the main server.
  EXPECT_EQ(main->queries, 1);
}

TEST_F(EnhancedResolverTest, ResolveTakesTheFirstFamilyWithAnAddress) {
  config.ipv6 = true;
  main->aaaa = "2001:db8::5";
  // The A answer would come long after the AAAA answer.
  main->delay_by_type[rtype::A] = 5000ms;
  // The limit of 10 s lies above the 5 s delay, so the A lookup cannot end early by timing out.
  // The IPv6 address must come from the AAAA answer alone.
  build(10000ms);
  EXPECT_EQ(text_of(sync(resolver->resolve("both.test", false))), "2001:db8::5");

  // No AAAA record: the A answer decides.
  main->aaaa.clear();
  main->delay_by_type.clear();
  // The AAAA lookup ends with an error, as the next line shows, and must not beat the address
  // found for IPv4.
  EXPECT_EQ(text_of(sync(resolver->resolve("v4only.test", false))), "1.1.1.1");
  EXPECT_EQ(text_of(sync(resolver->resolve_v6("v4only.test", false))), "error: no record for hostname: v4only.test");

  resolver->set_ipv6(false);
  // A new name, so that no earlier cache entry can answer for it.
  EXPECT_EQ(text_of(sync(resolver->resolve("other.test", false))), "1.1.1.1");
  // IPv6 is off by now, yet literals pass; only the host name in the last check is refused.
  EXPECT_EQ(text_of(sync(resolver->resolve("2001:db8::7", false))), "2001:db8::7");
  EXPECT_EQ(text_of(sync(resolver->resolve_v6("2001:db8::7", false))), "2001:db8::7");
  EXPECT_EQ(text_of(sync(resolver->resolve_v6("other.test", false))), "error: dns error: ipv6 disabled");
}

TEST_F(EnhancedResolverTest, FakeAddressesOnlyForEnhancedLookupsOutsideTheFilter) {
  config.enhanced_mode = config::EnhancedMode::FakeIp;
  config.fake_ip_range = net("198.18.0.1/16");
  config.fake_ip_filter = {"+.real.test"};
  build();
  EXPECT_TRUE(resolver->fake_ip_enabled());
  auto fake = sync(resolver->resolve_v4("app.test", true));
  ASSERT_TRUE(fake && *fake);
  EXPECT_TRUE(router::network_contains(net("198.18.0.0/16"), **fake)) << (*fake)->to_string();
  // Handing out a fake address must not cost an upstream query.
  EXPECT_EQ(main->queries, 0);
  EXPECT_EQ(sync(resolver->reverse_lookup_fake_ip(**fake)), std::optional<std::string>("app.test"));
  EXPECT_TRUE(sync(resolver->fake_ip_exists(**fake)));
  EXPECT_FALSE(sync(resolver->fake_ip_exists(ip("10.1.1.1"))));
  EXPECT_FALSE(sync(resolver->fake_ip_exists(ip("2001:db8::1"))));
  EXPECT_TRUE(sync(resolver->fake_ip_applies("app.test")));
  EXPECT_FALSE(sync(resolver->fake_ip_applies("x.real.test")));

  // The filtered name gets its real address even in an enhanced lookup, at the price of one query.
  EXPECT_EQ(v4("x.real.test", true), "1.1.1.1");
  EXPECT_EQ(main->queries, 1);
  // app.test already has a fake address, but a lookup that is not enhanced must ignore it and ask
  // the server.
  EXPECT_EQ(v4("app.test", false), "1.1.1.1");
  EXPECT_EQ(main->queries, 2);

  // The broadcast address is never a fake one, also inside the range.
  config.fake_ip_range = net("255.255.255.0/24");
  build();
  for (int i = 0; i < 3; ++i) (void)v4("n" + std::to_string(i) + ".test", true);
  EXPECT_FALSE(sync(resolver->fake_ip_exists(ip("255.255.255.255"))));

  config.enhanced_mode = config::EnhancedMode::RedirHost;
  build();
  EXPECT_FALSE(resolver->fake_ip_enabled());
  // Redir-host only logs a warning, so an enhanced lookup returns the server's address as in
  // normal mode.
  EXPECT_EQ(v4("app.test", true), "1.1.1.1");
}

TEST_F(EnhancedResolverTest, HostsEntriesAnswerEnhancedLookups) {
  config.hosts = config::DnsHosts{
      {"h.test", bind("192.0.2.9")}, {"+.wild.test", bind("192.0.2.10")}, {"v6.test", bind("2001:db8::9")}};
  config.ipv6 = true;
  build();
  EXPECT_EQ(v4("h.test", true), "192.0.2.9");
  EXPECT_EQ(main->queries, 0);
  // Without the enhanced flag the hosts table is not consulted and the server's address comes
  // back.
  EXPECT_EQ(v4("h.test", false), "1.1.1.1");
  EXPECT_EQ(main->queries, 1);
  EXPECT_EQ(resolver->lookup_hosts("H.Test"), ip("192.0.2.9"));
  // The "+." entry covers names below wild.test.
  EXPECT_EQ(resolver->lookup_hosts("a.wild.test"), ip("192.0.2.10"));
  EXPECT_EQ(resolver->lookup_hosts("other.test"), std::nullopt);
  EXPECT_EQ(text_of(sync(resolver->resolve_v6("v6.test", true))), "2001:db8::9");
  // An entry of the other family leads on to the servers.
  EXPECT_EQ(v4("v6.test", true), "1.1.1.1");
}

TEST_F(EnhancedResolverTest, CachedForRemembersAnsweredAddressesForThreeSeconds) {
  build();
  ASSERT_TRUE(ask(query("named.test", rtype::A)));
  clock.advance(2s);
  EXPECT_EQ(sync(resolver->cached_for(ip("1.1.1.1"))), std::optional<std::string>("named.test"));
  // Four seconds after the answer the name is gone. The hit at two seconds did not extend its
  // life, or it would still be found here.
  clock.advance(2s);
  EXPECT_EQ(sync(resolver->cached_for(ip("1.1.1.1"))), std::nullopt);
}

TEST_F(EnhancedResolverTest, FailuresComeBackAsTheirTexts) {
  auto slow = servers->add("10.0.0.5", "5.5.5.5");
  // Ten times the 50 ms limit given to build() below, so the question for slow.test has to time
  // out.
  slow->delay = 500ms;
  config.nameserver_policy = {{"slow.test", udp_server("10.0.0.5")}};
  // The main server replies successfully but without records, which a lookup must report as "no
  // record for hostname".
  main->answer = [](const DnsQuestion&) { return std::vector<DnsRecord>{}; };
  build(50ms);
  EXPECT_EQ(text_of(sync(resolver->resolve_v4("", false))), "error: invalid domain: ");
  EXPECT_EQ(v4("none.test", false), "error: no record for hostname: none.test");
  EXPECT_EQ(v4("slow.test", false), "error: dns error: DNS query timeout");
  // A message without questions; the wire query after it is three bytes long, too short for the
  // 12-byte DNS header. Both give the same text.
  EXPECT_EQ(addresses_of(ask(DnsMessage{})), std::vector<std::string>{"error: invalid query"});
  EXPECT_EQ(sync(resolver->exchange(DnsWire{1, 2, 3})).error(), "invalid query");
  main->failure = "refused";
  // A server's failure text arrives as it is, without the "dns error: " prefix that a timeout
  // carries.
  EXPECT_EQ(v4("down.test", false), "error: refused");
}

TEST_F(EnhancedResolverTest, ConstructionSharesPolicyClientsAndSkipsUnusableProxyServers) {
  servers->add("10.0.0.4", "4.4.4.4");
  config.nameserver_policy = {{"a.test", udp_server("10.0.0.4")}, {"b.test", udp_server("10.0.0.4")}};
  // No server can be built for the proxy server names.
  config.proxy_server_nameservers = std::vector{udp_server("10.0.0.99")};
  outbounds->insert(std::make_shared<testing::NamedServerOutbound>("hk", "proxy.test"));
  build();
  // Two policy entries with equal servers must lead to one build.
  EXPECT_EQ(servers->builds["10.0.0.4"], 1);
  // The outbound does name proxy.test, but without proxy clients the name is not collected, and
  // the lookup below ends at the main server.
  EXPECT_FALSE(resolver->has_proxy_server_domains());
  EXPECT_EQ(v4("proxy.test", false), "1.1.1.1");
  EXPECT_EQ(v4("b.test", false), "4.4.4.4");
}

}  // namespace
}  // namespace vexo::engine::dns
