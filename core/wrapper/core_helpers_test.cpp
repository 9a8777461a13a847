/*
 * Checks the log line text, the rule evaluation, the regex helpers and the canary verdicts, mostly
 * through tables of input and expected result. Country answers come from lambdas with fixed
 * replies, so no database is needed. A failing table case prints its rule or name.
 */
#include "core/wrapper/core_helpers.hpp"

#include <gtest/gtest.h>

namespace vexo::core::wrapper {
namespace {

// Level and target are fixed, so the expected lines differ just in message and fields.
log::Event event_of(std::string message, std::vector<log::Field> fields) {
  log::Event e;
  e.level = log::Level::Warn;
  e.target = "vexo_wg_core::routes";
  e.message = std::move(message);
  e.fields = std::move(fields);
  return e;
}

TEST(EngineLogLine, Forms) {
  // An empty function skips redaction, so these lines are compared exactly as built.
  const TextRedaction none;
  EXPECT_EQ(engine_log_line(event_of("started", {{"port", 80}}), none), "[WARN vexo_wg_core::routes] started port=80");
  EXPECT_EQ(engine_log_line(event_of("", {{"a", "1"}, {"b", "2"}}), none), "[WARN vexo_wg_core::routes] a=1 b=2");
  EXPECT_EQ(engine_log_line(event_of("started", {}), none), "[WARN vexo_wg_core::routes] started");
  EXPECT_EQ(engine_log_line(event_of("", {}), none), "[WARN vexo_wg_core::routes]");
  // The "message" field takes the place of the empty event message and is not repeated as
  // message=hi.
  EXPECT_EQ(engine_log_line(event_of("", {{"message", "hi"}, {"k", "v"}}), none), "[WARN vexo_wg_core::routes] hi k=v");
  const TextRedaction hide = [](std::string_view line) {
    std::string out(line);
    // The length 7 covers exactly the searched word, so the rest of the line must come through
    // untouched.
    if (auto at = out.find("hunter2"); at != std::string::npos) out.replace(at, 7, "***");
    return out;
  };
  EXPECT_EQ(engine_log_line(event_of("secret: hunter2", {}), hide), "[WARN vexo_wg_core::routes] secret: ***");
}

// The text must be a valid address, since the parse result is dereferenced directly.
records::IpBytes ip(std::string_view text) { return *records::parse_ip_address(text); }

TEST(EvaluateRuleLine, Table) {
  using records::RouteReason;
  const RuleVerdict match = RuleVerdict::of(true), no = RuleVerdict::of(false);
  const auto step = RuleVerdict::step;
  // Has no port, so a DST-PORT rule on it must give the PortNotGiven step.
  const RuleQuery domain{std::string("www.example.com"), std::nullopt};
  // Shares its ending with example.com but has no dot before it, which separates a true suffix
  // from a mere common ending.
  const RuleQuery bare{std::string("badexample.com"), 443};
  // Counts the calls made through the v4 query below, whose lambda holds it by reference.
  int lookups = 0;
  const RuleQuery v4{ip("10.1.2.3"), 8080, [&](const records::IpBytes&) {
                       ++lookups;
                       return CountryAnswer{CountryState::Found, "ru"};
                     }};
  // No lookup function is passed, so GEOIP on this query falls back to the default answer and
  // expects NotDownloaded.
  const RuleQuery v6{ip("2001:db8::1"), std::nullopt};
  const RuleQuery unreadable{ip("192.0.2.1"), std::nullopt, [](const records::IpBytes&) {
                               return CountryAnswer{CountryState::Unreadable, {}};
                             }};
  // Absent says the database was readable but has no country for the address, so GEOIP expects a
  // plain no match where the Unreadable query expects a step.
  const RuleQuery stateless{ip("192.0.2.1"), std::nullopt, [](const records::IpBytes&) {
                              return CountryAnswer{CountryState::Absent, {}};
                            }};
  struct Case {
    std::string_view rule;
    // Cases share the queries by pointer instead of copying them, so a country answer kept by one
    // case is there for the next.
    const RuleQuery* query;
    RuleVerdict want;
  };
  const Case cases[] = {
      {"DOMAIN,www.example.com,PROXY", &domain, match},
      {"DOMAIN,example.com,PROXY", &domain, no},
      {"DOMAIN,10.1.2.3,PROXY", &v4, no},
      {"domain-suffix,example.com,PROXY", &domain, match},
      {"domain-suffix,example.com,PROXY", &bare, no},
      {"DOMAIN-SUFFIX,www.example.com,PROXY", &domain, match},
      {"DOMAIN-KEYWORD,exam,DIRECT", &domain, match},
      {"DOMAIN-REGEX,^www\\.,DIRECT", &domain, match},
      {"DOMAIN-REGEX,(,DIRECT", &domain, no},
      {"DOMAIN-REGEX,.*,DIRECT", &v4, no},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", &v4, match},
      {"IP-CIDR,10.1.2.128/25,DIRECT", &v4, no},
      {"IP-CIDR,10.0.0.0/8,DIRECT", &domain, step(RouteReason::IpRuleForDomain)},
      {"IP-CIDR6,2001:db8::/32,DIRECT", &v6, match},
      {"IP-CIDR6,2001:db8::/32,DIRECT", &v4, no},
      {"GEOIP,RU,DIRECT", &v4, match},
      {"GEOIP,de,DIRECT", &v4, no},
      {"GEOIP,RU,DIRECT", &v6, step(RouteReason::NotDownloaded)},
      {"GEOIP,RU,DIRECT", &unreadable, step(RouteReason::UnreadableData)},
      {"GEOIP,RU,DIRECT", &stateless, no},
      {"GEOIP,RU,DIRECT", &domain, step(RouteReason::IpRuleForDomain)},
      {"DST-PORT,443,PROXY", &bare, match},
      {"DST-PORT, 400 - 500 ,PROXY", &bare, match},
      {"DST-PORT,8000-8079,PROXY", &v4, no},
      {"DST-PORT,500-400,PROXY", &bare, no},
      {"DST-PORT,400-x,PROXY", &bare, no},
      {"DST-PORT,443,PROXY", &domain, step(RouteReason::PortNotGiven)},
      {"PROCESS-NAME,game.exe,DIRECT", &domain, step(RouteReason::ProcessRule)},
      {"process-path,/usr/bin/x,DIRECT", &v4, step(RouteReason::ProcessRule)},
      {"SRC-IP-CIDR,127.0.0.2/32,PROXY", &v4, step(RouteReason::ConnectionRule)},
      {"SRC-PORT,53,PROXY", &domain, step(RouteReason::ConnectionRule)},
      {"NETWORK,udp,DIRECT", &v4, step(RouteReason::ConnectionRule)},
      {"MATCH,PROXY", &domain, no},
  };
  // Three GEOIP outcomes need no v4 lookup, but the RU and "de" rules both run on v4; the second
  // must reuse the kept answer for the count to stay at 1.
  for (const Case& c : cases) EXPECT_EQ(evaluate_rule_line(c.rule, *c.query), c.want) << c.rule;
  EXPECT_EQ(lookups, 1);  // the country is looked up once per query
}

TEST(RuleMatchesRegex, APatternThatDoesNotCompileMatchesNothing) {
  EXPECT_TRUE(rule_matches_regex("^a.*z$", "abcz"));
  EXPECT_FALSE(rule_matches_regex("^a.*z$", "abc"));
  // An unclosed group does not compile. The bool form turns that into false, while regex_finds
  // keeps it apart from "no match" as an empty optional.
  EXPECT_FALSE(rule_matches_regex("(", "("));
  EXPECT_EQ(regex_finds("(", "("), std::nullopt);
  // Back-references do not exist in RE2: refused, not run.
  EXPECT_EQ(regex_finds("(a)\\1", "aa"), std::nullopt);
  // A nested repetition stays linear in RE2.
  EXPECT_EQ(regex_finds("^(a+)+$", std::string(20000, 'a') + "b"), false);
}

TEST(DnsStub, ReasonNames) {
  EXPECT_EQ(dns_stub_reason_name(StubReason::NoDohAnswer), "no DoH answer");
  EXPECT_EQ(dns_stub_reason_name(StubReason::NoGeoData), "no geo data");
  EXPECT_EQ(dns_stub_reason_name(StubReason::AnswersNotPlaced), "answers not placed");
  EXPECT_EQ(dns_stub_reason_name(StubReason::BudgetSpent), "budget spent");
}

TEST(DnsStub, CanaryVerdicts) {
  const auto a = [](const char* text) { return boost::asio::ip::make_address(text); };
  CanaryChecker checker;
  checker.region = "RU";
  // 203.0.113.x is the home region, 198.51.100.x is abroad and other addresses have no country.
  // The home code comes back as "ru" against the region "RU", so the local cases also cover the
  // comparison without regard to case.
  checker.country_of = [](const DnsAddress& address) -> std::optional<std::string> {
    const std::string text = address.to_string();
    if (text.starts_with("203.0.113.")) return "ru";
    if (text.starts_with("198.51.100.")) return "US";
    return std::nullopt;
  };
  // Captured by reference, so the last check can switch the database off without a new checker.
  bool loaded = true;
  checker.country_database_loaded = [&] { return loaded; };
  checker.required_answers = 1;
  using V = std::vector<DnsAddress>;
  struct Case {
    const char* name;
    Canary canary;
    CanaryVerdict want;
  };
  const Case cases[] = {
      {"foreign answers", {V{a("198.51.100.1")}, std::nullopt, 1}, CanaryVerdict::Clean},
      {"not enough answers", {V{a("198.51.100.1")}, std::nullopt, 0}, CanaryVerdict::Undecided},
      {"unplaced answer", {V{a("192.0.2.1")}, std::nullopt, 1}, CanaryVerdict::AnswersNotPlaced},
      {"local, secure abroad", {V{a("203.0.113.1")}, V{a("198.51.100.2")}, 1}, CanaryVerdict::Stubbing},
      {"private range, secure abroad", {V{a("10.0.0.1")}, V{a("198.51.100.2")}, 1}, CanaryVerdict::Stubbing},
      {"mapped loopback", {V{a("::ffff:127.0.0.1")}, V{a("198.51.100.2")}, 1}, CanaryVerdict::Stubbing},
      {"local, secure local", {V{a("203.0.113.1")}, V{a("203.0.113.9")}, 1}, CanaryVerdict::Clean},
      {"local, no secure yet", {V{a("203.0.113.1")}, std::nullopt, 1}, CanaryVerdict::Undecided},
      {"local, secure empty", {V{a("203.0.113.1")}, V{}, 1}, CanaryVerdict::NoDohAnswer},
      {"local, secure unplaced", {V{a("203.0.113.1")}, V{a("192.0.2.8")}, 1}, CanaryVerdict::AnswersNotPlaced},
  };
  for (const Case& c : cases) EXPECT_EQ(canary_verdict(checker, c.canary), c.want) << c.name;
  // The same unplaced answer gave AnswersNotPlaced in the table; with the database reported as not
  // loaded the verdict becomes NoGeoData.
  loaded = false;
  EXPECT_EQ(canary_verdict(checker, {V{a("192.0.2.1")}, std::nullopt, 1}), CanaryVerdict::NoGeoData);
}

}  // namespace
}  // namespace vexo::core::wrapper
