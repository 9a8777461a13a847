/*
 * Checks the emitted engine configuration by building it from small presets, parsing the text back
 * and comparing its rules, keys and gaps with exact expectations. The helper build() makes the geo
 * context from a FakeGeo and passes it to build_clash_config, which hands its gaps straight back,
 * so those tests read them without the process-wide record. A FakeGeo holds the answers a test
 * wants and counts the questions, which is how the tests show that repeated entries share one
 * lookup. The tests of take_routing_gaps go through build_preset_config instead and depend on the
 * order of builds and takes.
 */
#include "core/wrapper/preset_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "core/rule_set/rule_set.hpp"
#include "core/wrapper/wrapper_test_support.hpp"

namespace vexo::core::wrapper {
namespace {

using records::PresetRule;
using records::RuleAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;

// The three URLs differ so that a gap or a counted lookup shows which geo file it belongs to. The
// test of equal URLs copies one over the other itself.
constexpr std::string_view kGeoip = "https://geo.example/Country.mmdb";
constexpr std::string_view kGeosite = "https://geo.example/geosite.dat";
constexpr std::string_view kDat = "https://geo.example/geoip.dat";

// Leaves geoip_dat_url unset, so "geoip:" entries become GEOIP rules over the country database. A
// test that wants them as rule providers sets that URL afterwards.
preset::PresetRecord preset_with(std::vector<PresetRule> rules) {
  preset::PresetRecord p;
  p.name = "test";
  p.geoip_url = std::string(kGeoip);
  p.geosite_url = std::string(kGeosite);
  p.rules = std::move(rules);
  return p;
}

struct Built {
  std::string text;
  RoutingGaps gaps;
};

// Tun is on and the port is 7890 here; a test that needs other values calls build_clash_config
// itself. Lookup counts are read from the caller's FakeGeo after the call, so a test that checks
// them passes a named object.
Built build(const preset::PresetRecord& preset, const FakeGeo& geo = {}, bool ai = false,
            const ZaviraSource& source = wireguard_source()) {
  const GeoContext context = build_geo_context(preset, geo.lookups(), ai);
  auto built = build_clash_config(preset, source, true, 7890, DnsInputs{}, context);
  // EXPECT does not end the function, so the early return below is what keeps a failed result from
  // being dereferenced.
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
  if (!built) return {};
  return {built->first, built->second};
}

FakeGeo with_country_database() {
  FakeGeo geo;
  // A file key is a digit, a bar and the URL. In these tests 0 goes with the country database and
  // 1 with the geosite file.
  geo.files["0|" + std::string(kGeoip)] = "/cache/country.mmdb";
  return geo;
}

TEST(PresetConfig, EmptyPresetHasOnlyTheProbeAndFinalRules) {
  const Built b = build(preset_with({}));
  EXPECT_THAT(rules_of(b.text), ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "MATCH,PROXY"));
  // No usable country database: its gap is there although no rule needs it.
  EXPECT_THAT(b.gaps.gaps, ElementsAre(RoutingGap{std::string(kGeoip), GapKind::CountryDatabase}));
  // The order of the top-level keys is checked too. Sections with nothing to hold, such as "mmdb",
  // "hosts" and "rule-providers", are left out rather than written empty.
  EXPECT_THAT(keys_of(read_back(b.text)), ElementsAre("mixed-port", "ipv6", "dns", "tun", "proxies", "rules"));
}

TEST(PresetConfig, DefaultDirectAndTunOff) {
  auto p = preset_with({});
  p.default_action = records::PresetDefault::Direct;
  // The hosts are given with z.lan first and expected back with a.lan first, so the output is
  // sorted by name and does not follow the input.
  p.dns.hosts = {{"z.lan", "192.0.2.9"}, {"a.lan", "192.0.2.1"}};
  auto built = build_clash_config(p, yaml_source(), false, 1234, DnsInputs{}, build_geo_context(p, {}, false));
  ASSERT_TRUE(built);
  const YamlValue doc = read_back(built->first);
  EXPECT_THAT(keys_of(doc), ElementsAre("mixed-port", "ipv6", "dns", "hosts", "proxies", "rules"));
  EXPECT_EQ(doc.find("mixed-port")->scalar_text(), "1234");
  EXPECT_THAT(keys_of(*doc.find("hosts")), ElementsAre("a.lan", "z.lan"));
  EXPECT_EQ(rules_of(built->first).back(), "MATCH,DIRECT");
}

// The resolve step is there for the sake of IP rules. With domain rules alone a resolved address
// could match nothing new, so the step is left out even though the preset asks for it.
TEST(PresetConfig, ResolveUnmatchedWithOnlyDomainRulesAddsNoResolveStep) {
  auto p = preset_with({{"example.com", RuleAction::Direct}, {"keyword:ads", RuleAction::Block}});
  p.resolve_unmatched = true;
  // The prefix ends at the comma before the action, so the step would be caught whatever action it
  // carried.
  for (const auto& rule : rules_of(build(p).text)) EXPECT_FALSE(rule.starts_with("IP-CIDR,0.0.0.0/32,")) << rule;
}

TEST(PresetConfig, ResolveUnmatchedRepeatsTheIpRulesAfterTheResolveStep) {
  auto p = preset_with({{"10.0.0.0/8", RuleAction::Direct}, {"geoip:RU", RuleAction::Proxy}});
  p.resolve_unmatched = true;
  const Built b = build(p, with_country_database());
  EXPECT_THAT(rules_of(b.text),
              ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                          "GEOIP,RU,PROXY,no-resolve", "IP-CIDR,0.0.0.0/32,PROXY",
                          "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "GEOIP,RU,PROXY,no-resolve", "MATCH,PROXY"));
  EXPECT_EQ(read_back(b.text).find("mmdb")->scalar_text(), "/cache/country.mmdb");
  EXPECT_TRUE(b.gaps.gaps.empty());
}

// The lookup finds a file, but a path with the byte 0xff is not valid UTF-8 and cannot be written
// into the configuration. The result equals that of a missing file: one gap, no GEOIP rule, no
// "mmdb" key and no skipped note.
TEST(PresetConfig, UnusableCountryDatabaseDropsGeoipEntriesSilently) {
  FakeGeo geo;
  geo.files["0|" + std::string(kGeoip)] = "/cache/\xff.mmdb";  // not valid text
  const Built b = build(preset_with({{"geoip:RU", RuleAction::Direct}}), geo);
  EXPECT_THAT(rules_of(b.text), ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "MATCH,PROXY"));
  EXPECT_THAT(b.gaps.gaps, ElementsAre(RoutingGap{std::string(kGeoip), GapKind::CountryDatabase}));
  EXPECT_TRUE(b.gaps.skipped.empty());
  EXPECT_EQ(read_back(b.text).find("mmdb"), nullptr);
}

// With both URLs equal, each entry gets its own note with the reason, in preset order, and no gap
// stands for them.
TEST(PresetConfig, GeositeUrlEqualToGeoipUrlSkipsEveryGeositeEntry) {
  auto p = preset_with({{"geosite:ads", RuleAction::Block}, {"geosite:cn", RuleAction::Direct}});
  p.geosite_url = p.geoip_url;
  FakeGeo geo = with_country_database();
  const Built b = build(p, geo);
  EXPECT_THAT(b.gaps.skipped,
              ElementsAre("geosite:ads (geosite URL is the geoip URL)", "geosite:cn (geosite URL is the geoip URL)"));
  EXPECT_EQ(read_back(b.text).find("geosite"), nullptr);
  // count() leaves the map as it is, where operator[] would insert an entry. Zero shows that the
  // URL was not asked for as a geosite file at all.
  EXPECT_EQ(geo.asked.count("file 1|" + std::string(kGeoip)), 0u);
}

// For the lookup "!Ads@cn" loses its leading "!", its "@cn" and its upper case, which leaves
// "ads", a category of the file. The written rule keeps the entry's own spelling, because the
// negation and the attribute are for the engine to apply.
TEST(PresetConfig, GeositeCategoryIsLookedUpWithoutNegationAndAttribute) {
  FakeGeo geo;
  geo.files["1|" + std::string(kGeosite)] = "/cache/geosite.dat";
  geo.categories["/cache/geosite.dat"] = {"ads", "cn"};
  const Built b = build(preset_with({{"geosite:!Ads@cn", RuleAction::Proxy}, {"geosite:other", RuleAction::Direct}}),
                        geo);
  const auto rules = rules_of(b.text);
  EXPECT_EQ(rules[1], "GEOSITE,!Ads@cn,PROXY");
  // The three are the probe rule, the one GEOSITE rule and MATCH; "other" left none.
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_THAT(b.gaps.skipped, ElementsAre("geosite:other (category not in the geosite file)"));
  EXPECT_EQ(read_back(b.text).find("geosite")->scalar_text(), "/cache/geosite.dat");
  // Two geosite entries, one question for the file.
  EXPECT_EQ(geo.asked["file 1|" + std::string(kGeosite)], 1);
}

// Two causes with the same outcome for the user: the file is reported once as a gap, and the
// entries that needed it get no notes. Only the logged reason tells the causes apart.
TEST(PresetConfig, GeositeFileProblemsAreOneGapAndNoNotes) {
  struct Case {
    const char* name;
    bool file;
  };
  for (const Case c : {Case{"no usable slot", false}, Case{"categories do not read", true}}) {
    FakeGeo geo;
    // The file exists in this case but has no categories registered, so reading them fails.
    if (c.file) geo.files["1|" + std::string(kGeosite)] = "/cache/geosite.dat";
    // A new sink for each case, so that events of the first cannot satisfy the second.
    log::CaptureSink sink;
    const Built b = build(preset_with({{"geosite:ads", RuleAction::Block}, {"geosite:cn", RuleAction::Direct}}), geo);
    EXPECT_EQ(rules_of(b.text).size(), 2u) << c.name;
    ASSERT_EQ(b.gaps.gaps.size(), 2u) << c.name;
    // Index 0 is the country database, which this FakeGeo does not have either; the geosite gap
    // comes after it.
    EXPECT_EQ(b.gaps.gaps[1], (RoutingGap{std::string(kGeosite), GapKind::Geosite})) << c.name;
    EXPECT_TRUE(b.gaps.skipped.empty()) << c.name;
    bool reason_logged = false;
    for (const auto& event : sink.events()) {
      // The case name doubles as the expected "reason" text, so rewording a name breaks the test.
      for (const auto& field : event.fields) reason_logged |= field.key == "reason" && field.value == c.name;
    }
    EXPECT_TRUE(reason_logged) << c.name;
  }
}

// Covers the three answers for a tag: a slot (ru), known to be absent from the file (xx), and no
// answer (yy, zz). The first gives a rule, the second a skipped note and the third a gap for the
// file. No GEOIP rule appears although a country database is there, since the geoip.dat URL takes
// over these entries.
TEST(PresetConfig, GeoipDatTagsShareOneProviderAndAreDecidedOnce) {
  auto p = preset_with({{"geoip:RU", RuleAction::Direct},
                        {"geoip:ru", RuleAction::Proxy},
                        {"geoip:xx", RuleAction::Direct},
                        {"geoip:yy", RuleAction::Direct},
                        {"geoip:zz", RuleAction::Direct}});
  p.geoip_dat_url = std::string(kDat);
  FakeGeo geo = with_country_database();
  geo.tags["ru"] = GeoipTagAnswer{
      RuleListSlot{"/cache/ru.mrs", rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Mrs}, true};
  geo.tags["xx"] = GeoipTagAnswer{std::nullopt, true};
  const Built b = build(p, geo);
  // The key holds the lower-cased tag, so "geoip:RU" and "geoip:ru" reach the same provider name
  // while each keeps its own rule and action.
  const std::string key = std::string(kDat) + "#vexo-geoip-tag=ru";
  const std::string name = rule_set::cache_slot_name(key);
  EXPECT_THAT(rules_of(b.text), ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "RULE-SET," + name + ",DIRECT",
                                            "RULE-SET," + name + ",PROXY", "MATCH,PROXY"));
  EXPECT_THAT(b.gaps.rule_sets, ElementsAre(RuleSetItem{name, key}));
  EXPECT_THAT(b.gaps.skipped, ElementsAre("geoip:xx (tag not in geoip.dat)"));
  // yy and zz: one gap for the file, not one per tag.
  EXPECT_THAT(b.gaps.gaps, ElementsAre(RoutingGap{std::string(kDat), GapKind::GeoipDat}));
  EXPECT_EQ(geo.asked["tag ru"], 1);
  const YamlValue providers = *read_back(b.text).find("rule-providers");
  EXPECT_THAT(keys_of(*providers.find(name)), ElementsAre("type", "path", "behavior", "format"));
  EXPECT_EQ(providers.find(name)->find("behavior")->scalar_text(), "ipcidr");
  EXPECT_EQ(providers.find(name)->find("format")->scalar_text(), "mrs");
}

