/*
 * Checks the share-link helpers from single query parameters up to a whole configuration that the
 * engine loads. Byte-built ECH lists are pushed through the parameter reading and through the
 * repair step, so both are held to the same outcomes: kept, filtered, dropped or refused. Most
 * tests are tables whose rows run through one loop, with a label or the input printed on failure.
 * Log messages are compared word for word against a capture sink, so a changed wording in the code
 * must be changed here too.
 */
#include "core/zavira_url_parser/common/link_common.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "engine/config/load_config.hpp"
#include "engine/tls/ech_test_support.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using engine::schema::parse_yaml;
using engine::tls::testing::Bytes;
using engine::tls::testing::ech_config;
using engine::tls::testing::ech_list;

// ---------------------------------------------------------------- ECH lists, byte by byte

std::string b64(const Bytes& bytes) { return encoding::base64_encode(bytes); }

// The entry names decide the outcome: only this one is a usable DNS name, while the next three are
// empty, not UTF-8, and a name with a space in it.
const Bytes kGood = ech_config("public.example");
const Bytes kEmptyName = ech_config("", 2);
const Bytes kBadUtf8 = ech_config("\xff\xfe", 3);
const Bytes kNotDns = ech_config("bad name", 4);
// An entry of another version, written by hand: two bytes of version, a length of 3 and three
// bytes of content. The walk keeps it without looking inside.
const Bytes kDraft = {0xfe, 0x0a, 0x00, 0x03, 1, 2, 3};

// The first two bytes still state the old length, which is now one more than what follows, so the
// walk gives up before reading an entry.
Bytes cut_short_list() {
  Bytes list = ech_list({kGood});
  list.pop_back();  // the list length no longer matches
  return list;
}
Bytes malformed_entry_list() {
  Bytes list = ech_list({kEmptyName, kGood});
  // The index passes the list length (2), the first entry, and the version and high length byte of
  // the second entry (3), which lands on its low length byte.
  list[2 + kEmptyName.size() + 3] = 0xff;  // the second entry claims more than is there
  return list;
}

// Spelled out with a count of 1, so it matches only when exactly one entry was skipped.
constexpr std::string_view kSkippedInfo =
    "ECH: skipped 1 config(s) whose public_name is not a DNS name; using the rest";
// The warning given while a link is read; the repair step has its own wording below, under another
// log target.
constexpr std::string_view kDroppingEch =
    "dropping `ech=`: no config in the ECH config list has a usable public_name (3x-ui writes it empty), so no "
    "client can use it; the server name will travel in the clear";
constexpr std::string_view kHealEchDropped =
    "ech-opts dropped: no config in the ECH config list has a usable public_name, so no client can use it; the "
    "server name travels in the clear";

// Level, target and message must all agree; a message logged under a different target does not
// count.
bool logged(const log::CaptureSink& logs, log::Level level, std::string_view target, std::string_view message) {
  for (const auto& e : logs.events()) {
    if (e.level == level && e.target == target && e.message == message) return true;
  }
  return false;
}

// A text that does not parse marks the test as failed and gives a default value, so the caller
// needs no check of its own.
YamlValue from_yaml(std::string_view text) {
  auto value = parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(YamlValue{});
}

// ---------------------------------------------------------------- query parameters

