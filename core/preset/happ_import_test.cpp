/*
 * Tests the Happ import from link decoding to the finished record. profile() builds JSON from a
 * few fixed keys plus extra members, link_of() packs it into a deep link, and imported() and
 * expect_failure() check the two outcomes of import_happ_json. Errors and notes are mostly
 * compared as whole texts, so changing their wording or order means changing the expectations
 * here.
 */
#include "core/preset/happ_import.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding/base64.hpp"

namespace vexo::core::preset {
namespace {

using encoding::Base64Alphabet;
using records::RuleAction;
using records::WgErrorKind;

// Left without its closing brace so that profile() can append members before adding it. These
// three keys are enough for an import; a later case shows that leaving out "Geoipurl" fails.
constexpr std::string_view kMinimal = R"({"Name":"Happ","Geoipurl":"","Geositeurl":"https://geo.example/geosite.dat")";

// A profile of the minimal keys and `more` (JSON members, each with its
// leading comma).
std::string profile(std::string_view more = "") { return std::string(kMinimal) + std::string(more) + "}"; }

std::string link_of(std::string_view prefix, std::string_view json, Base64Alphabet alphabet, bool pad) {
  // base64_encode takes unsigned bytes, hence the cast. The span only views json, which therefore
  // has to live until the encoding is done.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return std::string(prefix) + encoding::base64_encode(bytes, alphabet, pad);
}

// Uses EXPECT because ASSERT cannot return from a function that has a result. After a failure the
// test goes on with an empty HappImport, so *r is not read when it holds an error.
HappImport imported(std::string_view input) {
  auto r = import_happ_json(input);
  EXPECT_TRUE(r) << input << "\n" << (r ? "" : r.error().display());
  return r ? *r : HappImport{};
}

// ASSERT leaves this helper before r.error() is read on a success, but the calling test carries
// on. The message is cut to 80 characters because some inputs run to megabytes.
void expect_failure(std::string_view input, std::string_view text) {
  auto r = import_happ_json(input);
  ASSERT_FALSE(r) << input.substr(0, 80);
  EXPECT_EQ(r.error().kind(), WgErrorKind::PresetParse);
  EXPECT_EQ(r.error().text(), text);
}

TEST(HappLink, DeepLinksDecodeInEveryAlphabetWithOrWithoutPadding) {
  // 8 bytes: the base64 needs padding, and "~~>" gives "+" or "-".
  const std::string json = profile(R"(,"DirectSites":["a~~>b"])");
  // Checks the test's own data: were the length divisible by 3, base64 would have no padding and
  // the padded and unpadded links would be the same.
  ASSERT_NE(json.size() % 3, 0u);
  for (std::string_view prefix : {"happ://routing/add/", "happ://routing/onadd/"}) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      for (bool pad : {true, false}) {
        const std::string link = link_of(prefix, json, alphabet, pad);
        // The comparison is also false when the result holds an error, so success needs no check
        // of its own.
        EXPECT_EQ(parse_happ_link(link), json) << link;
      }
    }
  }
  // Padding beyond the length is dropped too.
  EXPECT_EQ(parse_happ_link(link_of("happ://routing/add/", json, Base64Alphabet::Standard, true) + "=="), json);
}

TEST(HappLink, JsonIsTakenAsItStands) {
  // White space on both sides has to come back unchanged, since it is skipped only while looking
  // for the opening brace.
  const std::string json = " \n\t" + profile() + "\n";
  EXPECT_EQ(parse_happ_link(json), json);
}

