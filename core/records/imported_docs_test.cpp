/*
 * These tests pin down how the three decoders read object and array forms, which inputs they
 * refuse and what their messages say. Each test passes one JSON text to a decoder, then compares
 * the whole record or looks for fragments in the error. Accepted documents are mostly checked with
 * the records' own equality, so a field filled by mistake fails as surely as one left out. A last
 * test runs one table of malformed texts through all three decoders, since those refusals do not
 * depend on the keys a record knows.
 */
#include "core/records/imported_docs.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vexo::core::records {
namespace {

// Used where a case fixes only fragments of a message; whole messages are compared with EXPECT_EQ
// instead.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- LegacyVmess ----

constexpr std::string_view kVmessObject =
    R"({"add":"vm.example.net","port":443,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0",)"
    R"("ps":"DE 1","net":"ws","host":"cdn.example.net","path":"/v","tls":"tls","sni":"sni.example.net",)"
    R"("fp":"chrome","v":"2","type":"none"})";

// The record that both the object text above and the array text further down must give. The
// object's "v" and "type" have no counterpart here, so equality also shows that they are dropped.
// A change to either text has to be matched here.
LegacyVmess expected_vmess() {
  LegacyVmess v;
  v.add = "vm.example.net";
  v.port = 443;
  v.id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  v.aid = 0;
  v.ps = "DE 1";
  v.net = "ws";
  v.host = "cdn.example.net";
  v.path = "/v";
  v.tls = "tls";
  v.sni = "sni.example.net";
  v.fp = "chrome";
  return v;
}

// The object gives the port as a JSON number and "aid" as the text "0", so both forms are read in
// one document.
TEST(LegacyVmess, ReadsEveryKeyAndIgnoresUnknownOnes) {
  auto v = decode_legacy_vmess(kVmessObject);
  // The streamed v.error() is evaluated only when the assertion fails, so error() is not called on
  // a result that holds a value. The other tests rely on the same order: assert first, then use
  // the value or the error.
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, expected_vmess());
}

TEST(LegacyVmess, MinimalDocumentTakesTheDefaults) {
  auto v = decode_legacy_vmess(R"({"add":"h","port":"8443","id":"u","ps":null})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->port, 8443);
  EXPECT_EQ(v->aid, 0);  // no "aid": alter id 0
  EXPECT_FALSE(v->ps);   // null is absent
  // "fp" is not in the document at all, while "ps" was null; both end as an empty optional.
  EXPECT_FALSE(v->fp);
}

// One value form with its outcome. The json member is spliced into the document unquoted, so a
// text value brings its own quotes. An empty value member means that the decoder must refuse, and
// "{}" in the message stands for the key under test.
struct NumberCase {
  std::string json;  // the value of the key
  std::optional<std::uint16_t> value;
  std::string message;  // the whole message when it fails
};

// "port" and "aid" take the same forms; each case runs for both keys.
TEST(LegacyVmess, PortAndAlterIdFormsAndTheirExactMessages) {
  // A number token with a fraction, an exponent or a minus sign is refused even when its value
  // would fit: 443.0 and 4.43e2 both equal 443, yet count as out of range. A text may carry one
  // leading "+" and leading zeros, but no space or minus. The two forms fail differently on size:
  // the number 70000 gives "port out of range", the text "70000" the decimal parser's message. An
  // explicit null is a wrong type here, even for "aid", which may be left out.
  const std::vector<NumberCase> cases = {
      {"443", 443, ""},
      {R"("443")", 443, ""},
      {R"("+443")", 443, ""},
      {R"("00443")", 443, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {R"("65535")", 65535, ""},
      {"443.5", std::nullopt, "{} out of range"},
      {"443.0", std::nullopt, "{} out of range"},
      {"4.43e2", std::nullopt, "{} out of range"},
      {"1e2", std::nullopt, "{} out of range"},
      {"-1", std::nullopt, "{} out of range"},
      {"-0", std::nullopt, "{} out of range"},
      {"70000", std::nullopt, "{} out of range"},
      {"18446744073709551616", std::nullopt, "{} out of range"},
      {"true", std::nullopt, "{} must be number or string"},
      {"false", std::nullopt, "{} must be number or string"},
      {"null", std::nullopt, "{} must be number or string"},
      {"[443]", std::nullopt, "{} must be number or string"},
      {R"({"v":443})", std::nullopt, "{} must be number or string"},
      {R"(" 443")", std::nullopt, "invalid digit found in string"},
      {R"("443 ")", std::nullopt, "invalid digit found in string"},
      {R"("-1")", std::nullopt, "invalid digit found in string"},
      {R"("++1")", std::nullopt, "invalid digit found in string"},
      {R"("+")", std::nullopt, "invalid digit found in string"},
      {R"("0x1bb")", std::nullopt, "invalid digit found in string"},
      {R"("")", std::nullopt, "cannot parse integer from empty string"},
      {R"("70000")", std::nullopt, "number too large to fit in target type"},
  };
  for (std::string_view key : {"port", "aid"}) {
    for (const auto& c : cases) {
      // In the "aid" document a valid port stands first, so that a refusal can only come from the
      // value under test.
      std::string doc = key == "port" ? R"({"add":"h","id":"u","port":)" + c.json + "}"
                                      : R"({"add":"h","id":"u","port":1,"aid":)" + c.json + "}";
      auto v = decode_legacy_vmess(doc);
      if (c.value) {
        ASSERT_TRUE(v) << doc << ": " << v.error();
        EXPECT_EQ(key == "port" ? v->port : v->aid, *c.value) << doc;
      } else {
        ASSERT_FALSE(v) << doc;
        std::string expected = c.message;
        // "{} out of range" becomes "aid out of range" in the second round. The decimal parser's
        // messages hold no "{}" and so must be the same for both keys.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, key);
        EXPECT_EQ(v.error(), expected) << doc;
      }
    }
  }
}

// Each document lacks exactly one required key; the last one gives "id" as null, which does not
// satisfy a required text.
TEST(LegacyVmess, RequiredKeysAreNamedWhenMissing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port":1,"id":"u"})", "add"},
      {R"({"add":"h","id":"u","aid":0})", "port"},
      {R"({"add":"h","port":1})", "id"},
      {R"({"add":"h","port":1,"id":null})", "id"},
  };
  for (const auto& [doc, key] : cases) {
    auto v = decode_legacy_vmess(doc);
    ASSERT_FALSE(v) << doc;
    // The key must appear in quotes or as a prefix before a colon. A bare search would prove
    // little: "id" is also found inside "invalid".
    EXPECT_TRUE(contains(v.error(), "\"" + key + "\"") || v.error().starts_with(key + ":")) << doc << ": " << v.error();
  }
}