TEST(QueryPairs, Splitting) {
  // The keep list for "fp": a blank value of that key has to survive, while a blank "sni" beside
  // it is still dropped.
  static constexpr std::string_view kFp[] = {"fp"};
  struct Case {
    const char* query;
    bool keep_fp;
    QueryPairs want;
  };
  // In the first row the empty piece, the blank b and the bare c all fall away and the second a
  // replaces the first, leaving a = 2. In the row with "%FF%zz" the lone byte becomes U+FFFD,
  // while "%zz" is no escape and stays as written; "%61%62" shows that keys are decoded too.
  const Case cases[] = {
      {"a=1&&b=&a=2&c", false, {{"a", "2"}}},
      {"x=%2B&y=+&z=a+b", false, {{"x", "+"}, {"y", "+"}, {"z", "a+b"}}},
      {"fp=&sni=%20&pbk=k", true, {{"fp", ""}, {"pbk", "k"}}},
      {"fp=&sni=%20&pbk=k", false, {{"pbk", "k"}}},
      {"fp=%E3%80%80", false, {}},  // ideographic space only: blank
      {"a=b=c&%61%62=1&k=%FF%zz", false, {{"a", "b=c"}, {"ab", "1"}, {"k", "\xef\xbf\xbd%zz"}}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // An empty span stands for no keep list, the same as the default argument.
    EXPECT_EQ(query_pairs_of(c.query, c.keep_fp ? std::span(kFp) : std::span<const std::string_view>{}), c.want)
        << c.query;
  }

  // The fragment also reads like a parameter (fp=x), so a reader that ran past "#" would show up
  // as a value for fp.
  auto url = parse_link_url("vless://id@h:443?fp=&type=ws&path=%2Fp%2Bq#fp=x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(query_pairs(*url, kFp), (QueryPairs{{"fp", ""}, {"path", "/p+q"}, {"type", "ws"}}));
  EXPECT_EQ(query_pairs(*url), (QueryPairs{{"path", "/p+q"}, {"type", "ws"}}));
  // Without "?" there is no query, and the map is empty although the fragment holds a pair.
  EXPECT_TRUE(query_pairs(parse_link_url("vless://id@h:443#a=b").value()).empty());
}

TEST(QueryPairs, TakeAndAllowInsecure) {
  // The accepted spellings are matched exactly: "tRUE" fails on letter case and " 1" on its
  // leading space, as nothing is trimmed.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"t", true},  {"T", true},     {"true", true}, {"TRUE", true},   {"True", true},
      {"yes", false}, {"0", false}, {"tRUE", false}, {" 1", false},  {"false", false},
  };
  for (const auto& [value, want] : cases) {
    QueryPairs params{{"allowInsecure", value}, {"sni", "s"}};
    // The second pair in the map shows that only the flag is removed, also for values that read as
    // false.
    EXPECT_EQ(parse_bool_flag(params), want) << value;
    EXPECT_EQ(params, (QueryPairs{{"sni", "s"}})) << "the flag is taken out";
  }
  QueryPairs none{{"sni", "s"}};
  EXPECT_FALSE(parse_bool_flag(none));

  EXPECT_EQ(take_param(none, "sni"), "s");
  // The first call took the pair out, so asking again gives none.
  EXPECT_EQ(take_param(none, "sni"), std::nullopt);
}

TEST(QueryPairs, TakeFirstParamTakesOnlyTheFirstPresent) {
  QueryPairs params{{"b", "2"}, {"c", "3"}};
  // "a" is absent, so "b" is the first hit; "c" is also asked for but must remain in the map.
  EXPECT_EQ(take_first_param(params, {"a", "b", "c"}), "2");
  EXPECT_EQ(params, (QueryPairs{{"c", "3"}}));
  EXPECT_EQ(take_first_param(params, {"a", "B"}), std::nullopt);
}

TEST(QueryPairs, TakeAllSpellingsTakesEverySpelling) {
  QueryPairs params{{"b", "2"}, {"a", "1"}, {"c", "3"}};
  // The map sorts a before b, so getting 2 shows that the order of the argument list decides and
  // not that of the map. The value of a is discarded along with its key.
  EXPECT_EQ(take_all_spellings(params, {"x", "b", "a"}), "2");
  EXPECT_EQ(params, (QueryPairs{{"c", "3"}}));
  EXPECT_EQ(take_all_spellings(params, {"x"}), std::nullopt);
}

// ---------------------------------------------------------------- ECH

TEST(ParseEchParam, ListWalk) {
  // The want field separates three outcomes: a list text, no usable list, and an error text.
  struct Case {
    const char* what;
    std::string input;
    std::expected<std::optional<std::string>, std::string> want;
    bool skipped_info;
  };
  const std::string good = b64(ech_list({kGood}));
  // Rows with nothing usable log no info line, because the reading returns before it. In "unknown
  // version left alone" the unnamed entry is skipped and logged first, and the draft entry that
  // remains is then refused, so an info line and an error come together.
  const Case cases[] = {
      {"good list, trimmed", "  " + good + "\n", good, false},
      {"unknown versions stay", b64(ech_list({kDraft, kGood})), b64(ech_list({kDraft, kGood})), false},
      {"one good, one empty name", b64(ech_list({kEmptyName, kGood})), good, true},
      {"one good, one bad UTF-8 name", b64(ech_list({kGood, kBadUtf8})), good, true},
      {"one good, one name that is no DNS name", b64(ech_list({kNotDns, kGood})), good, true},
      {"only an empty name", b64(ech_list({kEmptyName})), std::optional<std::string>{}, false},
      {"only bad names", b64(ech_list({kEmptyName, kBadUtf8})), std::optional<std::string>{}, false},
      // The walk gives up on these and the list goes to the TLS layer as it is.
      {"list length wrong", b64(cut_short_list()),
       std::unexpected(std::string("engine ECH check: the list length does not match its contents")), false},
      {"entry cut short", b64(malformed_entry_list()),
       std::unexpected(std::string("engine ECH check: a config has no usable public_name")), false},
      {"an entry header cut short", b64(Bytes{0, 2, 0xfe, 0x0d}),
       std::unexpected(std::string("engine ECH check: a config is cut short or malformed")), false},
      {"unknown version left alone", b64(ech_list({kDraft, kEmptyName})),
       std::unexpected(std::string("engine ECH check: no config of version 0xfe0d")), true},
      {"empty list", b64(ech_list({})), std::unexpected(std::string("engine ECH check: no config of version 0xfe0d")),
       false},
      {"not base64", "not base64!", std::unexpected(std::string("not base64: invalid byte 32, offset 3")), false},
      {"unpadded", "QUI", std::unexpected(std::string("not base64: invalid input length")), false},
      {"URL-safe alphabet", "__8=", std::unexpected(std::string("not base64: invalid byte 95, offset 0")), false},
  };
  for (const auto& c : cases) {
    // A new sink for each row, so a line logged by an earlier row cannot satisfy a later one.
    log::CaptureSink logs;
    EXPECT_EQ(parse_ech_param(c.input), c.want) << c.what;
    // Compared with the expected flag in both directions, so a row that should stay silent fails
    // when the line appears.
    EXPECT_EQ(logged(logs, log::Level::Info, kEchLogTarget, kSkippedInfo), c.skipped_info) << c.what;
  }
}

TEST(EchParamToOpts, Values) {
  const std::string good = b64(ech_list({kGood}));
  struct Case {
    std::optional<std::string> value;
    const char* want_yaml;  // the "ech-opts" mapping written, or "" for none
  };
  // The last two rows expect the same text: leaving out the unnamed entry must give the very list
  // that holds the good entry alone.
  const Case cases[] = {
      {std::nullopt, ""},
      {"1", "enable: true\n"},
      {"true", "enable: true\n"},
      {"0", ""},
      {"false", ""},
      {"   ", ""},
      {"", ""},
      {good,
       "enable: true\nconfig: AEH+DQA9AQAgACCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqwAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA==\n"},
      {b64(ech_list({kGood, kEmptyName})),
       "enable: true\nconfig: AEH+DQA9AQAgACCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqwAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA==\n"},
  };
  for (const auto& c : cases) {
    auto got = ech_param_to_opts(c.value);
    // Stops the test on a refusal, because the next line reads the result.
    ASSERT_TRUE(got.has_value()) << c.value.value_or("(none)");
    EXPECT_EQ(*got ? test::yaml_of(**got) : std::string(), c.want_yaml) << c.value.value_or("(none)");
  }

  // As the readers call it: the parameter taken out of the map.
  QueryPairs params{{"ech", "1"}, {"sni", "s"}};
  // take_param gives the value by copy-free move and empties the key, so the map no longer holds
  // "ech" when the result is checked below.
  auto taken = ech_param_to_opts(take_param(params, "ech"));
  ASSERT_TRUE(taken.has_value() && taken->has_value());
  EXPECT_EQ(test::yaml_of(**taken), "enable: true\n");
  EXPECT_EQ(params.count("ech"), 0u);

  {
    log::CaptureSink logs;
    // Nothing usable is not a refusal: the call succeeds without "ech-opts" and only a warning
    // tells of it.
    auto got = ech_param_to_opts(b64(ech_list({kEmptyName})));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(logged(logs, log::Level::Warn, kLinkLogTarget, kDroppingEch));
  }

  // The reason from the list reading is wrapped in brackets. For "%%" the first byte is already
  // outside the alphabet, 37 being the code of "%".
  const std::pair<std::string, std::string> refusals[] = {
      {"%%", "ech: the core cannot use this ECH config list (not base64: invalid byte 37, offset 0)"},
      {b64(cut_short_list()),
       "ech: the core cannot use this ECH config list (engine ECH check: the list length does not match its "
       "contents)"},
  };
  for (const auto& [value, text] : refusals) {
    auto got = ech_param_to_opts(value);
    ASSERT_FALSE(got.has_value()) << value;
    EXPECT_EQ(got.error(), records::WgError::ProtocolUrlParse(text));
  }
}

// ---------------------------------------------------------------- repair step

constexpr std::string_view kFingerprintDropped =
    "client-fingerprint \"chrome\" dropped: the TLS server name `{}` is an IP address, and a fingerprinted hello for "
    "an IP is refused by the server; using the stock TLS hello";

std::string fingerprint_warning(std::string_view server_name) {
  // Built by appending: replacing inside the text makes GCC 12 at -O3 report
  // an overlapping copy.
  const std::size_t at = kFingerprintDropped.find("{}");
  // The text before the placeholder, then the name, then the rest from two characters further on,
  // which skips the "{}".
  std::string out(kFingerprintDropped.substr(0, at));
  out.append(server_name).append(kFingerprintDropped.substr(at + 2));
  return out;
}

TEST(HealShareLink, Repairs) {
  // One list for each way the repair can go: unchanged, filtered down to the first, dropped with a
  // warning, and refused but left in place.
  const std::string good = b64(ech_list({kGood}));
  const std::string good_bad = b64(ech_list({kGood, kEmptyName}));
  const std::string only_bad = b64(ech_list({kEmptyName}));
  const std::string cut = b64(cut_short_list());
  // before and after are YAML texts of the proxy mapping alone, without the configuration around
  // it.
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::string warning;  // the heal warning, or ""
  };
  const Case cases[] = {
      {"IP server, no server name: fingerprint dropped",
       "{name: PROXY, type: vless, server: 192.0.2.7, port: 443, tls: true, client-fingerprint: chrome}",
       "{name: PROXY, type: vless, server: 192.0.2.7, port: 443, tls: true}", fingerprint_warning("192.0.2.7")},
      {"domain servername: fingerprint kept",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, servername: example.com, client-fingerprint: chrome}",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, servername: example.com, client-fingerprint: chrome}",
       ""},
      {"IP servername on a domain server: dropped",
       "{name: PROXY, type: vmess, server: example.com, tls: true, servername: '[2001:db8::1]', client-fingerprint: chrome}",
       "{name: PROXY, type: vmess, server: example.com, tls: true, servername: '[2001:db8::1]'}",
       fingerprint_warning("[2001:db8::1]")},
      {"server-name is read after servername",
       "{name: PROXY, type: vless, server: example.com, tls: true, server-name: 10.0.0.1, client-fingerprint: chrome}",
       "{name: PROXY, type: vless, server: example.com, tls: true, server-name: 10.0.0.1}",
       fingerprint_warning("10.0.0.1")},
      {"ws Host stands in for the server name",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, client-fingerprint: chrome, ws-opts: {headers: {Host: cdn.example}}}",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, client-fingerprint: chrome, ws-opts: {headers: {Host: cdn.example}}}",
       ""},
      {"blank ws Host removed, then the IP server counts",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, client-fingerprint: chrome, ws-opts: {path: /, headers: {Host: ' '}}}",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, ws-opts: {path: /}}",
       fingerprint_warning("192.0.2.7")},
      {"without TLS the fingerprint stays",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: false, client-fingerprint: chrome}",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: false, client-fingerprint: chrome}", ""},
      {"REALITY: fingerprint stays, short-id added",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, client-fingerprint: chrome, reality-opts: {public-key: k}}",
       "{name: PROXY, type: vless, server: 192.0.2.7, tls: true, client-fingerprint: chrome, reality-opts: {public-key: k, short-id: ''}}",
       ""},
      {"REALITY short-id kept", "{name: PROXY, type: vless, server: h, reality-opts: {short-id: ab, public-key: k}}",
       "{name: PROXY, type: vless, server: h, reality-opts: {short-id: ab, public-key: k}}", ""},
      {"trojan: IP sni", "{name: PROXY, type: trojan, server: example.com, sni: 192.0.2.1, client-fingerprint: chrome}",
       "{name: PROXY, type: trojan, server: example.com, sni: 192.0.2.1}", fingerprint_warning("192.0.2.1")},
      {"tuic: blank sni removed, IP server, no name",
       "{type: tuic, server: 192.0.2.1, sni: '  ', client-fingerprint: chrome}", "{type: tuic, server: 192.0.2.1}",
       fingerprint_warning("192.0.2.1")},
      {"hysteria2: bracketed IPv6 server gives the sni",
       "{name: PROXY, type: hysteria2, server: '[2001:db8::1]', port: 443}",
       "{name: PROXY, type: hysteria2, server: '[2001:db8::1]', port: 443, sni: '[2001:db8::1]'}", ""},
      {"hysteria2: blank sni replaced by the IP server", "{name: PROXY, type: hysteria2, server: 192.0.2.9, sni: ''}",
       "{name: PROXY, type: hysteria2, server: 192.0.2.9, sni: 192.0.2.9}", ""},
      {"hysteria2: domain server gets no sni", "{name: PROXY, type: hysteria2, server: example.com}",
       "{name: PROXY, type: hysteria2, server: example.com}", ""},
      {"other types are left alone",
       "{name: PROXY, type: ss, server: 192.0.2.1, servername: ' ', client-fingerprint: chrome}",
       "{name: PROXY, type: ss, server: 192.0.2.1, client-fingerprint: chrome}", ""},
      {"blank transport hosts removed",
       "{name: PROXY, type: vless, server: h, httpupgrade-opts: {host: '', path: /u}, xhttp-opts: {host: ' ', mode: auto}}",
       "{name: PROXY, type: vless, server: h, httpupgrade-opts: {path: /u}, xhttp-opts: {mode: auto}}", ""},
      {"blank ECH config removes ech-opts",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: ' '}}",
       "{name: PROXY, type: trojan, server: h}", ""},
      {"ECH list filtered",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + good_bad + "}}",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + good + "}}", ""},
      {"ECH list with spaces is trimmed",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: ' " + good + " '}}",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + good + "}}", ""},
      {"unusable ECH list dropped",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + only_bad + "}}",
       "{name: PROXY, type: trojan, server: h}", std::string(kHealEchDropped)},
      {"refused ECH list left for the engine",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + cut + "}}",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: true, config: " + cut + "}}", ""},
      {"disabled ECH left alone",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: false, config: " + only_bad + "}}",
       "{name: PROXY, type: trojan, server: h, ech-opts: {enable: false, config: " + only_bad + "}}", ""},
      {"not-text values are not blank", "{name: PROXY, type: trojan, server: h, sni: 5}",
       "{name: PROXY, type: trojan, server: h, sni: 5}", ""},
  };
  for (const auto& c : cases) {
    log::CaptureSink logs;
    YamlValue proxy = from_yaml(c.before);
    heal_share_link(proxy);
    // Both sides go through the same writer, so differences in how the tables quote or space their
    // YAML do not matter, while key order does.
    EXPECT_EQ(test::yaml_of(proxy), test::yaml_of(from_yaml(c.after))) << c.what;
    std::vector<log::Event> warnings;
    for (const auto& e : logs.events()) {
      // Only the repair's own target is collected, because filtering a list also logs an info line
      // under the ECH target.
      if (e.target == kHealLogTarget) warnings.push_back(e);
    }
    if (c.warning.empty()) {
      // A row without a warning text must stay silent, and the checks on the event are then passed
      // over.
      EXPECT_TRUE(warnings.empty()) << c.what;
      continue;
    }
    // Has to stop here on a wrong count, since the lines below index the first event.
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].message, c.warning) << c.what;
    ASSERT_EQ(warnings[0].fields.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].key, "outbound");
    // The tuic row has no name, and the log then shows "?" in its place.
    EXPECT_EQ(warnings[0].fields[0].value, from_yaml(c.before).find("name") ? "PROXY" : "?") << c.what;
  }
}

