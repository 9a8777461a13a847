// explain_route against geo files and rule lists the tests write into a
// geo cache of their own, and direct_dns_status through the API table.

#include "core/api/route_explain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bridge/api_impl.hpp"
#include "core/dns_policy/dns_policy.hpp"
#include "core/geo_cache/geo_cache.hpp"
#include "core/geoip_dat/geoip_dat_test_support.hpp"
#include "core/geoip_dat/tag_list.hpp"
#include "core/rule_set/normalize.hpp"
#include "core/rule_set/rule_set_test_support.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/mmdb_writer.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::api {
namespace {

namespace fs = std::filesystem;
namespace pb = engine::geosite::test;
using bridge::RouteExplanation;
using bridge::RouteStep;
using records::WgError;

constexpr std::string_view kMmdb = "https://geo.test/country.mmdb";
// No slot is written for this URL, which is what gives the not_downloaded case.
constexpr std::string_view kMissingMmdb = "https://geo.test/missing.mmdb";
constexpr std::string_view kGeosite = "https://geo.test/geosite.dat";
constexpr std::string_view kDat = "https://geo.test/geoip.dat";

// Encodes one geosite domain entry: field 1 is the type, field 2 the value, and each attribute is
// a nested message in field 3. The cases below show the types at work: 0 matches a substring, 1 a
// regular expression, 2 a domain and its subdomains, 3 only the full name.
std::string site_domain(int type, std::string_view value, std::vector<std::string> attrs = {}) {
  std::string out = pb::varint_field(1, static_cast<std::uint64_t>(type)) + pb::len_field(2, value);
  for (const auto& a : attrs) out += pb::len_field(3, pb::len_field(1, a));
  return out;
}

std::string text_list(rule_set::RuleSetBehavior behavior, const std::vector<std::string>& lines) {
  std::string out;
  rule_set::write_rule_set_header(out, lines.size(), 0, behavior);
  out += '\n';
  for (const auto& line : lines) out += line + '\n';
  return out;
}

class RouteExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // XDG_STATE_HOME has to point at this directory before the first put, so that the cache slots
    // lie in the test's own folder.
    dir_ = platform::testing::fresh_test_dir("api_route", info->name());
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    put(kMmdb, engine::test_support::build_mmdb({{"5.0.0.0/8", "RU"}, {"8.8.8.0/24", "US"}}));
    // In the category "bad" the pattern "(" cannot be compiled and stands before the domain
    // late.test. late.test still matches, since plain entries are tried before patterns, while
    // other.test reaches the broken pattern and gives unreadable_data.
    put(kGeosite,
        pb::file_with_domains("ru", {site_domain(2, "yandex.ru"), site_domain(0, "vkontakte"),
                                     site_domain(3, "full.example.org"), site_domain(1, "^mail\\.[a-z]+\\.com$"),
                                     site_domain(2, "ads.example.net", {"ads"})}) +
            pb::file_with_domains("bad", {site_domain(1, "("), site_domain(2, "late.test")}));
    using geoip_dat::testing::dat_entry, geoip_dat::testing::dat_range, geoip_dat::testing::v4;
    put(kDat, dat_entry("RU", {dat_range(v4(5, 0, 0, 0), 8)}));
    using B = rule_set::RuleSetBehavior;
    // One rule of each form. The cases expect +.plus.test to match plus.test itself, *.star.test
    // to match a.star.test but not a.b.star.test, and .dot.test to match x.dot.test but not
    // dot.test.
    put("https://lists.test/domains.txt",
        text_list(B::Domain, {"+.plus.test", "*.star.test", ".dot.test", "exact.test"}));
    put("https://lists.test/cidr.txt", text_list(B::Ipcidr, {"10.0.0.0/8"}));
    // The order matters. x.classic.test matches the second line although the first cannot be
    // decided. other.test matches none, and the reason reported is that of the first undecidable
    // line, process_rule, not the missing port of the third.
    put("https://lists.test/classical.txt",
        text_list(B::Classical, {"PROCESS-NAME,x.exe", "DOMAIN-SUFFIX,classic.test", "DST-PORT,8443"}));
    put("https://lists.test/domains.mrs", rule_set::test::mrs(0, 3));
    put("https://lists.test/cidr.mrs", rule_set::test::mrs(1, 3));
    std::string short_list = text_list(B::Domain, {"a.test", "b.test"});
    // The last line, "b.test" with its newline, is 7 bytes, so the cut removes exactly that rule
    // and leaves one. The walk reports such a list as unreadable_data.
    short_list.resize(short_list.size() - 7);  // the header promises two rules
    put("https://lists.test/short.txt", short_list);
  }
  void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

  // Takes the place of a download: the bytes go into the URL's cache slot, and a fetch record with
  // the present time is written for it. The folder has to exist before the file is written.
  static void put(std::string_view url, const std::string& bytes) {
    const fs::path slot = *geo_cache::cache_slot_path(url);
    fs::create_directories(slot.parent_path());
    platform::testing::write_test_file(slot, bytes);
    geo_cache::write_fetch_record(url, slot, geo_cache::Clock::now());
  }

  // Runs the coroutine to its end before returning, so lookups passed by reference need to live
  // only for this call. A test that gives none reads the cache SetUp filled.
  std::expected<RouteExplanation, WgError> explain(
      const bridge::Preset& preset, std::string target, std::optional<std::uint16_t> port = std::nullopt,
      bool ai = false, const geoip_dat::GeoLookups& geo = geoip_dat::shipped_geo_lookups()) {
    return engine::test_support::run(explain_route_on(preset, std::move(target), port, ai, geo, pool_.get_executor()));
  }

  fs::path dir_;
  boost::asio::thread_pool pool_{1};
};

