#include "core/preset/rule_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/config/rules.hpp"

namespace vexo::core::preset {
namespace {

using K = RuleEntryKind;

struct ClassifyCase {
  std::string entry;
  RuleEntry expected;
};

RuleEntry refused(std::string reason) { return {K::Invalid, std::move(reason)}; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 characters, one over the longest name.
const std::string kName254 = repeat(std::string(63, 'a') + ".", 3) + std::string(62, 'b');
const std::string kName253 = repeat(std::string(63, 'a') + ".", 3) + std::string(61, 'b');

void expect_table(const std::vector<ClassifyCase>& cases) {
  for (const auto& c : cases) {
    const RuleEntry got = classify_rule_entry(c.entry);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind)) << c.entry << " -> " << got.value;
    EXPECT_EQ(got.value, c.expected.value) << c.entry;
  }
}

TEST(ClassifyRuleEntry, Domains) {
  expect_table({
      {"  Example.COM  ", {K::DomainSuffix, "example.com"}},
      {"*.Example.COM", {K::DomainSuffix, "example.com"}},
      {"+.example.com", {K::DomainSuffix, "example.com"}},
      {"domain:Example.com", {K::DomainSuffix, "example.com"}},
      {"domain:*.example.com", {K::DomainSuffix, "example.com"}},
      {"full:WWW.Example.Com.", {K::FullDomain, "www.example.com"}},
      {"full:" + kName253, {K::FullDomain, kName253}},
      {"full:" + kName254, refused("not a valid domain")},
      {"full:", refused("not a valid domain")},
      {"domain:", refused("not a valid domain")},
      {"example..com", refused("not a valid domain")},
      {"ex%61mple.com", refused("not a valid domain")},
      // The part before "/" is no address, so the whole text is tried as a name.
      {"example.com/path", refused("not a valid domain")},
      {"localhost", refused("entry has no dot \xe2\x80\x94 not a domain or IP")},
  });
}

TEST(ClassifyRuleEntry, CommasAndWhiteSpace) {
  expect_table({
      {"", refused("empty entry")},
      {" \t\xc2\xa0 ", refused("empty entry")},
      {"a.example, b.example", refused("entry contains a comma")},
      // A counted repetition is refused for its comma before it is compiled.
      {"regexp:^a{1,3}$", refused("entry contains a comma")},
      {"a b.example", refused("entry contains whitespace")},
      {"a\xc2\xa0"
       "b.example",
       refused("entry contains whitespace")},  // no-break space
      {"a\xe2\x80\x83"
       "b.example",
       refused("entry contains whitespace")},  // em space
      // A stray byte that is not UTF-8 does not hide the blank after it.
      {"\xe0 x.example", refused("entry contains whitespace")},
      {"keyword:a\tb", refused("entry contains whitespace")},
  });
}

TEST(ClassifyRuleEntry, Ports) {
  expect_table({
      {"port:443", {K::Port, "443"}},
      {"PORT:0443", {K::Port, "443"}},
      {"Port: 80-90 ", {K::Port, "80-90"}},
      {"port:007-0080", {K::Port, "7-80"}},
      {"port:65535", {K::Port, "65535"}},
      {"port:1-65535", {K::Port, "1-65535"}},
      {"port:", refused("port: empty port")},
      {"port:   ", refused("port: empty port")},
      {"port:90-80", refused("port: range out of bounds")},
      {"port:0-5", refused("port: range out of bounds")},
      {"port:1-70000", refused("port: range out of bounds")},
      {"port:80 - 90", refused("port: range bounds are not numbers")},
      {"port:a-b", refused("port: range bounds are not numbers")},
      {"port:-80", refused("port: malformed range")},
      {"port:80-", refused("port: malformed range")},
      {"port:1-2-3", refused("port: malformed range")},
      {"port:65536", refused("port: out of range")},
      {"port:0", refused("port: out of range")},
      {"port:" + std::string(40, '9'), refused("port: out of range")},
      {"port:http", refused("port: not a number")},
      {"port:+80", refused("port: not a number")},
  });
}

TEST(ClassifyRuleEntry, Networks) {
  expect_table({
      {"10.0.0.1", {K::IpCidr, "10.0.0.1/32"}},
      {"10.0.0.0/08", {K::IpCidr, "10.0.0.0/8"}},
      {"0.0.0.0/0", {K::IpCidr, "0.0.0.0/0"}},
      {"10.0.0.0/33", refused("invalid IPv4 prefix")},
      {"10.0.0.0/", refused("invalid IPv4 prefix")},
      {"10.0.0.0/8/9", refused("invalid IPv4 prefix")},
      {"fd00::/8", {K::IpCidr6, "fd00::/8"}},
      {"::1", {K::IpCidr6, "::1/128"}},
      {"2001:db8::/128", {K::IpCidr6, "2001:db8::/128"}},
      {"fd00::/129", refused("invalid IPv6 prefix")},
      {"fd00::/x", refused("invalid IPv6 prefix")},
  });
}

TEST(ClassifyRuleEntry, ProcessNames) {
  expect_table({
      {"Chrome.EXE", {K::ProcessName, "Chrome.EXE"}},
      {"C:\\Programs\\app.exe", refused("process name must not contain ':'")},
      {"dir\\app.exe", refused("process name must be a file name, not a path")},
      {"dir/app.exe", refused("process name must be a file name, not a path")},
      {"process:My App.exe", {K::ProcessName, "My App.exe"}},
      {"process:  svc  ", {K::ProcessName, "svc"}},
      {"process:", refused("process: empty name")},
      {"process:   ", refused("process: empty name")},
      {"process:bin/app", refused("process name must be a file name, not a path")},
      {"process:a\\b.exe", refused("process name must be a file name, not a path")},
  });
}

TEST(ClassifyRuleEntry, Categories) {
  expect_table({
      {"geosite:ads", {K::GeoSite, "ads"}},
      {"geosite: category-ru ", {K::GeoSite, "category-ru"}},
      {"geosite:", refused("geosite: empty category")},
      {"geosite:   ", refused("geosite: empty category")},
      {"geosite:a b", refused("category contains whitespace")},
      // Prefixes other than "port:" are matched in their letter case only.
      {"GEOSITE:ads", refused("entry has no dot \xe2\x80\x94 not a domain or IP")},
      {"geoip:cn", {K::GeoIp, "cn"}},
      {"geoip:", refused("geoip: empty category")},
      {"geoip:c\xe3\x80\x80n", refused("category contains whitespace")},  // ideographic space
  });
}

TEST(ClassifyRuleEntry, KeywordsAndPatterns) {
  expect_table({
      {"keyword:GooGle", {K::Keyword, "google"}},
      {"keyword:", refused("keyword: empty keyword")},
      {"keyword:g\xd0\xbeogle", refused("keyword must be ASCII")},  // a Cyrillic o
      {std::string("keyword:a\x01") + "b", refused("keyword holds a control or whitespace character")},
      {"keyword:a\x7f"
       "b",
       refused("keyword holds a control or whitespace character")},
      {std::string("keyword:a\0b", 11), refused("keyword holds a control or whitespace character")},
      {"regexp:^ad[sx]\\.Example$", {K::Regex, "^ad[sx]\\.Example$"}},
      {"regexp:", refused("regexp: empty pattern")},
      {"regexp:caf\xc3\xa9", refused("regexp must be ASCII")},
      {"regexp:(ads", refused("regexp does not compile within the size limit")},
      {"regexp:(?<=a)b", refused("regexp does not compile within the size limit")},
      // A "regexp:" pattern may hold "://"; it is still a pattern.
      {"regexp:^https?://", {K::Regex, "^https?://"}},
  });
}

TEST(ClassifyRuleEntry, ListUrls) {
  expect_table({
      {"https://example.com/list.txt", {K::ListUrl, "https://example.com/list.txt"}},
      {"HTTPS://Example.com/rules.yaml", {K::ListUrl, "HTTPS://Example.com/rules.yaml"}},
      {"http://example.com/list.txt", refused("list URL must be https")},
      {"ftp://example.com/list.txt", refused("list URL must be https")},
      {"https://user:secret@example.com/list.txt", refused("list URL must not carry credentials")},
      {"https://user@example.com/list.txt", refused("list URL must not carry credentials")},
      {"https://", refused("list URL does not parse")},
      {"https://exa[mple.com/list", refused("list URL does not parse")},
      {"https://example.com:99999/list", refused("list URL does not parse")},
      {"://example.com/list", refused("list URL does not parse")},
      // No valid IPv4 address, so no URL of a special scheme, https or not.
      {"https://1.2.3.256/list", refused("list URL does not parse")},
      {"http://1.2.3.256/list", refused("list URL does not parse")},
  });
}

TEST(PresetRuleLines, EveryKind) {
  struct LineCase {
    std::string entry;
    RuleAction action;
    std::string line;
  };
  const LineCase cases[] = {
      {"geoip:cn", RuleAction::Block, "GEOIP,CN,REJECT,no-resolve"},
      {"port:80-90", RuleAction::Direct, "DST-PORT,80-90,DIRECT"},
      {"port:0443", RuleAction::Proxy, "DST-PORT,443,PROXY"},
      // The first 8 bytes of SHA-256("https://example.com/list.txt").
      {"https://example.com/list.txt", RuleAction::Proxy, "RULE-SET,rs-2903a3aa42833ffa,PROXY"},
      {"geosite:ads", RuleAction::Block, "GEOSITE,ads,REJECT"},
      {"10.0.0.0/8", RuleAction::Direct, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"10.1.2.3", RuleAction::Proxy, "IP-CIDR,10.1.2.3/32,PROXY,no-resolve"},
      {"fd00::/8", RuleAction::Proxy, "IP-CIDR6,fd00::/8,PROXY,no-resolve"},
      {"*.Example.com", RuleAction::Proxy, "DOMAIN-SUFFIX,example.com,PROXY"},
      {"full:a.example", RuleAction::Direct, "DOMAIN,a.example,DIRECT"},
      {"keyword:ADS", RuleAction::Block, "DOMAIN-KEYWORD,ads,REJECT"},
      {"regexp:^ads?\\.", RuleAction::Block, "DOMAIN-REGEX,^ads?\\.,REJECT"},
      {"App.exe", RuleAction::Direct, "PROCESS-NAME,App.exe,DIRECT"},
  };
  for (const auto& c : cases) {
    const RuleEntry entry = classify_rule_entry(c.entry);
    ASSERT_TRUE(entry.valid()) << c.entry << ": " << entry.value;
    EXPECT_EQ(preset_rule_lines(entry, c.action), c.line) << c.entry;
    // The engine's rule reader takes every line written.
    auto rule = engine::config::read_rule_line(c.line);
    EXPECT_TRUE(rule.has_value()) << c.line << ": " << (rule ? "" : rule.error().display());
  }
  EXPECT_EQ(rule_target(RuleAction::Block), "REJECT");
  EXPECT_EQ(rule_target(RuleAction::Direct), "DIRECT");
  EXPECT_EQ(rule_target(RuleAction::Proxy), "PROXY");
  EXPECT_EQ(preset_rule_lines(classify_rule_entry("localhost"), RuleAction::Proxy), "");
}

TEST(EntryForDisplay, ListUrlsLoseEverythingButSchemeAndHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@Lists.Example.com:8443/private/list.txt?token=abc",
       "https://lists.example.com/\xe2\x80\xa6"},
      {"https://192.0.2.1/list", "https://192.0.2.1/\xe2\x80\xa6"},
      {"https://[2001:DB8::1]/list", "https://[2001:db8::1]/\xe2\x80\xa6"},
      {"ftp://files.example/list", "ftp://files.example/\xe2\x80\xa6"},
      {"regexp:^https?://x", "regexp:^https?://x"},
      {"keyword:a://b", "keyword:a://b"},
      {"PORT:a://b", "PORT:a://b"},
      {"geosite:a://b", "geosite:a://b"},
      {"not a url://at all", "<url>"},
      {"https://", "<url>"},
      {"https://1.2.3.256/list?token=abc", "<url>"},
      {"mailto:x://y", "<url>"},  // parses, but has no host
      {"example.com", "example.com"},
      {"  port:80 ", "  port:80 "},
  };
  for (const auto& [entry, shown] : cases) EXPECT_EQ(entry_for_display(entry), shown) << entry;
}