TEST(HealShareLink, KeepsSecretsOutOfTheLog) {
  log::CaptureSink logs;
  // Built to set off both repair warnings at once: the only ECH entry has no name, and the server
  // is an IP address without an "sni".
  YamlValue proxy = from_yaml(
      "{name: PROXY, type: trojan, server: 192.0.2.1, password: fixture-secret-7f3a, client-fingerprint: chrome, "
      "ech-opts: {enable: true, config: " +
      b64(ech_list({kEmptyName})) + "}}");
  heal_share_link(proxy);
  // The exact count keeps the loop below from passing on an empty log.
  ASSERT_EQ(logs.events().size(), 2u);
  for (const auto& e : logs.events()) {
    // Searches the fully formatted event, so the password would be found in a field as well as in
    // the message.
    EXPECT_EQ(log::format_event(e).find("fixture-secret-7f3a"), std::string::npos);
  }
  // A sequence in place of a mapping must come back unchanged.
  YamlValue not_a_mapping = from_yaml("[1, 2]");
  heal_share_link(not_a_mapping);  // nothing to repair, nothing fails
  EXPECT_EQ(test::yaml_of(not_a_mapping), "- 1\n- 2\n");
}

// ---------------------------------------------------------------- small helpers

TEST(MappingHelpers, Forms) {
  // The last two rows already carry a prefix length, which must win over the one derived from the
  // address form.
  const std::pair<const char*, const char*> cidrs[] = {{"10.0.0.2", "10.0.0.2/32"},
                                                       {"fd00::2", "fd00::2/128"},
                                                       {"10.0.0.2/24", "10.0.0.2/24"},
                                                       {"fd00::/8", "fd00::/8"}};
  for (const auto& [in, out] : cidrs) EXPECT_EQ(address_to_cidr(in), out);

  const std::pair<const char*, bool> literals[] = {
      {"192.0.2.1", true},        {"[192.0.2.1]", true}, {"2001:db8::1", true}, {"[2001:db8::1]", true},
      {"[::ffff:1.2.3.4]", true}, {"[::1", false},       {"::1]", false},       {"example.com", false},
      {"01.2.3.4", false},        {"[[::1]]", false},    {"", false},           {"1.2.3", false},
  };
  for (const auto& [text, want] : literals) EXPECT_EQ(is_ip_literal(text), want) << text;

  // One mapping for each kind of value: padded text, blank text, number, sequence and plain text.
  YamlValue m = from_yaml("{a: ' x ', b: '  ', c: 5, d: [1], e: text}");
  EXPECT_EQ(mapping_text(m, "e"), "text");
  EXPECT_EQ(mapping_text(m, "c"), std::nullopt);
  EXPECT_EQ(mapping_text(m, "z"), std::nullopt);
  // The caller gets the trimmed text, while the last check of this test shows that the mapping
  // keeps its spaces.
  EXPECT_EQ(drop_blank_key(m, "a"), "x");
  EXPECT_EQ(drop_blank_key(m, "b"), std::nullopt);
  // A number and a sequence are not texts, so they give none and are not removed either.
  EXPECT_EQ(drop_blank_key(m, "c"), std::nullopt);
  EXPECT_EQ(drop_blank_key(m, "d"), std::nullopt);
  // Only b is gone; the other keys keep their order and their values.
  EXPECT_EQ(test::yaml_of(m), "a: ' x '\nc: 5\nd:\n- 1\ne: text\n");
}