// The array follows the order add, port, id, aid, ps, net, host, path, tls, sni, fp. Moving a
// field in that order would silently give old arrays another meaning, which the comparison with
// the full record catches.
TEST(LegacyVmess, ArrayFormReadsLikeTheObjectAndMustBeComplete) {
  constexpr std::string_view kArray =
      R"(["vm.example.net",443,"b831381d-6324-4d53-ad4f-8cda48b30811","0","DE 1","ws","cdn.example.net","/v",)"
      R"("tls","sni.example.net","chrome"])";
  auto v = decode_legacy_vmess(kArray);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, expected_vmess());

  // Only the last null is missing here. A null keeps the place of an absent optional value, but
  // the place itself cannot be dropped.
  auto ten = decode_legacy_vmess(R"(["h",443,"u",0,null,null,null,null,null,null])");
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error(), "invalid length 10, expected struct LegacyVmess with 11 elements");
  // With one value too many only the expected length is checked, not how the message counts the
  // surplus.
  auto twelve = decode_legacy_vmess(R"(["h",443,"u",0,null,null,null,null,null,null,null,null])");
  ASSERT_FALSE(twelve);
  EXPECT_TRUE(contains(twelve.error(), "struct LegacyVmess with 11 elements")) << twelve.error();
  // The port rule holds in the array form too.
  auto port = decode_legacy_vmess(R"(["h",true,"u",0,null,null,null,null,null,null,null])");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error(), "port must be number or string");
}

// A JSON true is not converted to the text "true", even though the field is optional and could
// have been left empty.
TEST(LegacyVmess, TextFieldsAreTextOnly) {
  auto v = decode_legacy_vmess(R"({"add":"h","port":1,"id":"u","tls":true})");
  ASSERT_FALSE(v);
  EXPECT_TRUE(contains(v.error(), "tls")) << v.error();
  EXPECT_TRUE(contains(v.error(), "expected a string")) << v.error();
}

// ---- HappJson ----

