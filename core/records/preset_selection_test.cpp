/*
 * Pins the selection and formatting rules with literal inputs, mostly as tables whose loop prints
 * the case's name or input on failure. Checks and lookups that the functions take as parameters
 * are given as lambdas, so no preset store or geo cache takes part. Each test builds its own data
 * and none depends on another having run.
 */
#include "core/records/preset_selection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexo::core::records {
namespace {

namespace schema = engine::schema;

// The first case shows that a three-letter code is passed over without ending the search, and that
// the first fitting rule wins over a later one. The trimming case keeps "Ru" as written: white
// space is cut around the entry and again after the prefix, but the case is not changed.
TEST(HomeCountryRuleCode, FirstDirectGeoipRuleWithATwoLetterCode) {
  struct Case {
    std::string_view what;
    std::vector<PresetRule> rules;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"three letters then two",
       {{"geoip:rus", RuleAction::Direct}, {"geoip:kz", RuleAction::Direct}, {"geoip:ru", RuleAction::Direct}},
       "kz"},
      {"block and proxy never qualify", {{"geoip:ru", RuleAction::Block}, {"geoip:de", RuleAction::Proxy}}, {}},
      {"upper-case prefix", {{"GEOIP:ru", RuleAction::Direct}, {"GeoIP:de", RuleAction::Direct}}, {}},
      {"trimmed twice, case kept", {{"  geoip:  Ru \t", RuleAction::Direct}}, "Ru"},
      {"white space before the prefix's colon", {{"geoip :ru", RuleAction::Direct}}, {}},
      {"no rules", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(home_country_rule_code(c.rules), c.code) << c.what;
}

// The names are deliberately not in alphabetical order, so sorting them would fail the test as
// surely as swapping the two groups.
TEST(DirectDomainRuleLines, ExactNamesThenSuffixes) {
  std::vector<std::string> exact{"chat.example", "api.example"};
  std::vector<std::string> suffixes{"ai.example"};
  EXPECT_EQ(direct_domain_rule_lines(exact, suffixes),
            (std::vector<std::string>{"DOMAIN,chat.example,DIRECT", "DOMAIN,api.example,DIRECT",
                                      "DOMAIN-SUFFIX,ai.example,DIRECT"}));
  EXPECT_TRUE(direct_domain_rule_lines({}, {}).empty());
}

TEST(PublicIpv4Only, DropsPrivateLoopbackLinkLocalBenchmarkAndMulticast) {
  const std::vector<Ipv4Bytes> in = {
      {172, 32, 0, 1},      {172, 31, 255, 255}, {192, 169, 0, 1}, {198, 19, 0, 1},  {0, 0, 0, 0},
      {255, 255, 255, 255}, {0, 0, 0, 1},        {100, 64, 0, 1},  {240, 0, 0, 1},   {224, 0, 0, 1},
      {239, 255, 255, 255}, {10, 1, 2, 3},       {127, 0, 0, 1},   {169, 254, 1, 1}, {198, 17, 255, 255},
      {192, 168, 1, 1},     {8, 8, 8, 8},
  };
  EXPECT_EQ(public_ipv4_only(in), (std::vector<Ipv4Bytes>{{172, 32, 0, 1},
                                                          {192, 169, 0, 1},
                                                          {0, 0, 0, 1},
                                                          {100, 64, 0, 1},
                                                          {240, 0, 0, 1},
                                                          {198, 17, 255, 255},
                                                          {8, 8, 8, 8}}));
}

// A numeric "protocol" gives way to "type", while a string "protocol" settles the matter even when
// "type" names a built-in kind. "Selector" with a capital is not the built-in "selector" and so
// counts as a proxy.
TEST(IsProxyOutbound, KindFromProtocolThenTypeComparedExactly) {
  struct Case {
    const char* json;
    bool proxy;
  };
  const Case cases[] = {
      {R"({"protocol": 5, "type": "vless"})", true},
      {R"({"type": "Selector"})", true},
      {R"({"type": "selector"})", false},
      {R"({"protocol": "freedom"})", false},
      {R"({"protocol": "vmess", "type": "direct"})", true},
      {R"({"protocol": "blackhole"})", false},
      {R"({"type": "load-balance"})", false},
      {R"({"tag": "x"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_proxy_outbound(nlohmann::json::parse(c.json)), c.proxy) << c.json;
}

TEST(IsPlainServerLink, BalancerLinksAreNot) {
  EXPECT_FALSE(is_plain_server_link("clash-balancer://members=a,b"));
  EXPECT_TRUE(is_plain_server_link("vless://id@host:443"));
  // The prefix is matched by exact case, so a capital letter makes this an ordinary link.
  EXPECT_TRUE(is_plain_server_link("Clash-balancer://x"));
}

// The YAML type of a field decides its text: 0x1F is an integer and reads "31", 1.50 a float and
// reads "1.5". An empty or blank text, a null and a mapping all count as no credential, so the
// next key is used.
TEST(EntryCredential, FirstNonEmptyOfUuidPasswordPrivateKey) {
  struct Case {
    std::string_view yaml;
    std::string credential;
  };
  const Case cases[] = {
      {"{uuid: '', password: pw, private-key: k}", "pw"},
      {"{uuid: ~, password: '  ', private-key: k}", "k"},
      {"{password: 0x1F}", "31"},
      {"{password: 1.50}", "1.5"},
      {"{password: True}", "true"},
      {"{password: [a, 2, [b, c]]}", "a,2,b,c"},
      {"{uuid: {x: 1}, password: '  padded  '}", "padded"},
      {"{name: x}", ""},
      {"[uuid]", ""},
  };
  for (const auto& c : cases) {
    auto doc = schema::parse_yaml(c.yaml);
    // The assertion guards the dereference on the next line; a document that does not parse ends
    // the whole test.
    ASSERT_TRUE(doc) << c.yaml;
    EXPECT_EQ(entry_credential(*doc), c.credential) << c.yaml;
  }
  // A null pointer stands for an absent field and reads as empty text.
  EXPECT_EQ(yaml_value_text(nullptr), "");
}

// Whether a blank pair stays depends on the caller's list of keys, here only "fp". The same blank
// value is therefore dropped for "sni" and kept for "fp", and "FP" is a different key.
TEST(QueryPairs, BlankValuesDropUnlessTheirKeyMayStayBlank) {
  constexpr std::string_view kVless[] = {"fp"};
  EXPECT_FALSE(keep_query_pair({"sni", "   "}, {}));
  EXPECT_FALSE(keep_query_pair({"sni", ""}, kVless));
  EXPECT_TRUE(keep_query_pair({"fp", ""}, kVless));
  EXPECT_TRUE(keep_query_pair({"fp", " "}, kVless));
  EXPECT_FALSE(keep_query_pair({"FP", ""}, kVless));
  // White space around a real value neither drops the pair nor needs a listed key.
  EXPECT_TRUE(keep_query_pair({"sni", " a "}, {}));
}

TEST(QueryPairs, ValueIsPercentEncodedBeyondLettersAndDigits) {
  EXPECT_EQ(query_pair_text({"path", "a b/c"}), "path=a%20b%2Fc");
  // One accented letter is two bytes in UTF-8, and each byte gets its own escape.
  EXPECT_EQ(query_pair_text({"k", "\xC3\xA9"}), "k=%C3%A9");
  // These four marks are commonly left bare in URLs, but here they are escaped like the rest.
  EXPECT_EQ(query_pair_text({"k", "-._~"}), "k=%2D%2E%5F%7E");
  // Only the value is encoded; the space in the key stays.
  EXPECT_EQ(query_pair_text({"a b", "AZaz09"}), "a b=AZaz09");
  EXPECT_EQ(query_pair_text({"k", ""}), "k=");
}

TEST(KeyValueLine, KeyEqualsValueAndALineFeed) {
  EXPECT_EQ(key_value_line("type", "vless"), "type=vless\n");
  EXPECT_EQ(key_value_line("port", std::uint64_t{443}), "port=443\n");
  // The int 443 converts to the unsigned overload, and since each line brings its own line feed,
  // lines can be joined by plain concatenation.
  EXPECT_EQ(key_value_line("type", "vless") + key_value_line("port", 443), "type=vless\nport=443\n");
}

TEST(RuleEntryNotes, RefusedEntriesBecomeNotesWithoutTheirMessage) {
  // Refuses entries with a comma and accepts the rest, which is enough to send entries down both
  // paths. The message it returns must not turn up in the notes.
  RuleEntryCheck check = [](std::string_view entry) {
    if (entry.find(',') != std::string_view::npos) return RuleEntry{RuleEntryKind::Invalid, "entry contains a comma"};
    return RuleEntry{RuleEntryKind::DomainSuffix, std::string(entry)};
  };
  // Starts with a note already in place to show that new ones are added behind it.
  std::vector<std::string> notes{"earlier note"};
  std::vector<std::string> entries{"a.example", "b,c", " d.example ", "e,"};
  // " d.example " comes back with its spaces: the check decides, but the entry is kept as given.
  EXPECT_EQ(rule_entry_notes("DirectSites", entries, notes, check),
            (std::vector<std::string>{"a.example", " d.example "}));
  EXPECT_EQ(notes, (std::vector<std::string>{"earlier note", "DirectSites: b,c", "DirectSites: e,"}));
}

TEST(OtherPresetOfSubscription, OnlyOtherPresetsOfTheSameSubscription) {
  PresetFile own;  // the user's own preset: no origin
  PresetFile of_sub;
  of_sub.subscription = SubscriptionOrigin{"sub-1", std::nullopt, "fp"};
  PresetFile of_other;
  of_other.subscription = SubscriptionOrigin{"sub-2", std::nullopt, "fp"};
  PresetFile blank_origin;
  blank_origin.subscription = SubscriptionOrigin{"", std::nullopt, "fp"};
  // The preset being installed has the id "new" in every case, passed in the loop below. The
  // second case gives the stored preset that same id, so it does not qualify although the
  // subscription matches.
  struct Case {
    std::string_view what;
    const PresetFile* stored;
    std::string_view stored_id;
    std::optional<std::string_view> subscription;
    bool qualifies;
  };
  const Case cases[] = {
      {"same subscription, other preset", &of_sub, "p1", "sub-1", true},
      {"same subscription, the preset being installed", &of_sub, "new", "sub-1", false},
      {"other subscription", &of_other, "p2", "sub-1", false},
      {"own preset, an id given", &own, "mine", "sub-1", false},
      {"id compared exactly", &of_sub, "p1", "Sub-1", false},
      // Without a subscription id an install must remove nothing, least of
      // all the user's own presets.
      {"own preset, no id", &own, "mine", std::nullopt, false},
      {"own preset, empty id", &own, "mine", "", false},
      {"own preset, blank id", &own, "mine", "  ", false},
      {"blank origin, empty id", &blank_origin, "p3", "", false},
      {"subscription preset, no id", &of_sub, "p1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Only the origin's id takes part. In the case of a blank origin and an empty id the two are
    // equal, and it is the blank check that makes the answer false.
    EXPECT_EQ(other_preset_of_subscription(c.stored_id, c.stored->subscription, c.subscription, "new"), c.qualifies)
        << c.what;
  }
}

TEST(TagSources, RuleListsAreListsAndGeoUrlsTakeTheLookupsRoleOrGeosite) {
  std::vector<std::string> lists{"https://l.example/a.txt", "https://l.example/b.txt"};
  EXPECT_EQ(tag_rule_list_sources(lists), (std::vector<TaggedSource>{{"https://l.example/a.txt", SourceRole::List},
                                                                     {"https://l.example/b.txt", SourceRole::List}}));
  std::vector<PresetFile> presets(1);
  presets[0].geoip_url = "https://g.example/country.mmdb";
  std::size_t seen_presets = 0;
  // Stands in for the geo cache: one role comes from the preset's own URL, one from a fixed URL,
  // and the third URL gets none, which must become Geosite. Reading given[0] requires at least one
  // preset, which the vector above provides.
  SourceRoleLookup lookup = [&](std::string_view url, std::span<const PresetFile> given) -> std::optional<SourceRole> {
    seen_presets = given.size();
    if (url == given[0].geoip_url) return SourceRole::Geoip;
    if (url == "https://g.example/geoip.dat") return SourceRole::GeoipDat;
    return std::nullopt;
  };
  std::vector<std::string> geo{"https://g.example/geoip.dat", "https://unknown.example/x.dat",
                               "https://g.example/country.mmdb"};
  EXPECT_EQ(tag_geo_sources(geo, presets, lookup),
            (std::vector<TaggedSource>{{"https://g.example/geoip.dat", SourceRole::GeoipDat},
                                       {"https://unknown.example/x.dat", SourceRole::Geosite},
                                       {"https://g.example/country.mmdb", SourceRole::Geoip}}));
  // Shows that the preset list itself reaches the lookup.
  EXPECT_EQ(seen_presets, 1u);
}

// Builds an IPv4 row. The luid plays no part in the choice; the cases use it to tell which row was
// picked.
platform::RouteEntry route(std::array<std::uint8_t, 4> dest, std::uint8_t prefix, std::array<std::uint8_t, 4> hop,
                           std::optional<std::uint32_t> metric, std::uint64_t luid) {
  platform::RouteEntry r;
  r.destination = platform::IpBytes::v4_of(dest);
  r.prefix = prefix;
  r.gateway = platform::IpBytes::v4_of(hop);
  r.metric = metric;
  r.luid = luid;
  return r;
}

TEST(DefaultRouteChoice, LowestMetricOfTheDefaultRoutesWithANextHop) {
  // Built as an IPv4 row first, then both addresses are replaced, so metric and luid stay as
  // passed.
  platform::RouteEntry v6 = route({0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1, 9);
  v6.destination = platform::IpBytes::v6_of({});
  v6.gateway = platform::IpBytes::v6_of({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  platform::RouteEntry no_hop = route({0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1, 8);
  no_hop.gateway.reset();
  struct Case {
    std::string_view what;
    std::vector<platform::RouteEntry> rows;
    // The luid of the expected row, or none when no row should qualify; in that case the metric is
    // not compared.
    std::optional<std::uint64_t> luid;
    std::uint32_t metric;
  };
  const std::vector<Case> cases = {
      {"25 then 10",
       {route({0, 0, 0, 0}, 0, {192, 168, 1, 1}, 25, 1), route({0, 0, 0, 0}, 0, {10, 0, 0, 1}, 10, 2)},
       2,
       10},
      {"equal metrics",
       {route({0, 0, 0, 0}, 0, {192, 168, 1, 1}, 10, 1), route({0, 0, 0, 0}, 0, {10, 0, 0, 1}, 10, 2)},
       1,
       10},
      {"on-link default never",
       {route({0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1, 1), route({0, 0, 0, 0}, 0, {10, 0, 0, 1}, 50, 2)},
       2,
       50},
      {"not a default route",
       {route({10, 0, 0, 0}, 0, {10, 0, 0, 1}, 1, 1), route({0, 0, 0, 0}, 1, {10, 0, 0, 1}, 1, 2)},
       std::nullopt,
       0},
      {"IPv6 and hop-less rows pass", {v6, no_hop, route({0, 0, 0, 0}, 0, {10, 0, 0, 1}, std::nullopt, 3)}, 3, 0},
      {"no rows", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto choice = default_route_choice(c.rows);
    ASSERT_EQ(choice.has_value(), c.luid.has_value()) << c.what;
    // Both sides are empty here, so there is no row to read.
    if (!choice) continue;
    EXPECT_EQ(choice->row.luid, c.luid) << c.what;
    EXPECT_EQ(choice->metric, c.metric) << c.what;
  }
  EXPECT_EQ(kNoDefaultRouteText, "no IPv4 default route with NextHop found");
}

}  // namespace
}  // namespace vexo::core::records