// The URL stands in the preset twice with different actions. Both rules are written, and both
// point to one provider made from one lookup.
TEST(PresetConfig, OneProviderPerListUrl) {
  const std::string url = "https://lists.example/ads.txt";
  const std::string name = rule_set::cache_slot_name(url);
  auto p = preset_with({{url, RuleAction::Block}, {url, RuleAction::Direct}});
  FakeGeo geo;
  geo.lists[url] = RuleListSlot{"/cache/ads.txt", rule_set::RuleSetBehavior::Domain, rule_set::RuleSetFormat::Text};
  const Built found = build(p, geo);
  EXPECT_THAT(rules_of(found.text),
              ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "RULE-SET," + name + ",REJECT",
                          "RULE-SET," + name + ",DIRECT", "MATCH,PROXY"));
  EXPECT_THAT(found.gaps.rule_sets, ElementsAre(RuleSetItem{name, url}));
  EXPECT_EQ(geo.asked["list " + url], 1);

  log::CaptureSink sink;
  const Built missing = build(p, FakeGeo{});
  EXPECT_EQ(rules_of(missing.text).size(), 2u);
  // Counted rather than matched as a whole list, because the country database gap is present as
  // well.
  EXPECT_EQ(std::count(missing.gaps.gaps.begin(), missing.gaps.gaps.end(), RoutingGap{url, GapKind::RuleList}), 1);
  int warnings = 0;
  for (const auto& event : sink.events()) {
    if (event.message == "[rule-set-missing] list has no usable slot yet; its rule is left out") {
      ++warnings;
      EXPECT_THAT(event.fields, ::testing::Contains(::testing::Field(&log::Field::value, "lists.example")));
    }
  }
  // Two rules were dropped but the list is warned about once, with a field that holds its host.
  EXPECT_EQ(warnings, 1);
}