constexpr std::string_view kHapp = R"({
  "Name": "RU direct",
  "GlobalProxy": "true",
  "RouteOrder": "block-direct-proxy",
  "Geoipurl": "https://example.org/geoip.dat",
  "Geositeurl": "https://example.org/geosite.dat",
  "LastUpdated": "1718000000",
  "DirectSites": ["geosite:category-ru", "domain:example.ru"],
  "DirectIp": ["geoip:ru", "10.0.0.0/8"],
  "ProxySites": ["geosite:youtube"],
  "ProxyIp": [],
  "BlockSites": ["geosite:category-ads"],
  "BlockIp": ["192.0.2.1"],
  "DirectPorts": ["53"],
  "ProxyPorts": ["443", "8000-9000"],
  "BlockPorts": [],
  "DnsHosts": {"b.example": "192.0.2.2", "a.example": "192.0.2.1", "b.example": "192.0.2.3"},
  "RemoteDns": "1.1.1.1",
  "RemoteDnsDomain": "https://cloudflare-dns.com/dns-query",
  "DomesticDns": "77.88.8.8",
  "DomesticDNSDomain": "https://common.dot.dns.yandex.net/dns-query",
  "DomainStrategy": "IPIfNonMatch",
  "FakeDNS": "false",
  "UseChunkFiles": "true",
  "RemoteDNSType": "DoH",
  "RemoteDNSIP": "1.1.1.1"
})";

TEST(HappJson, ReadsTheWholeProfile) {
  auto h = decode_happ_json(kHapp);
  ASSERT_TRUE(h) << h.error();
  // The proxy_ip and block_ports lists are not set below, because the empty arrays in the profile
  // equal their defaults. The four keys at the end of the profile have no field, so they must
  // leave no trace.
  HappJson want;
  want.name = "RU direct";
  want.global_proxy = "true";
  want.route_order = "block-direct-proxy";
  want.geoip_url = "https://example.org/geoip.dat";
  want.geosite_url = "https://example.org/geosite.dat";
  want.last_updated = "1718000000";
  want.direct_sites = {"geosite:category-ru", "domain:example.ru"};
  want.direct_ip = {"geoip:ru", "10.0.0.0/8"};
  want.proxy_sites = {"geosite:youtube"};
  want.block_sites = {"geosite:category-ads"};
  want.block_ip = {"192.0.2.1"};
  want.direct_ports = {"53"};
  want.proxy_ports = {"443", "8000-9000"};
  // Sorted by host; the host given twice keeps the address read last.
  want.dns_hosts = {{"a.example", "192.0.2.1"}, {"b.example", "192.0.2.3"}};
  want.remote_dns = "1.1.1.1";
  want.remote_dns_domain = "https://cloudflare-dns.com/dns-query";
  want.domestic_dns = "77.88.8.8";
  want.domestic_dns_domain = "https://common.dot.dns.yandex.net/dns-query";  // by its alias
  want.domain_strategy = "IPIfNonMatch";
  EXPECT_EQ(*h, want);
}

// The type of an unknown key's value does not matter either: "UseChunkFiles" is a number here and
// a text in the full profile.
TEST(HappJson, UnknownHappKeysChangeNothing) {
  auto with = decode_happ_json(R"({"Name":"n","Geoipurl":"g","Geositeurl":"s","FakeDNS":"true","UseChunkFiles":1})");
  auto without = decode_happ_json(R"({"Name":"n","Geoipurl":"g","Geositeurl":"s"})");
  ASSERT_TRUE(with) << with.error();
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(*with, *without);
  // Lists and the host map are not optional, so a missing key gives an empty container, the same
  // as an empty one in the document.
  EXPECT_TRUE(without->direct_sites.empty());
  EXPECT_TRUE(without->dns_hosts.empty());
  EXPECT_FALSE(without->remote_dns_domain);
}

// A document that must be refused. The header and hostile input tests use this type too; an empty
// parts list there asks only for some non-empty message.
struct HappErrorCase {
  std::string doc;
  std::vector<std::string> parts;  // each must be in the message
};

