/*
 * Pins the behaviour of the preset reader and writer, the catalogue version reader and the legacy
 * rule expansion through their public functions. Documents are mostly built by appending lines to
 * kMinimal or by encoding a filled record, then compared as whole records, whole texts or whole
 * messages. Key order, quoting and error positions are therefore part of what is checked, and a
 * change to any of them shows up here even when the values survive.
 */
#include "core/records/preset_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::core::records {
namespace {

constexpr std::string_view kMinimal =
    "name: Home\n"
    "default: direct\n"
    "geoip_url: https://example.com/country.mmdb\n"
    "geosite_url: https://example.com/geosite.dat\n";

// Gives every member a value other than its default. A key that the writer or the reader forgets
// then comes back as the default and breaks the comparison, so a new member of PresetFile should
// be set here as well.
PresetFile full_preset() {
  PresetFile f;
  f.name = "Full";
  f.description = "every key";
  f.source_url = "https://example.com/p.yaml";
  f.last_updated = 1700000000;
  f.catalog = CatalogOrigin{"ru-basic", 7};
  f.subscription = SubscriptionOrigin{"sub-1", 1699999999, "fp"};
  // The reverse of the fixed action order, so it cannot be confused with the order used when no
  // route order is given.
  f.route_order = std::vector<std::string>{"proxy", "direct", "block"};
  // Direct because the member starts as Proxy; a lost `default` key would otherwise go unnoticed.
  f.default_action = PresetDefault::Direct;
  f.geoip_url = "https://example.com/country.mmdb";
  f.geosite_url = "https://example.com/geosite.dat";
  // `teleport` is no known action. It is here to show that reading and writing carry such a rule
  // along unchanged.
  f.rules = std::vector<FileRule>{{"geosite:ads", "block"}, {"port:443", "proxy"}, {"example.org", "teleport"}};
  f.exceptions = {{"10.0.0.0/8", "direct"}};
  f.block = {"geosite:ads"};
  f.direct = {"geoip:ru"};
  f.proxy = {"example.org"};
  f.block_ports = {"25"};
  f.direct_ports = {"1000-2000"};
  f.proxy_ports = {"443"};
  // Given with b first; the map sorts them, so the expected text lists a.example before b.example.
  f.dns.hosts = {{"b.example", "10.0.0.2"}, {"a.example", "10.0.0.1"}};
  f.dns.remote = {"https://dns.example/dns-query"};
  f.dns.direct = {"77.88.8.8"};
  f.dns.prefer_connection_dns = true;
  f.dns.ai_via_comss = true;
  f.geoip_dat_url = "https://example.com/geoip.dat";
  f.resolve_unmatched = true;
  return f;
}

TEST(PresetFile, FullRecordRoundTripsWithEveryKeyInTableOrder) {
  PresetFile f = full_preset();
  auto text = encode_preset_file(f);
  ASSERT_TRUE(text) << text.error();
  // Comparing the full text fixes key order, indentation and quoting at once. The ports 25 and 443
  // are quoted because they would otherwise read as integers and be refused in a list of texts,
  // while 1000-2000 is no number and stays bare.
  EXPECT_EQ(*text,
            "name: Full\n"
            "description: every key\n"
            "source_url: https://example.com/p.yaml\n"
            "last_updated: 1700000000\n"
            "catalog:\n"
            "  id: ru-basic\n"
            "  version: 7\n"
            "subscription:\n"
            "  id: sub-1\n"
            "  last_updated: 1699999999\n"
            "  fingerprint: fp\n"
            "route_order:\n"
            "- proxy\n"
            "- direct\n"
            "- block\n"
            "default: direct\n"
            "geoip_url: https://example.com/country.mmdb\n"
            "geosite_url: https://example.com/geosite.dat\n"
            "rules:\n"
            "- entry: geosite:ads\n"
            "  action: block\n"
            "- entry: port:443\n"
            "  action: proxy\n"
            "- entry: example.org\n"
            "  action: teleport\n"
            "exceptions:\n"
            "- entry: 10.0.0.0/8\n"
            "  action: direct\n"
            "block:\n"
            "- geosite:ads\n"
            "direct:\n"
            "- geoip:ru\n"
            "proxy:\n"
            "- example.org\n"
            "block_ports:\n"
            "- \"25\"\n"
            "direct_ports:\n"
            "- 1000-2000\n"
            "proxy_ports:\n"
            "- \"443\"\n"
            "dns:\n"
            "  hosts:\n"
            "    a.example: 10.0.0.1\n"
            "    b.example: 10.0.0.2\n"
            "  remote:\n"
            "  - https://dns.example/dns-query\n"
            "  direct:\n"
            "  - 77.88.8.8\n"
            "  prefer_connection_dns: true\n"
            "  ai_via_comss: true\n"
            "geoip_dat_url: https://example.com/geoip.dat\n"
            "resolve_unmatched: true\n");
  // The fixed text alone would not show that the reader accepts it, so it is read back and
  // compared with the source record.
  auto back = decode_preset_file(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

// The record leaves out catalog, exceptions, geoip_dat_url and both conditional flags, and the
// expected text has no line for them. The null lines belong to optionals that are always written.
TEST(PresetFile, ConditionalKeysStayOutAndAbsentOptionalsAreNull) {
  PresetFile f;
  f.name = "Bare";
  f.geoip_url = "g";
  f.geosite_url = "s";
  f.rules = std::vector<FileRule>{};  // what the preset writer gives for no rules
  // The origin is present but its time is not, which shows that a nested optional is written as
  // null inside a mapping that is itself written.
  f.subscription = SubscriptionOrigin{"sub", std::nullopt, "fp"};
  auto text = encode_preset_file(f);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "name: Bare\n"
            "description: \"\"\n"
            "source_url: null\n"
            "last_updated: null\n"
            "subscription:\n"
            "  id: sub\n"
            "  last_updated: null\n"
            "  fingerprint: fp\n"
            "route_order: null\n"
            "default: proxy\n"
            "geoip_url: g\n"
            "geosite_url: s\n"
            "rules: []\n"
            "block: []\n"
            "direct: []\n"
            "proxy: []\n"
            "block_ports: []\n"
            "direct_ports: []\n"
            "proxy_ports: []\n"
            "dns:\n"
            "  hosts: {}\n"
            "  remote: []\n"
            "  direct: []\n"
            "  prefer_connection_dns: false\n");
  // The omitted keys have to read as the values they were omitted for, or the records would
  // differ.
  auto back = decode_preset_file(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
}

// Covers a document that has only the legacy copy. If `rules` came back as an empty list after a
// rewrite, it would mean "no rules", and the entry in `block` would stop counting.
TEST(PresetFile, RulesAbsentInTheRecordStayNullSoTheLegacyCopyKeepsItsMeaning) {
  auto read = decode_preset_file(std::string(kMinimal) + "block: [x.example]\n");
  ASSERT_TRUE(read) << read.error();
  ASSERT_FALSE(read->rules);
  auto text = encode_preset_file(*read);
  ASSERT_TRUE(text);
  // The leading line break ties the match to a whole line at the top level, so an indented or
  // longer key cannot satisfy it.
  EXPECT_NE(text->find("\nrules: null\n"), std::string::npos) << *text;
  EXPECT_EQ(decode_preset_file(*text).value(), *read);
}

TEST(PresetFile, MinimalDocumentReadsWithDefaults) {
  auto read = decode_preset_file(kMinimal);
  ASSERT_TRUE(read) << read.error();
  // Starts from a default record and sets only what kMinimal names, so the comparison also proves
  // that the absent keys left the other members at their initial values.
  PresetFile expected;
  expected.name = "Home";
  expected.default_action = PresetDefault::Direct;
  expected.geoip_url = "https://example.com/country.mmdb";
  expected.geosite_url = "https://example.com/geosite.dat";
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->description, "");
  EXPECT_FALSE(read->rules);
  EXPECT_TRUE(read->block.empty() && read->proxy_ports.empty() && read->exceptions.empty());
  EXPECT_EQ(read->dns, PresetDns{});
  EXPECT_FALSE(read->resolve_unmatched);
}

// Sets most of the non-required keys to null, with `~` as a second spelling, and expects the
// record that their absence gives. This covers optional rows as well as defaulted ones such as
// block, dns and resolve_unmatched.
TEST(PresetFile, NullAndAbsentReadTheSameWhereTheKeyIsOptional) {
  auto absent = decode_preset_file(kMinimal);
  auto nulls = decode_preset_file(std::string(kMinimal) +
                                  "rules: null\nroute_order: ~\nsource_url: null\nlast_updated: null\n"
                                  "catalog: null\nsubscription: null\nblock: null\ndns: null\n"
                                  "geoip_dat_url: null\nresolve_unmatched: null\n");
  ASSERT_TRUE(absent && nulls) << nulls.error();
  EXPECT_EQ(*absent, *nulls);
  // The counter-case: `[]` is a present, empty list and must not collapse into the absent state.
  auto empty_rules = decode_preset_file(std::string(kMinimal) + "rules: []\n");
  ASSERT_TRUE(empty_rules);
  EXPECT_EQ(empty_rules->rules, std::vector<FileRule>{});
}

// The required keys come in a different order from the table, and unknown keys appear both at the
// top level and inside `catalog`, so nested records are shown to ignore them too.
TEST(PresetFile, UnknownKeysAndKeyOrderDoNotMatter) {
  auto read = decode_preset_file(
      "geosite_url: s\n"
      "catalog_version: 3\n"
      "catalog: {id: c, version: 2, channel: beta}\n"
      "future: {anything: [1, 2]}\n"
      "geoip_url: g\n"
      "default: proxy\n"
      "name: n\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->catalog, (CatalogOrigin{"c", 2}));
  EXPECT_EQ(read->name, "n");
}

// One asset text serves both readers: the preset reader passes over catalog_version, and the
// version reader passes over the preset's keys. A missing version is an empty optional and not an
// error.
TEST(PresetFile, CatalogVersionIsReadApartFromThePreset) {
  const std::string asset = std::string(kMinimal) + "catalog_version: 3\n";
  auto as_preset = decode_preset_file(asset);
  ASSERT_TRUE(as_preset);
  EXPECT_EQ(*as_preset, decode_preset_file(kMinimal).value());
  EXPECT_EQ(decode_catalog_version(asset).value().catalog_version, 3u);
  EXPECT_EQ(decode_catalog_version(kMinimal).value().catalog_version, std::nullopt);
  // The largest value that fits in 32 bits; the next integer is the first of the refused cases
  // below.
  EXPECT_EQ(decode_catalog_version("catalog_version: 4294967295\n").value().catalog_version, 4294967295u);

  // Covers a number one too large, a negative one, a quoted one, a fraction, an empty document and
  // a top-level list. The quoted 3 fails because a text is not converted to a number.
  for (std::string_view bad : {"catalog_version: 4294967296\n", "catalog_version: -1\n", "catalog_version: \"3\"\n",
                               "catalog_version: 3.5\n", "", "- 1\n"}) {
    auto r = decode_catalog_version(bad);
    EXPECT_FALSE(r) << bad;
  }
  // Columns count from 1: the key, its colon and the space fill 17 columns, so the value starts at
  // 18.
  EXPECT_EQ(decode_catalog_version("catalog_version: 4294967296\n").error(),
            "catalog_version: invalid value: integer 4294967296, expected an unsigned 32-bit integer at line 1, "
            "column 18");
}

// Upper-case letters have lower byte values than lower-case ones, so the input order b, a, B is
// written as B, a, b. It also shows that names differing only in case are separate hosts.
TEST(PresetFile, HostsAreWrittenInByteOrder) {
  auto read = decode_preset_file(std::string(kMinimal) +
                                 "dns:\n  hosts:\n    b: 10.0.0.2\n    a: 10.0.0.1\n"
                                 "    B: 10.0.0.3\n");
  ASSERT_TRUE(read) << read.error();
  auto text = encode_preset_file(*read);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("  hosts:\n    B: 10.0.0.3\n    a: 10.0.0.1\n    b: 10.0.0.2\n"), std::string::npos) << *text;
}

// Texts that plain YAML would read as a number, a flag or null come back as
// the same texts.
TEST(PresetFile, TextsThatLookLikeOtherValuesRoundTripAsText) {
  // Besides look-alikes of numbers, flags and null, the list has texts with YAML syntax in them,
  // outer spaces, line breaks, a control character and letters outside ASCII, each of which a bare
  // scalar could change or break.
  for (std::string s :
       {"123",       "true", "False", "null",   "~",           "",          "0x1F", "1e3",       "-7",  ".inf", "yes",
        "  padded ", "a: b", "#hash", "- dash", "line\nbreak", "tab\there", "\x01", "кириллица", "[x]", "'q'"}) {
    // The same text goes into plain members, optionals, a rule, a list and a host mapping, because
    // each takes its own path through the writer.
    PresetFile f;
    f.name = s;
    f.description = s;
    f.source_url = s;
    f.geoip_url = s;
    f.geosite_url = s;
    f.rules = std::vector<FileRule>{{s, s}};
    f.block = {s};
    // Used as key and value alike, since a key such as `true` or `123` needs the same care as a
    // value.
    f.dns.hosts = {{s, s}};
    f.geoip_dat_url = s;
    auto text = encode_preset_file(f);
    ASSERT_TRUE(text) << s;
    auto back = decode_preset_file(*text);
    ASSERT_TRUE(back) << s << ": " << back.error() << "\n" << *text;
    EXPECT_EQ(*back, f) << s;
  }
}

TEST(PresetFile, TextThatIsNotUtf8DoesNotEncode) {
  PresetFile f;
  // The byte 0xff cannot occur in valid UTF-8, so one character is enough to make the writer
  // refuse.
  f.name = "\xff";
  EXPECT_FALSE(encode_preset_file(f));
}

// One row of the failure table: `what` labels the case in test output, and `message` is compared
// in full, position included.
struct BadDocument {
  std::string_view what;
  std::string yaml;
  std::string message;
};

std::string nested(int depth) {
  std::string s = std::string(kMinimal) + "dns: ";
  for (int i = 0; i < depth; ++i) s += "[";
  for (int i = 0; i < depth; ++i) s += "]";
  return s + "\n";
}

TEST(PresetFile, BadDocumentsFailNamingTheKeyOrFormAndThePlace) {
  // A std::string copy, so that the cases can append literals to it with +.
  const std::string m(kMinimal);
  const std::vector<BadDocument> cases = {
      {"no default", "name: n\ngeoip_url: g\ngeosite_url: s\n", "missing field `default` at line 1, column 1"},
      {"default block", "name: n\ndefault: block\ngeoip_url: g\ngeosite_url: s\n",
       "default: unknown variant `block`, expected `direct` or `proxy` at line 2, column 10"},
      {"default number", "name: n\ndefault: 1\ngeoip_url: g\ngeosite_url: s\n",
       "default: invalid type: an integer, expected `direct` or `proxy` at line 2, column 10"},
      {"no name", "default: proxy\ngeoip_url: g\ngeosite_url: s\n", "missing field `name` at line 1, column 1"},
      {"no geosite_url", "name: n\ndefault: proxy\ngeoip_url: g\n", "missing field `geosite_url` at line 1, column 1"},
      {"catalog without version", m + "catalog:\n  id: c\n", "catalog: missing field `version` at line 6, column 3"},
      {"catalog version too wide", m + "catalog: {id: c, version: 4294967296}\n",
       "catalog: version: invalid value: integer 4294967296, expected an unsigned 32-bit integer at line 5, "
       "column 27"},
      {"negative last_updated", m + "last_updated: -1\n",
       "last_updated: invalid value: integer -1, expected an unsigned 64-bit integer at line 5, column 15"},
      {"subscription without fingerprint", m + "subscription: {id: s}\n",
       "subscription: missing field `fingerprint` at line 5, column 15"},
      {"rule without action", m + "rules:\n- entry: x\n", "rules[0]: missing field `action` at line 6, column 3"},
      {"text where a list belongs", m + "block: x.example\n",
       "block: invalid type: a text, expected a sequence at line 5, column 8"},
      {"list where a mapping belongs", m + "dns: [1, 2]\n",
       "dns: invalid type: a sequence, expected preset dns as a mapping at line 5, column 6"},
      {"flag as text", m + "resolve_unmatched: \"true\"\n",
       "resolve_unmatched: invalid type: a text, expected a flag (true or false) at line 5, column 20"},
      {"host address a number", m + "dns: {hosts: {a: 1}}\n",
       "dns: hosts: a: invalid type: an integer, expected a text at line 5, column 18"},
      {"repeated key", m + "name: again\n", "duplicate key `name` at line 5, column 1"},
      {"repeated host", m + "dns:\n  hosts:\n    a: 1.1.1.1\n    a: 2.2.2.2\n",
       "duplicate key `a` at line 8, column 5"},
      {"two documents", m + "---\n" + m, "multi-document YAML is not supported at line 5, column 1"},
      {"empty text", "", "the text holds no preset: it is empty or null"},
      {"only a comment", "# nothing\n", "the text holds no preset: it is empty or null"},
      {"top level a list", "- name: n\n", "invalid type: a sequence, expected preset as a mapping at line 1, column 1"},
      {"top level a text", "preset\n", "invalid type: a text, expected preset as a mapping at line 1, column 1"},
      {"nested 200 levels", nested(200), "the document nests deeper than 128 levels at line 5, column 133"},
  };
  for (const auto& c : cases) {
    auto r = decode_preset_file(c.yaml);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
}

TEST(PresetFile, TruncatedAndBrokenTextFailsCleanly) {
  auto text = encode_preset_file(full_preset()).value();
  // Every cut of a valid document either reads (a shorter valid document) or
  // fails with a message; none crashes.
  for (std::size_t n = 0; n < text.size(); ++n) {
    // n runs from 0 to one less than the length, so the empty prefix is covered and the complete
    // text is not. A cut inside the geosite_url value can still read, just with a shorter URL.
    auto r = decode_preset_file(std::string_view(text).substr(0, n));
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // An open list, an open quote, an open mapping, a tab as indentation and an alias whose anchor
  // was never defined: errors in the YAML itself, before any field table is used.
  for (std::string_view broken : {"name: [unclosed\n", "name: \"open\n", "{name: n, default: proxy\n", "\t- x\n",
                                  "name: &a n\ndescription: *b\n"}) {
    auto r = decode_preset_file(broken);
    ASSERT_FALSE(r) << broken;
    // Asks only that the message gives a place, so the wording of syntax errors may change without
    // breaking the test.
    EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
  }
}

// `teleport` is skipped, and block and direct follow proxy as the missing actions. The proxy entry
// therefore comes before the block entry, although the document lists `block` first; direct has no
// entries and adds nothing.
TEST(LegacyRules, RouteOrderWithAnUnknownNameKeepsItsKnownNamesFirst) {
  auto read = decode_preset_file(std::string(kMinimal) +
                                 "route_order: [proxy, teleport]\nexceptions: []\nblock: [b.example]\n"
                                 "proxy: [p.example]\n");
  ASSERT_TRUE(read) << read.error();
  auto rules = expand_legacy_rules(read->route_order, read->exceptions, legacy_lists_of(*read));
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(*rules, (std::vector<FileRule>{{"p.example", "proxy"}, {"b.example", "block"}}));
}

// Runs the same lists through two orders. Ports stay directly behind the entries of their own
// action, and the exception stays in front whatever the order is.
TEST(LegacyRules, ExceptionsComeFirstThenEachGroupsEntriesAndPorts) {
  PresetFile f;
  f.exceptions = {{"10.0.0.0/8", "direct"}};
  f.block = {"ads.example"};
  f.block_ports = {"25"};
  f.direct = {"geoip:ru"};
  f.direct_ports = {"1000-2000"};
  f.proxy_ports = {"443"};
  const std::vector<FileRule> expected_default_order = {{"10.0.0.0/8", "direct"},     {"ads.example", "block"},
                                                        {"port:25", "block"},         {"geoip:ru", "direct"},
                                                        {"port:1000-2000", "direct"}, {"port:443", "proxy"}};
  // Without a route order the groups come as block, direct, proxy. Proxy has only a port, so its
  // group is that single rule.
  EXPECT_EQ(expand_legacy_rules(std::nullopt, f.exceptions, legacy_lists_of(f)).value(), expected_default_order);

  // The second `direct` is ignored and the missing block goes to the end, which gives direct,
  // proxy, block.
  std::vector<std::string> order{"direct", "direct", "proxy"};
  EXPECT_EQ(expand_legacy_rules(order, f.exceptions, legacy_lists_of(f)).value(),
            (std::vector<FileRule>{{"10.0.0.0/8", "direct"},
                                   {"geoip:ru", "direct"},
                                   {"port:1000-2000", "direct"},
                                   {"port:443", "proxy"},
                                   {"ads.example", "block"},
                                   {"port:25", "block"}}));
}

TEST(LegacyRules, AnExceptionWithAnUnknownActionFailsWithItsPosition) {
  // The first exception is valid, so the error must point to the second. `Block` is unknown
  // because names are matched with their case.
  std::vector<FileRule> exceptions{{"a", "block"}, {"b", "Block"}};
  auto r = expand_legacy_rules(std::nullopt, exceptions, {});
  ASSERT_FALSE(r);
  // Counted from 1, unlike the `rules[0]` form of the document reader's messages.
  EXPECT_EQ(r.error(), "exceptions #2: unknown action");
}

TEST(RuleActions, NamesAreExactAndOrdered) {
  EXPECT_EQ(action_name(RuleAction::Block), "block");
  EXPECT_EQ(action_name(RuleAction::Direct), "direct");
  EXPECT_EQ(action_name(RuleAction::Proxy), "proxy");
  EXPECT_EQ(action_of_name("direct"), RuleAction::Direct);
  EXPECT_EQ(action_of_name("Direct"), std::nullopt);
  EXPECT_EQ(action_of_name(" proxy"), std::nullopt);
  // Pins the number as well as the name, because action_name uses it as an index into its table.
  EXPECT_EQ(static_cast<int>(RuleAction::Proxy), 2);
}

}  // namespace
}  // namespace vexo::core::records
