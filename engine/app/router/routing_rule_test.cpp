/*
 * Checks rules from the configuration line through to the answer they give for a session. Most
 * tests walk a table of cases and append the line to the failure message, so one broken case does
 * not hide the others. Errors are tested at two stages: config::parse_rule refuses a malformed
 * payload, while make_rule_matcher refuses a rule set whose provider it cannot reach. Fakes for
 * the country database, the process lookup and the provider go in through a MatcherContext, and
 * some tests leave a member out to pin what happens without it.
 */
#include "engine/app/router/routing_rule.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/app/router/test_support.hpp"

namespace vexo::engine::router {
namespace {

using namespace testing;
using session::Network;

TEST(RuleKinds, TextForms) {
  struct Case {
    const char* line;
    const char* kind_name;
    const char* payload;
    const char* display;
    // The no-resolve option counts only in lower case: GEOIP,CN,P,no-resolve expects false here,
    // while NO-RESOLVE leaves the rule asking for an address.
    bool needs_ip;
  };
  // Names keep the letter case of the line, but a network type is printed from its parsed value,
  // so udp comes back as UDP. IP-CIDR, IP-CIDR6 and SRC-IP-CIDR share the kind name IPCIDR; only
  // display tells src from dst. A payload on a MATCH line is dropped.
  const Case cases[] = {
      {"DOMAIN,Shop.test,P", "Domain", "Shop.test", "P domain Shop.test", false},
      {"DOMAIN-SUFFIX,shop.test,P", "DomainSuffix", "shop.test", "P suffix shop.test", false},
      {"DOMAIN-KEYWORD,shop,P", "DomainKeyword", "shop", "P keyword shop", false},
      {"DOMAIN-REGEX,^ads\\.,P", "DomainRegex", "^ads\\.", "P regex ^ads\\.", false},
      {"GEOIP,CN,P", "GeoIP", "CN", "GeoIP(P - CN)", true},
      {"GEOIP,CN,P,no-resolve", "GeoIP", "CN", "GeoIP(P - CN)", false},
      {"GEOIP,CN,P,NO-RESOLVE", "GeoIP", "CN", "GeoIP(P - CN)", true},
      {"IP-CIDR,10.0.0.0/8,P", "IPCIDR", "10.0.0.0/8", "P dst 10.0.0.0/8", true},
      {"IP-CIDR6,2001:db8::/32,P,no-resolve", "IPCIDR", "2001:db8::/32", "P dst 2001:db8::/32", false},
      {"SRC-IP-CIDR,192.168.0.0/16,P", "IPCIDR", "192.168.0.0/16", "P src 192.168.0.0/16", true},
      {"SRC-PORT,80-90,P", "Port", "80-90", "P src port 80-90", false},
      {"DST-PORT,443,P", "Port", "443", "P dst port 443", false},
      {"PROCESS-NAME,Chrome.exe,P", "Process", "Chrome.exe", "P process Chrome.exe", false},
      {"MATCH,P", "Match", "", "P final", false},
      {"MATCH,ignored,P", "Match", "", "P final", false},
      {"NETWORK,udp,P", "Network", "UDP", "P network UDP", false},
      {"AND,((DOMAIN,a.test),(NETWORK,UDP)),P", "AND", "((DOMAIN,a.test),(NETWORK,UDP))",
       "P and ((DOMAIN,a.test),(NETWORK,UDP))", false},
      // A composite with IP sub-rules never asks for a resolution itself.
      {"Or,((IP-CIDR,10.0.0.0/8),(DST-PORT,22)),P", "Or", "((IP-CIDR,10.0.0.0/8),(DST-PORT,22))",
       "P or ((IP-CIDR,10.0.0.0/8),(DST-PORT,22))", false},
  };
  for (const auto& c : cases) {
    auto rule = build(c.line);
    EXPECT_EQ(rule->kind_name(), c.kind_name) << c.line;
    EXPECT_EQ(rule->payload(), c.payload) << c.line;
    EXPECT_EQ(rule->display(), c.display) << c.line;
    EXPECT_EQ(rule->needs_ip(), c.needs_ip) << c.line;
    EXPECT_EQ(rule->target(), "P") << c.line;
  }
  // The JSON is compared as text, so this pins the order of the keys as well as their values.
  auto api = build("DOMAIN-SUFFIX,shop.test,P")->to_api_map();
  EXPECT_EQ(api.dump(), R"({"type":"DomainSuffix","proxy":"P","payload":"shop.test","size":0})");
}

TEST(RuleKinds, MatchSessions) {
  // An address destination with a sniffed name beside it: domain rules must match on
  // cdn.shop.test, although the client connected to a bare address.
  auto sniffed = [] {
    Session s = to_ip("203.0.113.5");
    s.sniffed_host = "cdn.shop.test";
    return s;
  };
  auto resolved = [] {
    Session s = to_name("unknown.test");
    s.resolved_ip = ip("10.1.2.3");
    return s;
  };
  auto udp = [] { return to_name("a.test", 53, Network::Udp); };
  auto mapped_source = [] {
    Session s = to_ip("::ffff:203.0.113.5");
    s.source.ip = ip("::ffff:192.168.1.5");
    return s;
  };
  struct Case {
    const char* line;
    Session session;
    bool expected;
  };
  const Case cases[] = {
      {"DOMAIN-SUFFIX,shop.test,P", to_name("a.shop.test"), true},
      {"DOMAIN-SUFFIX,shop.test,P", to_name("shop.test"), true},
      {"DOMAIN-SUFFIX,shop.test,P", to_name("shop.test.cn"), false},
      {"DOMAIN-SUFFIX,shop.test,P", to_name("badshop.test"), false},
      {"DOMAIN,a.shop.test,P", to_name("a.shop.test"), true},
      {"DOMAIN,a.shop.test,P", to_name("b.a.shop.test"), false},
      {"DOMAIN-KEYWORD,shop,P", sniffed(), true},
      {"DOMAIN-KEYWORD,shop,P", to_ip("203.0.113.5"), false},
      {"DOMAIN-KEYWORD,,P", to_name("x.test"), true},
      {"DOMAIN-KEYWORD,,P", to_ip("203.0.113.5"), false},
      {"DOMAIN-REGEX,^cdn\\.,P", sniffed(), true},
      {"DOMAIN-REGEX,^shop,P", sniffed(), false},
      {"DOMAIN-SUFFIX,shop.test,P", to_ip("203.0.113.5"), false},
      {"IP-CIDR,10.0.0.0/8,P", to_ip("10.9.9.9"), true},
      {"IP-CIDR,10.0.0.0/8,P", to_ip("11.0.0.1"), false},
      // An IPv4-mapped IPv6 address reaches the IPv4 address: the rules
      // see that one, for the destination and for the source.
      {"IP-CIDR,10.0.0.0/8,P", to_ip("::ffff:10.0.0.1"), true},
      {"IP-CIDR,10.0.0.1/32,P", to_name("::ffff:10.0.0.1"), true},
      {"IP-CIDR,10.0.0.0/8,P", mapped_source(), false},
      {"SRC-IP-CIDR,192.168.1.5/32,P", mapped_source(), true},
      {"IP-CIDR6,10.0.0.0/8,P", to_ip("10.9.9.9"), true},
      {"IP-CIDR,10.1.2.3/8,P", to_ip("10.200.0.1"), true},
      {"IP-CIDR,2001:db8::/32,P", to_ip("2001:db8:1::1"), true},
      {"IP-CIDR,2001:db8::/32,P", to_ip("10.9.9.9"), false},
      {"IP-CIDR,10.0.0.0/8,P", resolved(), true},
      {"IP-CIDR,10.0.0.0/8,P", to_name("unknown.test"), false},
      // A destination written as an IP literal counts as that address.
      {"IP-CIDR,10.0.0.0/8,P", to_name("10.1.1.1"), true},
      {"SRC-IP-CIDR,192.168.0.0/16,P", to_name("unresolvable.test"), true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", to_name("unresolvable.test"), false},
      {"DST-PORT,443,P", to_name("a.test", 443), true},
      {"DST-PORT,443,P", to_name("a.test", 444), false},
      {"DST-PORT,8000-8080,P", to_ip("1.1.1.1", 8000), true},
      {"DST-PORT,8000-8080,P", to_ip("1.1.1.1", 8080), true},
      {"DST-PORT,8000-8080,P", to_ip("1.1.1.1", 8081), false},
      {"SRC-PORT,50123,P", to_ip("1.1.1.1"), true},
      {"NETWORK,udp,P", udp(), true},
      {"NETWORK,UDP,P", to_name("a.test"), false},
      {"NETWORK,tcp,P", to_name("a.test"), true},
      {"MATCH,P", to_ip("1.1.1.1"), true},
  };
  for (const auto& c : cases) {
    // The table is const, and matches takes a mutable session because process rules may store a
    // path in it.
    Session s = c.session;
    EXPECT_EQ(build(c.line)->matches(s), c.expected) << c.line << " / " << session::session_display(c.session);
  }
}

// DNS names do not depend on letter case, so neither may a rule: a client
// asking for ADS.test must not step around a rule that rejects ads.test.
TEST(RuleKinds, HostNamesIgnoreLetterCase) {
  struct Case {
    const char* line;
    const char* host;
  };
  // Either side may carry the capitals, so folding just the host or just the rule would fail some
  // of these. The keyword Ads is found in myADServer.test because the lowered host,
  // myadserver.test, contains ads.
  const Case cases[] = {
      {"DOMAIN-SUFFIX,ads.test,REJECT", "ADS.test"}, {"DOMAIN-SUFFIX,ads.test,REJECT", "Tracker.ADS.Test"},
      {"DOMAIN-SUFFIX,ADS.test,REJECT", "ads.test"}, {"DOMAIN,Shop.test,REJECT", "shop.test"},
      {"DOMAIN,shop.test,REJECT", "SHOP.TEST"},      {"DOMAIN-KEYWORD,Ads,REJECT", "myADServer.test"},
      {"DOMAIN-REGEX,^ads\\.,REJECT", "ADS.test"},
  };
  for (const auto& c : cases) {
    Session s = to_name(c.host);
    EXPECT_TRUE(build(c.line)->matches(s)) << c.line << " / " << c.host;
    // The same name is tried again as a sniffed host, since a session can supply its name either
    // way.
    Session sniffed = to_ip("203.0.113.5");
    sniffed.sniffed_host = c.host;
    EXPECT_TRUE(build(c.line)->matches(sniffed)) << c.line << " / sniffed " << c.host;
  }
  // Ignoring case must not loosen the position: ads.test stands inside this host but does not end
  // it.
  Session other = to_name("ADS.test.cn");
  EXPECT_FALSE(build("DOMAIN-SUFFIX,ads.test,REJECT")->matches(other));
}

TEST(RuleKinds, PayloadErrors) {
  struct Case {
    const char* kind;
    const char* payload;
    EngineErrorKind error_kind;
    const char* text;
  };
  const auto Invalid = EngineErrorKind::InvalidConfig;
  const auto IpNet = EngineErrorKind::IpNet;
  // 65536 is one past the largest 16-bit port, and 8080-8000 runs backwards. A network type may be
  // all upper or all lower case, so Udp is refused although udp parses. A CIDR needs its prefix
  // length, and 40 exceeds the 32 bits of an IPv4 address. Plain keywords are case-sensitive,
  // unlike the composite Or accepted in TextForms.
  const Case cases[] = {
      {"DST-PORT", "8080-8000", Invalid, "invalid port: 8080-8000"},
      {"DST-PORT", "65536", Invalid, "invalid port: 65536"},
      {"SRC-PORT", "x", Invalid, "invalid port: x"},
      {"DST-PORT", "", Invalid, "invalid port: "},
      {"NETWORK", "Udp", Invalid, "invalid network type: Udp, expected TCP or UDP"},
      {"NETWORK", "icmp", Invalid, "invalid network type: icmp, expected TCP or UDP"},
      {"IP-CIDR", "10.0.0.1", IpNet, "invalid IP address syntax"},
      {"IP-CIDR6", "2001:db8::1", IpNet, "invalid IP address syntax"},
      {"SRC-IP-CIDR", "10.0.0.0/40", IpNet, "invalid IP address syntax"},
      // A no-resolve written inside a composite group is part of the payload.
      {"IP-CIDR", "10.0.0.0/8,no-resolve", IpNet, "invalid IP address syntax"},
      {"domain", "shop.test", Invalid, "unsupported rule type: domain"},
      {"Match", "", Invalid, "unsupported rule type: Match"},
  };
  for (const auto& c : cases) {
    auto rule = config::parse_rule(c.kind, c.payload, "P");
    ASSERT_FALSE(rule.has_value()) << c.kind << "," << c.payload;
    EXPECT_EQ(rule.error().kind(), c.error_kind) << c.kind << "," << c.payload;
    EXPECT_EQ(rule.error().text(), c.text) << c.kind << "," << c.payload;
  }
  // The text for a bad pattern includes wording from the regex library, so only a part of it is
  // compared.
  auto bad_regex = config::parse_rule("DOMAIN-REGEX", "(abc", "P");
  ASSERT_FALSE(bad_regex.has_value());
  EXPECT_EQ(bad_regex.error().kind(), Invalid);
  EXPECT_THAT(bad_regex.error().text(), ::testing::HasSubstr("missing )"));
}

TEST(RuleKinds, GeoIpAsksTheCountryDatabase) {
  auto db = std::make_shared<FakeMmdb>();
  db->countries["203.0.113.5"] = "CN";
  MatcherContext context;
  context.country_db = db;
  Session cn = to_ip("203.0.113.5");
  Session other = to_ip("198.51.100.1");
  Session no_address = to_name("a.test");
  EXPECT_TRUE(build("GEOIP,CN,P", context)->matches(cn));
  // Country codes are the same in either case, as written in a
  // configuration or stored in a database.
  EXPECT_TRUE(build("GEOIP,cn,P", context)->matches(cn));
  // The context shares this object with the test, so an entry added now is seen by the rules built
  // below. It is stored in lower case while the rule says JP.
  db->countries["203.0.113.6"] = "jp";
  Session jp = to_ip("203.0.113.6");
  EXPECT_TRUE(build("GEOIP,JP,P", context)->matches(jp));
  // The fake is keyed by the plain IPv4 text, so this passes only if the address is unmapped
  // before the lookup.
  Session mapped = to_ip("::ffff:203.0.113.5");
  EXPECT_TRUE(build("GEOIP,CN,P", context)->matches(mapped));
  EXPECT_FALSE(build("GEOIP,CN,P", context)->matches(other));
  // A name with no resolved address gives the database nothing to look up, so the answer is no.
  EXPECT_FALSE(build("GEOIP,CN,P", context)->matches(no_address));

  // Without a database every check says no and warns.
  log::CaptureSink capture;
  // Built without a context, so the rule holds no database. It is asked twice to show that the
  // warning comes with each check and not once per rule.
  auto rule = build("GEOIP,CN,P");
  EXPECT_FALSE(rule->matches(cn));
  EXPECT_FALSE(rule->matches(cn));
  int warnings = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "GeoIP lookup failed: MMDB not available. Maybe config.mmdb is not set?") ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

TEST(RuleKinds, ProcessRulesLookUpOncePerSession) {
  auto lookup = std::make_shared<FakeProcessLookup>();
  // Written in lower case because the matcher folds only its own payload and compares the path as
  // it arrives.
  lookup->path = "c:\\program files\\google\\chrome.exe";
  MatcherContext context;
  context.process_lookup = lookup;
  auto by_name = build("PROCESS-NAME,Chrome.exe,P", context);
  auto by_path = build("PROCESS-PATH,\\Program Files\\,P", context);
  auto other = build("PROCESS-NAME,firefox.exe,P", context);
  Session s = to_name("a.test");
  // This rule does not match, yet it makes the lookup and leaves the path in the session. The next
  // two read it from there, which keeps the count at one.
  EXPECT_FALSE(other->matches(s));
  EXPECT_TRUE(by_name->matches(s));
  EXPECT_TRUE(by_path->matches(s));
  EXPECT_EQ(lookup->lookups, 1);

  lookup->path = "/usr/lib/firefox/firefox.exe";
  // A fresh session is needed, as the first one keeps the path it was given. This path also shows
  // that a forward slash ends a directory just as a backslash does.
  Session unix_path = to_name("a.test");
  EXPECT_TRUE(other->matches(unix_path));

  lookup->path.reset();
  // Finding no process is a result that is stored too: by_name looks up, by_path reuses the empty
  // answer, and the total is one lookup for each of the three sessions.
  Session no_owner = to_name("a.test");
  EXPECT_FALSE(by_name->matches(no_owner));
  EXPECT_FALSE(by_path->matches(no_owner));
  EXPECT_EQ(lookup->lookups, 3);
}

// The smallest provider that can answer: it matches a single host name exactly, and its initialize
// finishes at once with success.
class ListProvider : public RuleProvider {
 public:
  explicit ListProvider(std::string name, VehicleType type = VehicleType::File) : name_(std::move(name)), type_(type) {}
  std::string_view provider_name() const override { return name_; }
  VehicleType vehicle_type() const override { return type_; }
  boost::asio::awaitable<std::expected<void, std::string>> initialize() override {
    co_return std::expected<void, std::string>{};
  }
  bool search(Session& s) const override {
    // A session without a host name gives no value here, which must be tested before the name is
    // compared.
    auto host = session::session_domain(s);
    return host && *host == "listed.test";
  }

 private:
  std::string name_;
  VehicleType type_;
};

TEST(RuleKinds, RuleSetNeedsItsProvider) {
  RuleProviderTable table;
  table["ads"] = std::make_shared<ListProvider>("ads");
  MatcherContext context;
  // The context only borrows the table, so the table has to stay alive while rules are built from
  // it.
  context.providers = &table;
  auto rule = build("RULE-SET,ads,REJECT", context);
  Session listed = to_name("listed.test");
  Session other = to_name("other.test");
  EXPECT_TRUE(rule->matches(listed));
  EXPECT_FALSE(rule->matches(other));
  EXPECT_EQ(rule->display(), "REJECT rule-set ads");

  // Here a table exists but lacks the name. The nested case below has no table at all, which is
  // how building inside a provider is recognised, and the two must give different errors.
  auto missing = make_rule_matcher(line("RULE-SET,nope,REJECT"), context);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "invalid config: rule provider nope not found");
  auto nested = make_rule_matcher(line("RULE-SET,ads,REJECT"), MatcherContext{});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "invalid config: you shouldn't nest rule-set within another rule-set");
}

}  // namespace
}  // namespace vexo::engine::router