TEST(HappLink, RefusalsNameTheirStep) {
  struct Case {
    std::string input;
    std::string text;
  };
  // The first two inputs have a valid prefix and fail inside the payload, at the base64 and at the
  // UTF-8 step. The others never reach decoding; the array is valid JSON but does not begin with a
  // brace.
  const std::vector<Case> cases = {
      {"happ://routing/add/!!!!", "happ deeplink base64: not valid base64"},
      {"happ://routing/onadd/" + encoding::base64_encode(std::vector<std::uint8_t>{'{', 0xff, '}'}),
       "happ utf8: invalid utf-8 sequence at byte 1"},
      // No white space is skipped before the link's prefix.
      {" happ://routing/add/e30=", "input is not a happ deeplink or JSON"},
      {"happ://routing/remove/e30=", "input is not a happ deeplink or JSON"},
      {"[{\"Name\":\"a\"}]", "input is not a happ deeplink or JSON"},
      {"", "input is not a happ deeplink or JSON"},
  };
  for (const Case& c : cases) {
    auto r = parse_happ_link(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind(), WgErrorKind::PresetParse);
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

// A profile of exactly `size` bytes, padded in its name.
std::string profile_of_size(std::size_t size) {
  const std::string shell = profile();
  std::string json = shell;
  // The filler goes in right after the four letters of "Happ", so it only lengthens the name and
  // the JSON stays valid. size must not be below the shell's length, or the unsigned subtraction
  // wraps round.
  json.insert(json.find("Happ") + 4, size - shell.size(), 'x');
  return json;
}

TEST(HappLink, AProfileMayHoldUpTo256KiB) {
  const std::string at_limit = profile_of_size(kHappProfileLimit);
  ASSERT_EQ(at_limit.size(), 262144u);
  // The name is the four letters of "Happ" plus the filler, which is the limit less the length of
  // the unpadded profile.
  EXPECT_EQ(imported(at_limit).record.name.size(), 4 + 262144 - profile().size());
  expect_failure(profile_of_size(kHappProfileLimit + 1), "happ profile is 262145 bytes, over the 262144 limit");

  // Padding must not change the measured size: 262145 bytes encode to 349527 characters and one
  // "=", and that sign is dropped before measuring.
  for (bool pad : {true, false}) {
    const std::string link = link_of("happ://routing/add/", at_limit, Base64Alphabet::Standard, pad);
    EXPECT_EQ(parse_happ_link(link), at_limit);
    const std::string too_long = profile_of_size(kHappProfileLimit + 1);
    expect_failure(link_of("happ://routing/add/", too_long, Base64Alphabet::Standard, pad),
                   "happ profile is 262145 bytes, over the 262144 limit");
  }
}

// The sizes follow from decoded_length. 349527 characters are 87381 groups of four and three left
// over, so 262143 + 2 = 262145 bytes, one over the limit. With two left over it is 262143 + 1 =
// 262144, which is the limit itself and passes.
TEST(HappLink, AnOversizedLinkIsRefusedBeforeItIsDecoded) {
  // 349527 characters would decode to 262145 bytes; they are not base64 at
  // all, so only a refusal made before decoding names the size.
  expect_failure("happ://routing/onadd/" + std::string(349527, '!'),
                 "happ profile is 262145 bytes, over the 262144 limit");
  // 4194304 characters / 4 * 3 = 3145728 bytes; the two "=" at the end are not counted.
  expect_failure("happ://routing/onadd/" + std::string(4 * 1024 * 1024, '!') + "==",
                 "happ profile is 3145728 bytes, over the 262144 limit");
  // One character less is measured as 262143 bytes and goes on to decode.
  expect_failure("happ://routing/onadd/" + std::string(349526, '!'), "happ deeplink base64: not valid base64");
}

// The values differ from field to field, so two fields swapped in the import would show in the
// comparison. "SomethingNew" causes neither a failure nor a note, because only the names in
// kOtherClientKeys are noted.
TEST(HappImport, MapsEveryFieldOfAProfile) {
  const std::string json = R"({
    "Name": "Home routing",
    "GlobalProxy": "true",
    "RouteOrder": "direct-proxy-block",
    "Geoipurl": " https://geo.example/geoip.dat",
    "Geositeurl": "https://geo.example/geosite.dat",
    "LastUpdated": "1700000000",
    "DirectSites": ["geosite:private", "example.ru"],
    "DirectIp": ["10.0.0.0/8"],
    "DirectPorts": ["53"],
    "ProxySites": ["geosite:youtube"],
    "ProxyIp": ["fd00::/8"],
    "ProxyPorts": ["443,8443"],
    "BlockSites": ["geosite:category-ads-all"],
    "BlockIp": ["203.0.113.7"],
    "BlockPorts": ["25"],
    "DnsHosts": {"router.lan": "192.168.1.1", "nas.lan": "192.168.1.2"},
    "RemoteDns": "1.1.1.1",
    "RemoteDnsDomain": "https://dns.example/dns-query",
    "DomesticDns": "77.88.8.8",
    "DomesticDnsDomain": "https://dns.example.ru/dns-query",
    "DomainStrategy": "IPIfNonMatch",
    "SomethingNew": [1, 2, 3]
  })";
  const HappImport result = imported(json);
  EXPECT_TRUE(result.notes.empty());

  PresetRecord expected;
  expected.name = "Home routing";
  expected.last_updated = 1700000000;
  expected.geoip_url = kDefaultGeoipUrl;
  // The leading space stays: the blank test looks at a trimmed view, but the text is stored as it
  // was.
  expected.geoip_dat_url = " https://geo.example/geoip.dat";
  expected.geosite_url = "https://geo.example/geosite.dat";
  // Groups follow the profile's "RouteOrder"; within a group come sites, then addresses, then
  // ports. The single text "443,8443" becomes two rules, each with the "port:" prefix back in
  // place.
  expected.rules = {
      {"geosite:private", RuleAction::Direct},
      {"example.ru", RuleAction::Direct},
      {"10.0.0.0/8", RuleAction::Direct},
      {"port:53", RuleAction::Direct},
      {"geosite:youtube", RuleAction::Proxy},
      {"fd00::/8", RuleAction::Proxy},
      {"port:443", RuleAction::Proxy},
      {"port:8443", RuleAction::Proxy},
      {"geosite:category-ads-all", RuleAction::Block},
      {"203.0.113.7", RuleAction::Block},
      {"port:25", RuleAction::Block},
  };
  // Listed by name here, while the profile has router.lan first.
  expected.dns.hosts = {{"nas.lan", "192.168.1.2"}, {"router.lan", "192.168.1.1"}};
  // The domain value leads although the profile gives "RemoteDns" before "RemoteDnsDomain".
  expected.dns.remote = {"https://dns.example/dns-query", "1.1.1.1"};
  expected.dns.direct = {"https://dns.example.ru/dns-query", "77.88.8.8"};
  expected.default_action = PresetDefault::Proxy;
  expected.resolve_unmatched = true;
  EXPECT_EQ(result.record, expected);

  // The same profile in a link gives the same record.
  EXPECT_EQ(imported(link_of("happ://routing/add/", json, Base64Alphabet::Standard, true)).record, expected);
}