// The behavior of the list decides: an Ipcidr list counts as an IP rule, so its RULE-SET line is
// written once before the resolve step and once after it.
TEST(PresetConfig, IpcidrListsAreIpRules) {
  const std::string url = "https://lists.example/nets.txt";
  auto p = preset_with({{url, RuleAction::Direct}});
  p.resolve_unmatched = true;
  FakeGeo geo;
  geo.lists[url] = RuleListSlot{"/cache/nets.txt", rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Text};
  const auto rules = rules_of(build(p, geo).text);
  EXPECT_EQ(std::count(rules.begin(), rules.end(), "RULE-SET," + rule_set::cache_slot_name(url) + ",DIRECT"), 2);
}

// Both entries display as "nodot" once the blanks are trimmed, so the second adds neither a note
// nor a warning, though its action differs.
TEST(PresetConfig, SkippedNotesAreKeptOnce) {
  log::CaptureSink sink;
  const Built b = build(preset_with({{"nodot", RuleAction::Block}, {" nodot ", RuleAction::Direct}}));
  ASSERT_EQ(b.gaps.skipped.size(), 1u);
  EXPECT_THAT(b.gaps.skipped[0], HasSubstr("nodot ("));
  int warnings = 0;
  for (const auto& event : sink.events())
    warnings += event.message == "[entry-skipped] preset entry left out of the config";
  EXPECT_EQ(warnings, 1);
}