bridge::Preset preset_of(std::vector<bridge::TextPair> rules, std::string default_action = "direct") {
  bridge::Preset p;
  p.name = "route";
  p.default_action = std::move(default_action);
  p.geoip_url = std::string(kMmdb);
  p.geosite_url = std::string(kGeosite);
  p.rules = std::move(rules);
  return p;
}

RouteExplanation decided(std::uint32_t rule, std::string outcome, std::vector<RouteStep> steps = {}) {
  return {rule, std::move(outcome), std::move(steps), false};
}
// The empty rule index says that no rule decided, so outcome is the preset's default action.
RouteExplanation fell_through(std::string outcome, std::vector<RouteStep> steps = {}) {
  return {std::nullopt, std::move(outcome), std::move(steps), false};
}

// The walk takes the rules in order and stops at the first match. A rule that cannot be judged
// leaves a step with its index and reason, and the walk goes on; a rule that plainly does not
// match leaves nothing.
TEST_F(RouteExplainTest, StepsOverTheCachedGeoData) {
  struct Case {
    const char* name;
    bridge::Preset preset;
    std::string target;
    std::optional<std::uint16_t> port;
    RouteExplanation want;
  };
  bridge::Preset no_db = preset_of({{"geoip:ru", "block"}, {"5.0.0.0/8", "direct"}}, "proxy");
  no_db.geoip_url = std::string(kMissingMmdb);
  // Neither rule matches nothing.test, so its decided_after_lookup step carries the number 2, one
  // past the last rule index. An address needs no lookup and gets no step.
  bridge::Preset unmatched = preset_of({{"keyword:zzz", "block"}, {"nonsense", "block"}});
  unmatched.resolve_unmatched = true;
  bridge::Preset with_dat = preset_of({{"geoip:ru", "block"}});
  with_dat.geoip_dat_url = std::string(kDat);
  // With one URL in both roles geosite:ru does not match even yandex.ru, and no step is left
  // either: the route falls to the default action.
  bridge::Preset same_urls = preset_of({{"geosite:ru", "block"}});
  same_urls.geoip_url = same_urls.geosite_url;

  // Some results are easy to misread. port:400-500 contains 443, but port:500-400 matches nothing,
  // as its ends are not swapped. A refused entry is skipped without a step but keeps its place, so
  // a.test after two of them is decided by rule 2. geosite:!nosuch does not match: a missing
  // category is not treated as a category without the domain. An address rule for a domain leaves
  // ip_rule_for_domain, while a domain rule for an address leaves nothing.
  const Case cases[] = {
      {"trailing dot and upper case", preset_of({{"geosite:ru", "block"}}), "WWW.Yandex.RU.", {}, decided(0, "block")},
      {"geosite plain", preset_of({{"geosite:ru", "proxy"}}), "m.vkontakte.com", {}, decided(0, "proxy")},
      {"geosite full only equal",
       preset_of({{"geosite:ru", "block"}}),
       "a.full.example.org",
       {},
       fell_through("direct")},
      {"geosite regex second pass", preset_of({{"geosite:ru", "block"}}), "mail.box.com", {}, decided(0, "block")},
      {"geosite attribute", preset_of({{"geosite:ru@ads", "block"}}), "x.ads.example.net", {}, decided(0, "block")},
      {"geosite attribute not carried",
       preset_of({{"geosite:ru@ads", "block"}}),
       "yandex.ru",
       {},
       fell_through("direct")},
      {"negated, not in the category", preset_of({{"geosite:!ru", "block"}}), "example.org", {}, decided(0, "block")},
      {"negated, no such category",
       preset_of({{"geosite:!nosuch", "block"}}),
       "example.org",
       {},
       fell_through("direct")},
      {"bad pattern",
       preset_of({{"geosite:bad", "block"}}),
       "other.test",
       {},
       fell_through("direct", {{0, "unreadable_data"}})},
      {"plain entry before a bad pattern", preset_of({{"geosite:bad", "block"}}), "late.test", {}, decided(0, "block")},
      {"geosite and geoip the same file", same_urls, "yandex.ru", {}, fell_through("direct")},
      {"geosite for an address", preset_of({{"geosite:ru", "block"}}), "5.1.2.3", {}, fell_through("direct")},
      {"no country database", no_db, "5.1.2.3", {}, decided(1, "direct", {{0, "not_downloaded"}})},
      {"country matches", preset_of({{"geoip:RU", "block"}}), "5.1.2.3", {}, decided(0, "block")},
      {"country differs", preset_of({{"geoip:ru", "block"}}), "8.8.8.8", {}, fell_through("direct")},
      {"country rule for a domain",
       preset_of({{"geoip:ru", "block"}}),
       "yandex.ru",
       {},
       fell_through("direct", {{0, "ip_rule_for_domain"}})},
      {"geoip.dat tag", with_dat, "5.1.2.3", {}, decided(0, "block")},
      {"geoip.dat tag for a domain", with_dat, "yandex.ru", {}, fell_through("direct", {{0, "ip_rule_for_domain"}})},
      {"network for a domain, then a domain rule",
       preset_of({{"10.0.0.0/8", "block"}, {"domain:example.com", "proxy"}}),
       "a.example.com",
       {},
       decided(1, "proxy", {{0, "ip_rule_for_domain"}})},
      {"IPv6 network", preset_of({{"2001:db8::/32", "block"}}), "2001:db8::1", {}, decided(0, "block")},
      {"resolve unmatched", unmatched, "nothing.test", {}, fell_through("direct", {{2, "decided_after_lookup"}})},
      {"resolve unmatched, an address", unmatched, "192.0.2.1", {}, fell_through("direct")},
      {"port not given",
       preset_of({{"port:443", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "port_not_given"}})},
      {"port in range", preset_of({{"port:400-500", "block"}}), "a.test", 443, decided(0, "block")},
      {"range high to low", preset_of({{"port:500-400", "block"}}), "a.test", 443, fell_through("direct")},
      {"process",
       preset_of({{"process:game.exe", "direct"}}),
       "1.2.3.4",
       {},
       fell_through("direct", {{0, "process_rule"}})},
      {"full and keyword",
       preset_of({{"full:a.test", "block"}, {"keyword:ampl", "proxy"}}),
       "example.org",
       {},
       decided(1, "proxy")},
      {"regexp entry", preset_of({{"regexp:^api\\.", "block"}}), "api.test", {}, decided(0, "block")},
      {"compressed domain list",
       preset_of({{"https://lists.test/domains.mrs", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "mrs_list"}})},
      {"compressed domain list, an address",
       preset_of({{"https://lists.test/domains.mrs", "block"}}),
       "1.2.3.4",
       {},
       fell_through("direct")},
      {"compressed network list, an address",
       preset_of({{"https://lists.test/cidr.mrs", "block"}}),
       "1.2.3.4",
       {},
       fell_through("direct", {{0, "mrs_list"}})},
      {"compressed network list, a domain",
       preset_of({{"https://lists.test/cidr.mrs", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "ip_rule_for_domain"}})},
      {"star: one label",
       preset_of({{"https://lists.test/domains.txt", "block"}}),
       "a.star.test",
       {},
       decided(0, "block")},
      {"star: not two",
       preset_of({{"https://lists.test/domains.txt", "block"}}),
       "a.b.star.test",
       {},
       fell_through("direct")},
      {"dot: a subdomain",
       preset_of({{"https://lists.test/domains.txt", "block"}}),
       "x.dot.test",
       {},
       decided(0, "block")},
      {"dot: not the name",
       preset_of({{"https://lists.test/domains.txt", "block"}}),
       "dot.test",
       {},
       fell_through("direct")},
      {"plus: the name",
       preset_of({{"https://lists.test/domains.txt", "block"}}),
       "plus.test",
       {},
       decided(0, "block")},
      {"network list", preset_of({{"https://lists.test/cidr.txt", "block"}}), "10.9.9.9", {}, decided(0, "block")},
      {"network list, a domain",
       preset_of({{"https://lists.test/cidr.txt", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "ip_rule_for_domain"}})},
      {"classical: a later line matches",
       preset_of({{"https://lists.test/classical.txt", "block"}}),
       "x.classic.test",
       {},
       decided(0, "block")},
      {"classical: the first undecidable line",
       preset_of({{"https://lists.test/classical.txt", "block"}}),
       "other.test",
       {},
       fell_through("direct", {{0, "process_rule"}})},
      {"list not downloaded",
       preset_of({{"https://lists.test/none.txt", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "not_downloaded"}})},
      {"list unreadable",
       preset_of({{"https://lists.test/short.txt", "block"}}),
       "a.test",
       {},
       fell_through("direct", {{0, "unreadable_data"}})},
      {"refused entries are skipped",
       preset_of({{"nodot", "block"}, {"a,b", "block"}, {"a.test", "proxy"}}),
       "a.test",
       {},
       decided(2, "proxy")},
  };
  for (const Case& c : cases) {
    auto got = explain(c.preset, c.target, c.port);
    // A missing value ends the whole test here, since reading *got without one would be undefined.
    // A wrong value only marks its case, and the loop goes on.
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(RouteExplainTest, AiServiceExitOnlyWithTheExperiment) {
  ASSERT_FALSE(dns_policy::ai_service_hosts().empty());
  const std::string host(dns_policy::ai_service_hosts().front());
  // The rule matches the host itself, so the three calls show which side wins. With both the
  // preset's switch and the flag on, the AI exit is taken and rule 0 is not named; with either one
  // off, rule 0 decides with proxy.
  bridge::Preset p = preset_of({{host, "proxy"}});
  p.ai_via_comss = true;
  EXPECT_EQ(explain(p, host, std::nullopt, true), (RouteExplanation{std::nullopt, "direct", {}, true}));
  EXPECT_EQ(explain(p, host, std::nullopt, false), decided(0, "proxy"));
  p.ai_via_comss = false;
  EXPECT_EQ(explain(p, host, std::nullopt, true), decided(0, "proxy"));
}

TEST_F(RouteExplainTest, Failures) {
  struct Case {
    bridge::Preset preset;
    std::string target;
    WgError want;
  };
  // The first two cases fail on the target, the last two in the preset conversion, before a walk
  // starts. "block" is a valid rule action but not a valid default action.
  const Case cases[] = {
      {preset_of({}), "not a domain!", WgError::PresetEntryInvalid("not a domain or an IP address")},
      {preset_of({}), "   ", WgError::PresetEntryInvalid("not a domain or an IP address")},
      {preset_of({}, "block"), "a.test",
       WgError::PresetParse("default action must be \"direct\" or \"proxy\", got \"block\"")},
      {preset_of({{"a.test", "reject"}}), "a.test",
       WgError::PresetParse("rule action must be block, direct or proxy, got \"reject\"")},
  };
  for (const Case& c : cases) {
    auto got = explain(c.preset, c.target);
    ASSERT_FALSE(got) << c.target;
    EXPECT_EQ(got.error().kind(), c.want.kind()) << c.target;
    EXPECT_EQ(got.error().display(), c.want.display()) << c.target;
  }
}

// Only geosite_category throws; the other lookups return empty values, so a test reaches the
// exception through a geosite rule.
class ThrowingLookups final : public geoip_dat::GeoLookups {
 public:
  geoip_dat::GeoAnswer<geoip_dat::GeositeCategory> geosite_category(std::string_view, std::string_view) const override {
    throw std::runtime_error("broken");
  }
  geoip_dat::GeoAnswer<std::string> country(std::string_view, std::string_view) const override { return {}; }
  geoip_dat::ListRules list_rules(std::string_view) const override { return {}; }
  geoip_dat::GeoAnswer<std::vector<std::string>> tag_list_rules(std::string_view, std::string_view) const override {
    return {};
  }
};

TEST_F(RouteExplainTest, AWalkThatThrowsIsAGeoFetchFailure) {
  const ThrowingLookups broken;
  // A runtime_error is no boost system_error, so it lands in the catch-all handler of
  // explain_route_on and the text says panicked, not cancelled.
  auto got = explain(preset_of({{"geosite:ru", "block"}}), "a.test", std::nullopt, false, broken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), records::WgErrorKind::GeoFetch);
  EXPECT_EQ(got.error().text(), "address check panicked");
}

// Here the entry point picks the shipped lookups and the tunnel runtime's blocking executor
// itself, and pool_ is not used. The fixture is still needed for the cache that holds geosite:ru.
TEST_F(RouteExplainTest, ThroughTheApiFunction) {
  auto got = engine::test_support::run(bridge::api::Impl<bridge::api::id::explain_route>::call(
      preset_of({{"geosite:ru", "block"}}), "yandex.ru", std::nullopt, false));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, decided(0, "block"));
}