// Fields not set here must equal those of a fresh PresetRecord. That covers geoip_dat_url as well,
// which stays unset because "Geoipurl" is empty.
TEST(HappImport, AMinimalProfileRoutesDirectWithNothingElse) {
  PresetRecord expected;
  expected.name = "Happ";
  expected.geoip_url = kDefaultGeoipUrl;
  expected.geosite_url = "https://geo.example/geosite.dat";
  expected.default_action = PresetDefault::Direct;
  const HappImport result = imported(profile());
  EXPECT_EQ(result.record, expected);
  EXPECT_TRUE(result.notes.empty());
}

TEST(HappImport, NotesNameForeignSettingsThenRefusedEntriesThenTheRouteOrder) {
  // The members stand in a different order from the expected notes, which shows that the import
  // decides the order and not the profile.
  const HappImport result = imported(profile(R"(,
    "DomesticDNSIP": "1.2.3.4", "RouteOrder": "block-direct", "UseChunkFiles": true, "FakeDNS": false,
    "BlockPorts": ["http"], "BlockSites": ["a b.example"], "ProxyIp": ["10.0.0.0/33"],
    "DirectPorts": ["80,0,1-70000"], "DirectSites": ["localhost", "ok.example", "x,y"],
    "DirectIp": ["999.1.1.1"], "ProxySites": ["fine.example"])"));
  // "FakeDNS" is noted although its value is false. "x,y" is refused as one entry, since only port
  // texts are split at commas.
  EXPECT_EQ(result.notes, (std::vector<std::string>{
                              "FakeDNS",
                              "UseChunkFiles",
                              "DomesticDNSIP",
                              "DirectSites: localhost",
                              "DirectSites: x,y",
                              "DirectIp: 999.1.1.1",
                              "DirectPorts: 0",
                              "DirectPorts: 1-70000",
                              "ProxyIp: 10.0.0.0/33",
                              "BlockSites: a b.example",
                              "BlockPorts: http",
                              "RouteOrder: block-direct",
                          }));
  // Valid neighbours of refused entries survive: 80 is kept out of "80,0,1-70000". The incomplete
  // order still applies, with proxy, which it does not name, coming last.
  EXPECT_EQ(result.record.rules, (std::vector<PresetRule>{{"ok.example", RuleAction::Direct},
                                                          {"port:80", RuleAction::Direct},
                                                          {"fine.example", RuleAction::Proxy}}));
}

TEST(HappImport, RouteOrderSortsTheActionGroups) {
  struct Case {
    std::string_view order;
    std::vector<RuleAction> actions;
    bool noted;
  };
  using enum RuleAction;
  // Words that are not exact action names are skipped, a repeated word counts once, and actions
  // left unnamed follow in the order block, direct, proxy. In "proxy- direct-block" the word "
  // direct" keeps its space and does not count, so proxy and block come first and direct is added
  // at the end.
  const std::vector<Case> cases = {
      {"proxy-direct", {Proxy, Direct, Block}, true},
      {"direct-proxy-block", {Direct, Proxy, Block}, false},
      {"proxy-block-direct", {Proxy, Block, Direct}, false},
      {"proxy-proxy-direct", {Proxy, Direct, Block}, true},
      {"Proxy-direct-block", {Direct, Block, Proxy}, true},
      {"proxy- direct-block", {Proxy, Block, Direct}, true},
      {"", {Block, Direct, Proxy}, true},
  };
  // One entry for each action, so the actions read off the rules are the order of the groups.
  const std::string lists = R"(,"BlockSites":["b.example"],"DirectSites":["d.example"],"ProxySites":["p.example"])";
  for (const Case& c : cases) {
    const HappImport result = imported(profile(lists + R"(,"RouteOrder":")" + std::string(c.order) + "\""));
    std::vector<RuleAction> actions;
    for (const PresetRule& rule : result.record.rules) actions.push_back(rule.action);
    EXPECT_EQ(actions, c.actions) << c.order;
    // The empty order is noted as well: the key is present, and its single empty word is no
    // action. Only a missing key goes without a note.
    EXPECT_EQ(result.notes,
              c.noted ? std::vector<std::string>{"RouteOrder: " + std::string(c.order)} : std::vector<std::string>{})
        << c.order;
  }
  // Without a route order the groups go block, direct, proxy.
  EXPECT_EQ(imported(profile(lists)).record.rules,
            (std::vector<PresetRule>{{"b.example", Block}, {"d.example", Direct}, {"p.example", Proxy}}));
}