TEST(HappJson, RefusalsNameTheKeyAndTheForm) {
  // The three required keys without braces, so that each case can append one entry and fail
  // because of that entry alone.
  const std::string base = R"("Name":"n","Geoipurl":"g","Geositeurl":"s")";
  // A key and its alias count as the same key: giving both is a repetition, reported under the
  // main spelling whichever came first, and a null counts as given. A wrong type, in contrast, is
  // reported under the spelling used in the document. Elements are counted from 0, so the 1 in
  // ["a",1] is "element 1". Repeated keys are also refused inside the value of an unknown key.
  const std::vector<HappErrorCase> cases = {
      {R"({"Name":"n","Geositeurl":"s"})", {"missing key \"Geoipurl\""}},
      {R"({"Geoipurl":"g","Geositeurl":"s"})", {"missing key \"Name\""}},
      {"{" + base + R"(,"DirectSites":"geosite:ru"})", {"DirectSites", "expected an array"}},
      {"{" + base + R"(,"DirectSites":["a",1]})", {"DirectSites", "element 1", "expected a string"}},
      {"{" + base + R"(,"GlobalProxy":true})", {"GlobalProxy", "expected a string"}},
      {"{" + base + R"(,"DnsHosts":[]})", {"DnsHosts", "expected an object"}},
      {"{" + base + R"(,"DnsHosts":{"a":1}})", {"DnsHosts", "\"a\"", "expected a string"}},
      {"{" + base + R"(,"RemoteDnsDomain":"x","RemoteDNSDomain":"y"})", {"key \"RemoteDnsDomain\" given twice"}},
      {"{" + base + R"(,"DomesticDNSDomain":"y","DomesticDnsDomain":null})", {"key \"DomesticDnsDomain\" given twice"}},
      {"{" + base + R"(,"RemoteDNSDomain":5})", {"RemoteDNSDomain", "expected a string"}},
      {"{" + base + R"(,"Name":"again"})", {"key \"Name\" given twice"}},
      {"{" + base + R"(,"x":{"k":1,"k":2}})", {"key \"k\" given twice"}},
      {R"("profile")", {"HappJson", "an object or an array"}},
  };
  for (const auto& c : cases) {
    auto h = decode_happ_json(c.doc);
    ASSERT_FALSE(h) << c.doc;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(h.error(), part)) << c.doc << ": " << h.error();
  }
}

TEST(HappJson, AliasFillsTheSameFieldAsItsKey) {
  auto by_alias = decode_happ_json(R"({"Name":"n","Geoipurl":"g","Geositeurl":"s","RemoteDNSDomain":"d"})");
  auto by_key = decode_happ_json(R"({"Name":"n","Geoipurl":"g","Geositeurl":"s","RemoteDnsDomain":"d"})");
  ASSERT_TRUE(by_alias) << by_alias.error();
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(by_alias->remote_dns_domain, "d");
  EXPECT_EQ(*by_alias, *by_key);
  // A null under the alias is accepted and leaves the field empty, so the alias follows the rule
  // of an optional key.
  auto null_alias = decode_happ_json(R"({"Name":"n","Geoipurl":"g","Geositeurl":"s","RemoteDNSDomain":null})");
  ASSERT_TRUE(null_alias) << null_alias.error();
  EXPECT_FALSE(null_alias->remote_dns_domain);
}

TEST(HappJson, ArrayFormHoldsEveryKeyInOrder) {
  // The 21 places follow the order of the struct's fields: "d" is the 7th and lands in
  // direct_sites, the host map is the 16th, and "r" is the 18th, remote_dns_domain. Absent
  // optional texts are written as null and empty lists as [].
  auto h = decode_happ_json(
      R"(["n",null,null,"g","s",null,["d"],[],[],[],[],[],[],[],[],{"h":"1","h":"2"},null,"r",null,null,null])");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->direct_sites, std::vector<std::string>{"d"});
  EXPECT_EQ(h->dns_hosts, (std::map<std::string, std::string>{{"h", "2"}}));
  EXPECT_EQ(h->remote_dns_domain, "r");
  // These five values would cover every required key, yet the array is refused: defaults for
  // missing keys exist only in the object form.
  auto short_form = decode_happ_json(R"(["n",null,null,"g","s"])");
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(), "invalid length 5, expected struct HappJson with 21 elements");
  // Only "DnsHosts" is a map: a repeated key elsewhere still fails.
  auto repeated = decode_happ_json(
      R"(["n",null,null,"g","s",null,[],[],[],[],[],[],[],[],[],{},{"a":1,"a":1},null,null,null,null])");
  // The object with the repeated key stands in the 17th place, that of "RemoteDns", where a text
  // belongs; the repetition must still be what the message reports.
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(contains(repeated.error(), "given twice")) << repeated.error();
}

// ---- HeaderDoc ----