// Entries without a prefix are sorted by shape: example.com becomes a domain suffix, game.exe a
// process name and 2001:db8::/32 an IP-CIDR6 rule. Of these only the address rule carries
// no-resolve. The order is that of the preset, which matters because the first matching rule wins.
TEST(PresetConfig, EveryPlainKindIsWrittenInOrder) {
  auto p = preset_with({{"example.com", RuleAction::Direct},
                        {"full:www.example.com", RuleAction::Proxy},
                        {"keyword:tracker", RuleAction::Block},
                        {"regexp:^ad[0-9]+\\.", RuleAction::Block},
                        {"game.exe", RuleAction::Direct},
                        {"port:6881-6889", RuleAction::Block},
                        {"2001:db8::/32", RuleAction::Direct}});
  EXPECT_THAT(rules_of(build(p).text),
              ElementsAre("SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve", "DOMAIN-SUFFIX,example.com,DIRECT",
                          "DOMAIN,www.example.com,PROXY", "DOMAIN-KEYWORD,tracker,REJECT",
                          "DOMAIN-REGEX,^ad[0-9]+\\.,REJECT", "PROCESS-NAME,game.exe,DIRECT",
                          "DST-PORT,6881-6889,REJECT", "IP-CIDR6,2001:db8::/32,DIRECT,no-resolve", "MATCH,PROXY"));
}