TEST(HappImport, PortTextsSplitAtCommasAndSkipEmptyPieces) {
  // The first text has a blank second piece, the second is blank altogether and the third ends in
  // an empty piece. All of these drop out without a note, and "1000-2000" passes as a single
  // entry.
  const HappImport result = imported(profile(R"(,"DirectPorts":["80, ,443,8080", " ", "1000-2000,"])"));
  EXPECT_EQ(result.record.rules, (std::vector<PresetRule>{{"port:80", RuleAction::Direct},
                                                          {"port:443", RuleAction::Direct},
                                                          {"port:8080", RuleAction::Direct},
                                                          {"port:1000-2000", RuleAction::Direct}}));
  EXPECT_TRUE(result.notes.empty());
}

TEST(HappImport, GlobalProxyAndDomainStrategyCompareExactly) {
  struct Case {
    std::string_view members;
    PresetDefault default_action;
    bool resolve_unmatched;
  };
  // Each case sets one of the two keys and checks both results, so a key that affected the other
  // setting would show. A null counts as absent here, whereas a boolean fails the whole profile.
  const std::vector<Case> cases = {
      {R"(,"GlobalProxy":"true")", PresetDefault::Proxy, false},
      {R"(,"GlobalProxy":"True")", PresetDefault::Direct, false},
      {R"(,"GlobalProxy":null)", PresetDefault::Direct, false},
      {R"(,"DomainStrategy":"IPIfNonMatch")", PresetDefault::Direct, true},
      {R"(,"DomainStrategy":"IPOnDemand")", PresetDefault::Direct, true},
      {R"(,"DomainStrategy":"ipifnonmatch")", PresetDefault::Direct, false},
      {R"(,"DomainStrategy":"AsIs")", PresetDefault::Direct, false},
  };
  for (const Case& c : cases) {
    const HappImport result = imported(profile(c.members));
    EXPECT_EQ(result.record.default_action, c.default_action) << c.members;
    EXPECT_EQ(result.record.resolve_unmatched, c.resolve_unmatched) << c.members;
  }
}