TEST(RuleEntryCheck, IsTheClassifier) {
  const auto check = rule_entry_check();
  EXPECT_EQ(check("geoip:kz"), (RuleEntry{K::GeoIp, "kz"}));
  EXPECT_EQ(check("a,b"), refused("entry contains a comma"));
}

// ---- the pattern check and its table

std::string digits_pattern(std::size_t copies) { return repeat("0{1000}", copies); }

TEST(RegexCheck, SizeLimitIsTheCompiledProgram) {
  // About 125,000 instructions of 8 bytes: under 1 MiB.
  const std::string under = digits_pattern(125);
  EXPECT_EQ(classify_rule_entry("regexp:" + under), (RuleEntry{K::Regex, under}));
  // About 140,000 and 200,000 instructions: over it (one short enough for
  // the table, one not).
  EXPECT_EQ(classify_rule_entry("regexp:" + digits_pattern(140)),
            refused("regexp does not compile within the size limit"));
  EXPECT_EQ(classify_rule_entry("regexp:" + digits_pattern(200)),
            refused("regexp does not compile within the size limit"));
  // Patterns nested past the parser's repetition limit never compile.
  EXPECT_EQ(classify_rule_entry("regexp:(a{1000}){1000}"), refused("regexp does not compile within the size limit"));
}