TEST(MappingBuilder, OrderAndForms) {
  YamlValue inner = MappingBuilder().text("path", "/").build();
  // Setting "port" a second time changes the value where it stands, so it is still second in the
  // output. The texts "true" and "443" must be quoted when written, or they would read back as a
  // flag and a number.
  const YamlValue built = MappingBuilder()
                              .text("name", "PROXY")
                              .number("port", 443)
                              .boolean("udp", true)
                              .text("sni", "true")
                              .list("alpn", {"h2", "http/1.1"})
                              .text_if("absent", std::nullopt)
                              .value_if("ws-opts", inner)
                              .number("port", 8443)  // replaced in its place
                              .text("uuid", "443")
                              .build();
  EXPECT_EQ(
      test::yaml_of(built),
      "name: PROXY\nport: 8443\nudp: true\nsni: \"true\"\nalpn:\n- h2\n- http/1.1\nws-opts:\n  path: /\nuuid: \"443\"\n");
  // Edited on a copy, because built is const.
  YamlValue edited = built;
  EXPECT_TRUE(remove_key(edited, "udp"));
  // The second removal finds nothing, and the result says so.
  EXPECT_FALSE(remove_key(edited, "udp"));
  set_key(edited, "tls", yaml_bool(false));
  ASSERT_NE(find_key(edited, "tls"), nullptr);
  // A new key is put at the end, so set_key does not disturb the order of the others.
  EXPECT_EQ(edited.entries().back().key.scalar_text(), "tls");
}