TEST(DirectDnsStatusBridge, SourcesAndTheirWireForm) {
  using stub_check::DirectSource;
  struct Case {
    DirectSource source;
    bridge::DirectSource want;
    // Network and Fallback take eight bytes, a tag and a payload, and Custom only four, because it
    // has no payload.
    std::vector<std::uint8_t> tag_bytes;
  };
  const Case cases[] = {
      {{DirectSource::Kind::Network, network_dns::NetworkKind::Cellular, {}},
       {bridge::DirectSource::Tag::Network, bridge::NetworkKind::Cellular, {}},
       {0, 0, 0, 0, 2, 0, 0, 0}},
      {{DirectSource::Kind::Fallback, {}, stub_check::FallbackReason::Stubs},
       {bridge::DirectSource::Tag::Fallback, {}, bridge::FallbackReason::Stubbing},
       {1, 0, 0, 0, 2, 0, 0, 0}},
      {{DirectSource::Kind::Fallback, {}, stub_check::FallbackReason::NotRead},
       {bridge::DirectSource::Tag::Fallback, {}, bridge::FallbackReason::Unreadable},
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {{DirectSource::Kind::Custom, {}, {}}, {bridge::DirectSource::Tag::Custom, {}, {}}, {2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The source is the only part that differs between cases. The region "RU" is expected back as
    // the bridge's note.
    stub_check::DirectDnsStatus status{records::DirectMode::Custom, {"9.9.9.9"}, c.source, {"77.88.8.8"}, "RU", ""};
    const bridge::DirectDnsStatus got = direct_dns_status_to_bridge(status);
    EXPECT_EQ(got, (bridge::DirectDnsStatus{records::DirectMode::Custom, {"9.9.9.9"}, c.want, {"77.88.8.8"}, "RU"}));
    bridge::WireWriter w;
    bridge::wire_write(w, got.source);
    EXPECT_EQ(w.bytes(), c.tag_bytes);
    // Reading the bytes back checks the reader against the same fixed form. A round trip alone
    // would also pass if writer and reader shared a mistake.
    bridge::WireReader r(w.bytes());
    EXPECT_EQ(bridge::wire_read<bridge::DirectSource>(r), c.want);
  }
}

}  // namespace
}  // namespace vexo::core::api