TEST(HappImport, AKeyOfAnotherJsonTypeFailsTheProfile) {
  struct Case {
    std::string input;
    std::string_view text;
  };
  // The error spells the key as the profile does: "RemoteDNSDomain" is reported in that form,
  // though "RemoteDnsDomain" is read too.
  const std::vector<Case> cases = {
      {profile(R"(,"GlobalProxy":true)"), "happ JSON: GlobalProxy: expected a string, found the boolean true"},
      {profile(R"(,"RouteOrder":1)"), "happ JSON: RouteOrder: expected a string, found the integer 1"},
      {profile(R"(,"DirectSites":"a.example")"), "happ JSON: DirectSites: expected an array, found a string"},
      {profile(R"(,"RemoteDNSDomain":5)"), "happ JSON: RemoteDNSDomain: expected a string, found the integer 5"},
      {R"({"Name":"n"})", "happ JSON: missing key \"Geoipurl\""},
  };
  for (const Case& c : cases) expect_failure(c.input, c.text);
  // Only the start is compared, which leaves the rest of the parser's message free to vary.
  auto broken = import_happ_json("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("happ JSON: parse error at line 1")) << broken.error().text();
}

TEST(HappImport, LastUpdatedIsTakenOnlyAsADecimalNumber) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  };
  // A leading plus is accepted, but a minus, a letter or a space is not. 18446744073709551615 is
  // 2^64 - 1, the largest 64-bit value; one more leaves the field unset and does not wrap to 0.
  const std::vector<Case> cases = {
      {"1700000000", 1700000000},
      {"+17", 17},
      {"-5", std::nullopt},
      {"17a", std::nullopt},
      {"", std::nullopt},
      {" 17", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const Case& c : cases) {
    // imported() expects success, so a bad number must not fail the import either.
    EXPECT_EQ(imported(profile(R"(,"LastUpdated":")" + std::string(c.text) + "\"")).record.last_updated, c.seconds)
        << c.text;
  }
}

TEST(HappImport, DnsListsTakeTheDomainFirstAndSkipEmptyValues) {
  struct Case {
    std::string_view members;
    std::vector<std::string> remote;
    std::vector<std::string> direct;
  };
  // Between them the cases use both spellings, "Dns" and "DNS", in the domain keys. An empty
  // "DomesticDns" leaves just the domain value in the list, and null values leave both lists
  // empty.
  const std::vector<Case> cases = {
      {R"(,"RemoteDns":"1.1.1.1","RemoteDNSDomain":"https://dns.example/q",)"
       R"("DomesticDns":"","DomesticDNSDomain":"77.88.8.8")",
       {"https://dns.example/q", "1.1.1.1"},
       {"77.88.8.8"}},
      {R"(,"RemoteDns":"8.8.8.8","DomesticDnsDomain":"https://dns.example.ru/q","DomesticDns":"77.88.8.1")",
       {"8.8.8.8"},
       {"https://dns.example.ru/q", "77.88.8.1"}},
      {R"(,"RemoteDnsDomain":null,"DomesticDns":null)", {}, {}},
  };
  for (const Case& c : cases) {
    const PresetRecord record = imported(profile(c.members)).record;
    EXPECT_EQ(record.dns.remote, c.remote) << c.members;
    EXPECT_EQ(record.dns.direct, c.direct) << c.members;
    EXPECT_TRUE(record.dns.hosts.empty());
  }
}

TEST(HappImport, GeoipDatUrlOnlyWhenNotBlank) {
  // Stops inside the "Geoipurl" string; each check below adds the value, the closing quote and the
  // brace.
  const std::string base = R"({"Name":"n","Geositeurl":"https://g.example/geosite.dat","Geoipurl":")";
  EXPECT_EQ(imported(base + "\"}").record.geoip_dat_url, std::nullopt);
  // The doubled backslash puts a JSON escape into the text, so the value becomes a space and a tab
  // only once the JSON is decoded.
  EXPECT_EQ(imported(base + " \\t\"}").record.geoip_dat_url, std::nullopt);
  // A space at the end does not make the address blank, and it is stored along with it.
  EXPECT_EQ(imported(base + "https://g.example/geoip.dat \"}").record.geoip_dat_url, "https://g.example/geoip.dat ");
}

// The digests are written out, not computed, so another hash or upper-case digits would fail here.
// Such a change would also no longer match fingerprints that subscriptions already remember.
TEST(HappFingerprint, IsTheSha256OfTheJsonText) {
  EXPECT_EQ(happ_profile_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(happ_profile_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vexo::core::preset