TEST(PresetConfig, AiServicesNeedBothSwitches) {
  auto p = preset_with({});
  p.dns.ai_via_comss = true;
  // The preset's switch is on and the app-wide one off, which leaves just the probe and MATCH.
  EXPECT_EQ(rules_of(build(p, {}, false).text).size(), 2u);
  log::CaptureSink sink;
  const Built on = build(p, {}, true);
  std::vector<std::string> expected = {"SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve"};
  // The expected rules come from ai_service_rules(), but the two checks below fix the count at 2,
  // so a change to the host table has to be made there as well.
  for (auto& rule : ai_service_rules()) expected.push_back(rule);
  expected.push_back("MATCH,PROXY");
  EXPECT_EQ(rules_of(on.text), expected);
  const YamlValue dns = *read_back(on.text).find("dns");
  EXPECT_EQ(keys_of(*dns.find("nameserver-policy")).size(), 2u);
  EXPECT_NE(dns.find("default-nameserver"), nullptr);
  EXPECT_TRUE(sink.contains("AI services via Comss: 2 names"));
}

TEST(PresetConfig, WireGuardKeepaliveIsTextAndMtuANumber) {
  WireGuardSource source = wireguard_source();
  source.peer.persistent_keepalive = 25;
  source.peer.mtu = 1280;
  source.peer.preshared_key = std::string(config::test_keys::kPreshared);
  source.peer.dns = {"1.1.1.1", "https://dns.example/dns-query"};
  const YamlValue proxy = read_back(build(preset_with({}), {}, false, source).text).find("proxies")->items().front();
  // is_plain() tells an unquoted scalar from a quoted one. The keepalive has to stay quoted text,
  // while the MTU has to stay a bare number.
  EXPECT_FALSE(proxy.find("persistent-keepalive")->is_plain());
  EXPECT_EQ(proxy.find("persistent-keepalive")->scalar_text(), "25");
  EXPECT_TRUE(proxy.find("mtu")->is_plain());
  EXPECT_EQ(proxy.find("mtu")->scalar_text(), "1280");
  EXPECT_EQ(proxy.find("name")->scalar_text(), "PROXY");
  // Only the plain resolver stays for the tunnel.
  EXPECT_THAT(texts_of(proxy.find("dns")), ElementsAre("1.1.1.1"));
  EXPECT_EQ(proxy.find("remote-dns-resolve")->scalar_text(), "true");
}

TEST(PresetConfig, BuildStoresTheGapsForOneTake) {
  // The record belongs to the process, so whatever an earlier test left is cleared before this one
  // starts.
  take_routing_gaps();
  auto built = build_preset_config(preset_with({{"nodot", RuleAction::Block}}), wireguard_source(), true, 7890,
                                   DnsInputs{}, false, GeoLookups{});
  ASSERT_TRUE(built);
  auto gaps = take_routing_gaps();
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->skipped.size(), 1u);
  EXPECT_FALSE(take_routing_gaps());

  // A failed build leaves no record behind, not even the earlier one.
  ASSERT_TRUE(build_preset_config(preset_with({}), wireguard_source(), true, 7890, DnsInputs{}, false, GeoLookups{}));
  // The build just before succeeded and its gaps were not taken. An empty proxies list then fails
  // with the same error as too many, and the last check shows that the failure cleared those gaps.
  auto failed = build_preset_config(preset_with({}), EngineYamlSource{"proxies: []"}, true, 7890, DnsInputs{}, false,
                                    GeoLookups{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), records::WgErrorKind::MultiProxyNotSupported);
  EXPECT_FALSE(take_routing_gaps());
}

// 0xc3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the first path is not text
// and gives no entry.
TEST(PresetConfig, RuleProviderNeedsAPathThatIsText) {
  EXPECT_FALSE(
      rule_provider_entry({"/cache/\xc3(", rule_set::RuleSetBehavior::Classical, rule_set::RuleSetFormat::Text}));
  auto entry = rule_provider_entry(
      {"/cache/x.txt", rule_set::RuleSetBehavior::Classical, rule_set::RuleSetFormat::Text});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->find("behavior")->scalar_text(), "classical");
  EXPECT_EQ(entry->find("format")->scalar_text(), "text");
}

}  // namespace
}  // namespace vexo::core::wrapper