TEST(HeaderDoc, ReadsGroupsWithTheirDefaults) {
  // The third group is an empty object: even "name" may be missing, which gives an empty name
  // rather than an error.
  auto d = decode_header_doc(R"({"version":1,"groups":[{"name":"EU","members":["de","nl"]},{"name":"US"},{}]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->version, kHeaderDocVersion);
  ASSERT_EQ(d->groups.size(), 3u);
  EXPECT_EQ(d->groups[0], (HeaderGroup{"EU", {"de", "nl"}}));
  EXPECT_EQ(d->groups[1], (HeaderGroup{"US", {}}));  // no "members": an empty list
  EXPECT_EQ(d->groups[2], HeaderGroup{});

  auto no_version = decode_header_doc(R"({"groups":[]})");
  ASSERT_TRUE(no_version) << no_version.error();
  // A missing version stays distinct from version 1, so whoever uses the document can tell the two
  // apart.
  EXPECT_FALSE(no_version->version);
  auto empty = decode_header_doc("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, HeaderDoc{});
  auto version_2 = decode_header_doc(R"({"version":2})");
  ASSERT_TRUE(version_2) << version_2.error();  // read; the subscription reader ignores it
  EXPECT_EQ(version_2->version, 2u);
}

TEST(HeaderDoc, RefusalsNameTheKeyOrTheRecord) {
  // Unlike the vmess port, "version" accepts no text, so "1" in quotes fails. 18446744073709551616
  // is 2 to the power of 64, one more than the field can hold; that case fixes only the key name
  // in the message. The array rule applies at both levels: ["EU"] and [1] each hold one value
  // where two are required.
  const std::vector<HappErrorCase> cases = {
      {R"({"version":-1})", {"version", "out of range"}},
      {R"({"version":1.5})", {"version", "expected an integer"}},
      {R"({"version":"1"})", {"version", "expected an integer"}},
      {R"({"version":18446744073709551616})", {"version"}},
      {R"({"groups":{}})", {"groups", "expected an array"}},
      {R"({"groups":[{"name":7}]})", {"groups", "element 0", "name", "expected a string"}},
      {R"({"groups":[{"members":"a"}]})", {"members", "expected an array"}},
      {R"({"groups":[["EU"]]})", {"struct HeaderGroup with 2 elements"}},
      {R"([1])", {"struct HeaderDoc with 2 elements"}},
  };
  for (const auto& c : cases) {
    auto d = decode_header_doc(c.doc);
    ASSERT_FALSE(d) << c.doc;
    for (const auto& part : c.parts) EXPECT_TRUE(contains(d.error(), part)) << c.doc << ": " << d.error();
  }
  // Array forms nest: the outer array is version and groups, and each group is in turn name and
  // members.
  auto array = decode_header_doc(R"([1,[["EU",["a","b"]]]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->groups.at(0), (HeaderGroup{"EU", {"a", "b"}}));
}

// ---- Hostile input, every reader ----

TEST(ImportedDocs, HostileInputGivesCleanErrors) {
  using Decode = std::function<std::optional<std::string>(std::string_view)>;
  // The decoders return different record types, so each is wrapped to one signature that can stand
  // in a table: no value means that the text was accepted, otherwise the result is the error
  // message.
  auto error_of = [](auto decode) -> Decode {
    return [decode](std::string_view text) -> std::optional<std::string> {
      auto r = decode(text);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  const std::vector<std::pair<std::string, Decode>> readers = {
      {"HappJson", error_of(decode_happ_json)},
      {"LegacyVmess", error_of(decode_legacy_vmess)},
      {"HeaderDoc", error_of(decode_header_doc)},
  };
  // The brackets are balanced, so only their depth is at fault. Just the header document knows
  // "groups", yet all three readers must report the nesting, which shows that the limit also
  // covers values of unknown keys.
  const std::string deep = R"({"groups":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // Every text must fail in every reader, including the header reader, which accepts a bare {}.
  // For it, "{} {}" can fail only because a second document follows, and the object with "a" twice
  // only because of the repetition. The \xFF byte is not valid UTF-8 and is refused even where
  // "Name" is unknown.
  const std::vector<HappErrorCase> cases = {
      {"", {}},
      {R"({"add":"h","port":1,"id":"u","groups":[)", {}},  // truncated
      {R"({"Name":"n)", {}},                               // truncated inside a text
      {deep, {"nesting deeper than"}},
      {std::string(200, '{'), {}},
      {R"({"a":1,"a":1})", {"key \"a\" given twice"}},
      {R"({"add":"h","port":1,"id":"u"} trailing)", {}},
      {R"({} {})", {}},
      {R"([] )", {"invalid length 0"}},  // an array where the object belongs
      {"7", {"an object or an array"}},
      {"{\"Name\":\"\xFF\"}", {"UTF-8"}},
  };
  for (const auto& [name, decode] : readers) {
    for (const auto& c : cases) {
      auto error = decode(c.doc);
      ASSERT_TRUE(error) << name << ": " << c.doc;
      EXPECT_FALSE(error->empty()) << name << ": " << c.doc;
      for (const auto& part : c.parts) EXPECT_TRUE(contains(*error, part)) << name << ": " << *error;
    }
  }
}

}  // namespace
}  // namespace vexo::core::records