TEST(RegexCheck, AcceptedPatternsLoadInTheEngine) {
  // The engine matches host names ignoring letter case, which makes this
  // program several times larger than its case-sensitive form: too large
  // for the engine to load, so the check refuses it too.
  const std::string folded = repeat("[a-z]{1000}", 130);
  EXPECT_FALSE(engine::config::read_rule_line("DOMAIN-REGEX," + folded + ",DIRECT").has_value());
  EXPECT_EQ(classify_rule_entry("regexp:" + folded), refused("regexp does not compile within the size limit"));

  for (const std::string& pattern : {digits_pattern(125), repeat("[a-z]{1000}", 15)}) {
    const RuleEntry entry = classify_rule_entry("regexp:" + pattern);
    ASSERT_TRUE(entry.valid()) << entry.value;
    auto rule = engine::config::read_rule_line(preset_rule_lines(entry, RuleAction::Direct));
    EXPECT_TRUE(rule.has_value()) << (rule ? "" : rule.error().display());
  }
}

TEST(RegexCheck, LongPatternsAreCheckedEveryTime) {
  // Over 1024 bytes: never kept in the table, still classified.
  const std::string good = "^(" + repeat("ab|", 400) + "c)$";
  const std::string bad = "(" + std::string(1100, 'x');
  ASSERT_GT(good.size(), kRegexCachedPatternMax);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(classify_rule_entry("regexp:" + good), (RuleEntry{K::Regex, good}));
    EXPECT_EQ(classify_rule_entry("regexp:" + bad), refused("regexp does not compile within the size limit"));
  }
}