// ---------------------------------------------------------------- single-proxy configuration

TEST(SingleProxyConfig, GoldenTextThatTheEngineLoads) {
  // Carries a blank "sni" on purpose, to show that single_proxy_config repairs the mapping before
  // it writes it.
  const YamlValue trojan = MappingBuilder()
                               .text("name", "PROXY")
                               .text("type", "trojan")
                               .text("server", "example.com")
                               .number("port", 443)
                               .text("password", "pw")
                               .boolean("udp", true)
                               .text("sni", " ")  // blank: the repair removes it
                               .text("network", "tcp")
                               .build();
  auto text = single_proxy_config(trojan);
  ASSERT_TRUE(text.has_value());
  // golden_config is given the proxy lines only, and "sni" is not among them.
  EXPECT_EQ(*text, test::golden_config("- name: PROXY\n"
                                       "  type: trojan\n"
                                       "  server: example.com\n"
                                       "  port: 443\n"
                                       "  password: pw\n"
                                       "  udp: true\n"
                                       "  network: tcp\n"));
  // A matching text alone does not prove that the engine takes it, so the result is also loaded as
  // a configuration.
  auto loaded = engine::config::load_config(engine::config::ConfigText{*text});
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());

  // A second proxy type with an IP server and no TLS keys; here only loading is checked, not the
  // wording.
  const YamlValue socks = MappingBuilder()
                              .text("name", "PROXY")
                              .text("type", "socks5")
                              .text("server", "192.0.2.10")
                              .number("port", 1080)
                              .text("username", "u")
                              .text("password", "p")
                              .boolean("udp", true)
                              .build();
  auto socks_text = single_proxy_config(socks);
  ASSERT_TRUE(socks_text.has_value());
  auto socks_loaded = engine::config::load_config(engine::config::ConfigText{*socks_text});
  EXPECT_TRUE(socks_loaded.has_value()) << (socks_loaded ? "" : socks_loaded.error().display());

  // Read back: the healed proxy.
  auto back = proxy_mapping_of_config(*text);
  ASSERT_TRUE(back.has_value());
  // The original still has its blank "sni", since the call above worked on its own copy, and must
  // be healed before it can equal what was read back.
  YamlValue healed = trojan;
  heal_share_link(healed);
  EXPECT_EQ(test::yaml_of(*back), test::yaml_of(healed));
}