std::string good_pattern(std::size_t i) { return "^p" + std::to_string(i) + "\\.example$"; }
std::string bad_pattern(std::size_t i) { return "(p" + std::to_string(i); }

TEST(RegexCheck, ManyDistinctPatternsAcrossTheTableEmptying) {
  const std::size_t count = kRegexCheckTableSize + 1000;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < count; ++i) {
      const RuleEntry good = classify_rule_entry("regexp:" + good_pattern(i));
      ASSERT_EQ(good, (RuleEntry{K::Regex, good_pattern(i)})) << i;
      if (i % 4 == 0) {
        ASSERT_EQ(classify_rule_entry("regexp:" + bad_pattern(i)),
                  refused("regexp does not compile within the size limit"))
            << i;
      }
    }
  }
}

TEST(RegexCheck, ConcurrentClassification) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (std::size_t i = 0; i < 1500; ++i) {
        // Shared patterns, and patterns of this thread that fill the table.
        const std::size_t n = i % 3 == 0 ? i % 50 : 100000 + static_cast<std::size_t>(t) * 10000 + i;
        if (classify_rule_entry("regexp:" + good_pattern(n)) != RuleEntry{K::Regex, good_pattern(n)}) {
          ++failures[t];
        }
        if (classify_rule_entry("regexp:" + bad_pattern(n)).kind != K::Invalid) ++failures[t];
        if (classify_rule_entry("port:" + std::to_string(i + 1)) != RuleEntry{K::Port, std::to_string(i + 1)}) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vexo::core::preset