TEST(ProxyMappingOfConfig, Refusals) {
  // Each row fails a different condition: no "proxies" key, an empty list, a first element that is
  // no mapping, a mapping in place of the list, a root that is a list, and an empty text. All
  // share one refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"rules: []\n", "proxy_mapping: no proxies[0]"},    {"proxies: []\n", "proxy_mapping: no proxies[0]"},
      {"proxies: [x]\n", "proxy_mapping: no proxies[0]"}, {"proxies: {a: 1}\n", "proxy_mapping: no proxies[0]"},
      {"- 1\n", "proxy_mapping: no proxies[0]"},          {"", "proxy_mapping: no proxies[0]"},
  };
  for (const auto& [text, want] : cases) {
    auto got = proxy_mapping_of_config(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), records::WgError::ProtocolUrlParse(want)) << text;
  }
  // A text that is not YAML is refused with the parser's reason. Its wording is not fixed here;
  // only the prefix is checked, and that it is not the refusal for a missing proxy.
  auto broken = proxy_mapping_of_config("proxies: [\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), records::WgErrorKind::ProtocolUrlParse);
  EXPECT_TRUE(broken.error().text().starts_with("proxy_mapping: ")) << broken.error().text();
  EXPECT_NE(broken.error().text(), "proxy_mapping: no proxies[0]");
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
