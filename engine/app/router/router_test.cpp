/*
 * Checks the router from the outside: text rules become a Router, sessions are matched against it,
 * and the target, the fields written into the session, the resolver queries and the captured log
 * lines are compared. Most cases build with make_router and match with route, which runs the
 * match_route coroutine to its end. Several repeat their sessions with index_runs on and off,
 * since the index must not change an answer, and one does so on random rule lists. The provider
 * and process cases fill RouterParams themselves, as make_router takes neither. A match may write
 * to its session, so a fresh one is used unless the kept state is the point.
 */
#include "engine/app/router/router.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <random>
#include <thread>

#include "base/log/log.hpp"
#include "engine/app/router/process_lookup.hpp"
#include "engine/app/router/test_support.hpp"

namespace vexo::engine::router {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Providers, country_db, geosite and process_lookup stay empty here, so rules depending on them
// see no service. A failed create is thrown with its text, which ends the calling test at once
// instead of handing back a null router.
std::shared_ptr<const Router> make_router(std::vector<std::string> lines, std::shared_ptr<NameResolver> resolver = {},
                                          std::shared_ptr<NameResolver> rule_resolver = {},
                                          std::shared_ptr<const MmdbLookup> asn = {}, bool index_runs = true) {
  RouterParams params;
  for (const auto& l : lines) params.rules.push_back(line(l));
  params.resolver = std::move(resolver);
  params.rule_resolver = std::move(rule_resolver);
  params.asn_database = std::move(asn);
  params.index_runs = index_runs;
  auto router = Router::create(std::move(params));
  if (!router) throw std::runtime_error(router.error().display());
  return *router;
}

// The answer's target and rule are borrowed from the router, so the router has to outlive the
// answer. The session is passed by reference so that a test can read resolved_ip, asn and
// process_path afterwards.
RouteAnswer route(const Router& router, Session& session) { return run(router.match_route(session)); }

// With no rules the scan loop never runs and reports Exhausted at position 0, which answer_of
// turns into the "MATCH" target with a null rule.
TEST(Router, EmptyListAnswersMatch) {
  auto router = make_router({});
  Session s = to_name("a.test");
  auto answer = route(*router, s);
  EXPECT_EQ(answer.target, "MATCH");
  EXPECT_EQ(answer.rule, nullptr);
}

// Runs of IP rules answered through the index see an IPv4-mapped address
// as the IPv4 address, as the rules scanned one by one do.
TEST(Router, MappedAddressesMeetIndexedIpRuns) {
  for (bool index_runs : {true, false}) {
    // The destination and the source networks come in groups of four, the value of kMinIndexedRun.
    // Taking a line from either group would leave it too short for the index, and both passes
    // would then scan it.
    auto router = make_router({"IP-CIDR,10.0.0.0/8,P1", "IP-CIDR,127.0.0.2/32,REJECT", "IP-CIDR,172.16.0.0/12,P3",
                               "IP-CIDR6,2001:db8::/32,P4", "SRC-IP-CIDR,10.9.0.0/16,P5", "SRC-IP-CIDR,10.8.0.0/16,P5",
                               "SRC-IP-CIDR,10.7.0.0/16,P5", "SRC-IP-CIDR,192.168.0.0/16,SRC", "MATCH,P9"},
                              {}, {}, {}, index_runs);
    Session mapped = to_ip("::ffff:127.0.0.2");
    EXPECT_EQ(route(*router, mapped).target, "REJECT") << index_runs;
    // A literal address given as a name. No resolver is passed, so nothing can be looked up and
    // the address has to come from the text itself.
    Session named = to_name("::ffff:127.0.0.2");
    EXPECT_EQ(route(*router, named).target, "REJECT") << index_runs;
    Session from_mapped = to_ip("198.51.100.1");
    from_mapped.source.ip = ip("::ffff:192.168.3.4");
    EXPECT_EQ(route(*router, from_mapped).target, "SRC") << index_runs;
  }
}

TEST(Router, FirstMatchWins) {
  // a.shop.test fits both of the first two rules and takes the earlier. The rule for b.test stands
  // behind MATCH, so it can never answer, although it is the exact one.
  auto router = make_router({"DOMAIN,a.shop.test,P1", "DOMAIN-SUFFIX,shop.test,P2", "MATCH,P3", "DOMAIN,b.test,P4"});
  Session a = to_name("a.shop.test");
  Session b = to_name("b.shop.test");
  Session other = to_name("b.test");
  auto answer = route(*router, a);
  EXPECT_EQ(answer.target, "P1");
  ASSERT_NE(answer.rule, nullptr);
  EXPECT_EQ(answer.rule->display(), "P1 domain a.shop.test");
  EXPECT_EQ(route(*router, b).target, "P2");
  EXPECT_EQ(route(*router, other).target, "P3");
}

// Through the run index as well as one rule at a time: a name in capitals
// is the same name.
TEST(Router, CapitalsDoNotEvadeARule) {
  for (bool indexed : {true, false}) {
    // Five name rules in a row make one indexed run, with the REJECT rule inside it at position 2,
    // so the hit must be found in mid-run and not just at its start.
    auto router = make_router({"DOMAIN,a.test,P", "DOMAIN,b.test,P", "DOMAIN-SUFFIX,ads.test,REJECT",
                               "DOMAIN-SUFFIX,c.test,P", "DOMAIN,d.test,P", "MATCH,DIRECT"},
                              {}, {}, {}, indexed);
    for (const char* host : {"ADS.test", "x.Ads.TEST", "ads.test"}) {
      Session s = to_name(host);
      EXPECT_EQ(route(*router, s).target, "REJECT") << host << (indexed ? " indexed" : " scanned");
      // The destination is an address here, and the name rules judge the session by its sniffed
      // host instead.
      Session sniffed = to_ip("203.0.113.5");
      sniffed.sniffed_host = host;
      EXPECT_EQ(route(*router, sniffed).target, "REJECT") << host << (indexed ? " indexed" : " scanned");
    }
    // Contains ads.test but does not end in it, so a suffix rule must not take it.
    Session other = to_name("ADS.test.example");
    EXPECT_EQ(route(*router, other).target, "DIRECT");
  }
}

// Every resolver reads "x.test." as "x.test": the trailing dot evades no
// name rule, indexed or scanned.
TEST(Router, TrailingDotDoesNotEvadeARule) {
  for (bool indexed : {true, false}) {
    // The regex is anchored right after "test", so evil7.test. can match only if the final dot is
    // gone before the expression is tried.
    auto router = make_router({"DOMAIN,a.test,REJECT", "DOMAIN-SUFFIX,ads.test,REJECT", "DOMAIN-KEYWORD,track,REJECT",
                               "DOMAIN-REGEX,^evil[0-9]+\\.test$,REJECT", "MATCH,DIRECT"},
                              {}, {}, {}, indexed);
    // Only one trailing dot is forgiven: a.test.. stays a different name and goes DIRECT. b.test.
    // shows that the dot alone does not cause a rejection.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"a.test.", "REJECT"},          {"A.TEST.", "REJECT"},     {"x.ads.test.", "REJECT"}, {"ads.test.", "REJECT"},
        {"tracker.example.", "REJECT"}, {"evil7.test.", "REJECT"}, {"a.test..", "DIRECT"},    {"b.test.", "DIRECT"},
    };
    for (const auto& [host, want] : cases) {
      Session s = to_name(host);
      EXPECT_EQ(route(*router, s).target, want) << host << (indexed ? " indexed" : " scanned");
      Session sniffed = to_ip("203.0.113.5");
      sniffed.sniffed_host = host;
      EXPECT_EQ(route(*router, sniffed).target, want) << host << (indexed ? " sniffed, indexed" : " sniffed, scanned");
    }
  }
}

TEST(Router, ResolvesOnlyForRulesThatNeedAnAddress) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["ten.test"] = ip("10.1.2.3");

  auto router = make_router({"IP-CIDR,10.0.0.0/8,P1", "MATCH,P2"}, resolver);
  Session s = to_name("ten.test");
  EXPECT_EQ(route(*router, s).target, "P1");
  EXPECT_EQ(s.resolved_ip, ip("10.1.2.3"));
  EXPECT_THAT(resolver->queries, ElementsAre("ten.test"));

  resolver->queries.clear();
  // With no-resolve the rule does not ask for an address. It fails to match the bare name and
  // MATCH answers, although the resolver could have supplied a fitting address.
  auto no_resolve = make_router({"IP-CIDR,10.0.0.0/8,P1,no-resolve", "MATCH,P2"}, resolver);
  Session t = to_name("ten.test");
  EXPECT_EQ(route(*no_resolve, t).target, "P2");
  EXPECT_FALSE(t.resolved_ip.has_value());
  EXPECT_THAT(resolver->queries, IsEmpty());

  // A match that ends before any rule needing an address never resolves.
  auto early = make_router({"DOMAIN,ten.test,P0", "IP-CIDR,10.0.0.0/8,P1"}, resolver);
  // The resolver knows this name, so an empty query list shows that the match ended at rule 0 and
  // not that there was nothing to ask.
  Session u = to_name("ten.test");
  EXPECT_EQ(route(*early, u).target, "P0");
  EXPECT_THAT(resolver->queries, IsEmpty());

  // An IP destination is never resolved.
  Session v = to_ip("10.7.7.7");
  EXPECT_EQ(route(*router, v).target, "P1");
  EXPECT_THAT(resolver->queries, IsEmpty());
  EXPECT_FALSE(v.resolved_ip.has_value());
}

// One resolution per match, failed or not: a name that does not resolve
// must not wait for a DNS time-out at every rule that needs an address.
TEST(Router, ResolvesAtMostOncePerMatch) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["flaky.test"] = ip("192.0.2.9");
  // The first query for the name fails and the next one succeeds. A second try within one match
  // would therefore be seen twice over: as another query and as a resolved_ip.
  resolver->failures["flaky.test"] = 1;
  // The failed try happens before rule 0. The next two rules also want an address but find the
  // attempt already spent, and the source rule then answers P4 without needing the destination.
  auto router = make_router(
      {"IP-CIDR,10.0.0.0/8,P1", "GEOIP,CN,P2", "IP-CIDR,172.16.0.0/12,P3", "SRC-IP-CIDR,192.168.0.0/16,P4", "MATCH,P5"},
      resolver);
  Session s = to_name("flaky.test");
  EXPECT_EQ(route(*router, s).target, "P4");
  EXPECT_THAT(resolver->queries, ElementsAre("flaky.test"));
  EXPECT_FALSE(s.resolved_ip.has_value());

  // The next match asks again and gets the answer.
  resolver->queries.clear();
  // The spent attempt is kept in MatchState, which lives for one match_route call, so a failure is
  // not carried over to the next match.
  Session again = to_name("flaky.test");
  route(*router, again);
  EXPECT_THAT(resolver->queries, ElementsAre("flaky.test"));
  EXPECT_EQ(again.resolved_ip, ip("192.0.2.9"));

  resolver->queries.clear();
  // Has no entry in the resolver, unlike flaky.test, so this covers a name that fails for good.
  Session never = to_name("nxdomain.test");
  EXPECT_EQ(route(*router, never).target, "P4");
  EXPECT_EQ(resolver->queries.size(), 1u);
  EXPECT_FALSE(never.resolved_ip.has_value());
}

TEST(Router, RuleResolverHostsTableComesFirst) {
  auto shared = std::make_shared<FakeResolver>();
  auto rules = std::make_shared<FakeResolver>();
  // Found by lookup_hosts, which is asked before resolve, so this name sets the address without
  // leaving a query.
  rules->hosts["mapped.test"] = ip("10.0.0.5");
  rules->answers["asked.test"] = ip("10.0.0.6");
  auto router = make_router({"IP-CIDR,10.0.0.0/8,P1", "MATCH,P2"}, shared, rules);
  Session mapped = to_name("mapped.test");
  EXPECT_EQ(route(*router, mapped).target, "P1");
  EXPECT_EQ(mapped.resolved_ip, ip("10.0.0.5"));
  EXPECT_THAT(rules->queries, IsEmpty());
  // Not in the hosts table, so it goes on to resolve of the rule resolver. The shared resolver is
  // not a second choice: once a rule resolver is set, it is not consulted.
  Session asked = to_name("asked.test");
  EXPECT_EQ(route(*router, asked).target, "P1");
  EXPECT_THAT(rules->queries, ElementsAre("asked.test"));
  EXPECT_THAT(shared->queries, IsEmpty());
}

TEST(Router, AttachesTheAutonomousSystem) {
  auto db = std::make_shared<FakeMmdb>();
  db->asns["10.1.2.3"] = "AS64500 Example";
  db->asns["198.51.100.7"] = "AS64501 Other";
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["ten.test"] = ip("10.1.2.3");
  // The DOMAIN rule comes first so that ten.test begins its match without an address. The number
  // can be attached only after the stop at the IP-CIDR rule has resolved the name, just before
  // that rule is tried.
  auto router = make_router({"DOMAIN,x.test,P0", "IP-CIDR,10.0.0.0/8,P1", "MATCH,P2"}, resolver, {}, db);

  // The ASN messages are written at Trace level and would not reach the sink otherwise. The level
  // outlives the test, hence the reset to Info at its end.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink capture;
  Session resolved = to_name("ten.test");
  EXPECT_EQ(route(*router, resolved).target, "P1");
  EXPECT_EQ(resolved.asn, "AS64500 Example");
  EXPECT_TRUE(capture.contains("asn for 10.1.2.3 is AS64500 Example"));

  Session direct = to_ip("198.51.100.7");
  route(*router, direct);
  EXPECT_EQ(direct.asn, "AS64501 Other");

  // attach_asn leaves a session alone that already carries a number, even where the database would
  // give another.
  Session kept = to_ip("198.51.100.7");
  kept.asn = "AS1 Kept";
  route(*router, kept);
  EXPECT_EQ(kept.asn, "AS1 Kept");

  // No address known: no lookup at all.
  db->asn_lookups = 0;
  // The resolver has no answer for this name, so session_address stays empty and the database is
  // not asked. The counter is zeroed first because the matches above have raised it.
  Session unknown = to_name("nowhere.test");
  route(*router, unknown);
  EXPECT_FALSE(unknown.asn.has_value());
  EXPECT_EQ(db->asn_lookups, 0);

  Session missing = to_ip("203.0.113.1");
  route(*router, missing);
  EXPECT_FALSE(missing.asn.has_value());
  EXPECT_TRUE(capture.contains("failed to lookup ASN for 203.0.113.1: asn not found"));
  log::set_max_level(log::Level::Info);
}

TEST(Router, RefusesARuleThatCannotBeBuilt) {
  RouterParams params;
  params.rules.push_back(line("DOMAIN,a.test,P"));
  // The rule before it is valid: one bad rule fails the whole create, and the error names the
  // missing provider.
  params.rules.push_back(line("RULE-SET,missing,P"));
  auto router = Router::create(std::move(params));
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().display(), "invalid config: rule provider missing not found");

  RouterParams geo;
  geo.rules.push_back(line("GEOSITE,cn,P"));
  EXPECT_EQ(Router::create(std::move(geo)).error().display(),
            "invalid config: GeoDataLookup is not available. Maybe config.geosite is not set?");
}

TEST(Router, CompositeFallbackRejectsAtItsPosition) {
  log::CaptureSink capture;
  // A malformed composite does not fail create. It becomes a REJECT rule in its own place, so
  // early.test is still answered before it, while c.test is rejected before MATCH is reached. The
  // sink has to exist by now, since the message is logged during the build.
  auto router = make_router({"DOMAIN,early.test,P0", "NOT,((DOMAIN,a.test),(DOMAIN,b.test)),P1", "MATCH,P2"});
  EXPECT_TRUE(capture.contains(
      "failed to create composite rule: invalid config: NOT operator requires exactly one sub-expression, "
      "expression: ((DOMAIN,a.test),(DOMAIN,b.test)). Using REJECT as fallback."));
  Session early = to_name("early.test");
  Session later = to_name("c.test");
  EXPECT_EQ(route(*router, early).target, "P0");
  EXPECT_EQ(route(*router, later).target, "REJECT");
}

TEST(Router, ShortDurations) {
  using namespace std::chrono;
  // Formatted as "850.000", then cut back: the zeros go until the point is met, then the point
  // itself. Stripping stops there, so the zero that belongs to 850 stays.
  EXPECT_EQ(short_duration(milliseconds(850)), "850ms");
  // 1204000 µs is 1.204e9 ns, which passes the 1e9 limit and is shown in seconds.
  EXPECT_EQ(short_duration(microseconds(1204000)), "1.204s");
  EXPECT_EQ(short_duration(nanoseconds(312500)), "312.5µs");
  EXPECT_EQ(short_duration(nanoseconds(12)), "12ns");
}

// A provider whose loading the test can hold back. The gate is borrowed and must outlive the
// provider's initialize; without one, loading ends at once.
class TestProvider : public RuleProvider {
 public:
  TestProvider(std::string name, VehicleType type, boost::asio::steady_timer* gate = nullptr, std::string error = {})
      : name_(std::move(name)), type_(type), gate_(gate), error_(std::move(error)) {}
  std::string_view provider_name() const override { return name_; }
  VehicleType vehicle_type() const override { return type_; }
  boost::asio::awaitable<std::expected<void, std::string>> initialize() override {
    if (gate_ != nullptr) {
      boost::system::error_code ignored;
      // Expiry and cancel both end the wait. The cancel error goes into ignored, so opening the
      // gate by cancel lets the loading go on instead of throwing.
      co_await gate_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    // Set before the error is checked, so it tells that the wait is over, not that loading
    // succeeded.
    loaded = true;
    if (!error_.empty()) co_return std::unexpected(error_);
    co_return std::expected<void, std::string>{};
  }
  bool search(Session& s) const override { return loaded && session::session_domain(s) == "listed.test"; }
  bool loaded = false;

 private:
  std::string name_;
  VehicleType type_;
  boost::asio::steady_timer* gate_;
  std::string error_;
};

TEST(Router, WaitsForFileAndInlineProvidersOnly) {
  boost::asio::io_context io;
  // An hour stands for a download that does not end during the test. Only the cancel in the
  // coroutine opens this gate.
  boost::asio::steady_timer http_gate(io, std::chrono::hours(1));
  boost::asio::steady_timer file_gate(io, std::chrono::milliseconds(1));
  auto file = std::make_shared<TestProvider>("local", VehicleType::File, &file_gate);
  auto inline_list = std::make_shared<TestProvider>("inline", VehicleType::Inline);
  // A provider that fails to load is logged and does not stop build_router, which is why the
  // router is still expected below.
  auto broken = std::make_shared<TestProvider>("broken", VehicleType::File, nullptr, "no such file");
  auto http = std::make_shared<TestProvider>("remote", VehicleType::Http, &http_gate);

  RouterParams params;
  params.providers = {{"local", file}, {"inline", inline_list}, {"broken", broken}, {"remote", http}};
  params.rules.push_back(line("RULE-SET,local,P1"));
  params.rules.push_back(line("RULE-SET,remote,P2"));
  params.rules.push_back(line("MATCH,P3"));

  log::CaptureSink capture;
  bool checked = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto router = co_await build_router(std::move(params));
        // ASSERT macros contain a plain return, which a coroutine does not allow, so EXPECT is
        // used in here.
        EXPECT_TRUE(router.has_value());
        EXPECT_TRUE(file->loaded);
        EXPECT_TRUE(inline_list->loaded);
        // The proof that build_router did not wait for the Http provider: its task is still held
        // at the gate.
        EXPECT_FALSE(http->loaded);
        Session s = to_name("listed.test");
        auto answer = co_await (*router)->match_route(s);
        EXPECT_EQ(answer.target, "P1");
        // Without this, io.run() would go on until the hour is over, as the pending wait counts as
        // work.
        http_gate.cancel();
        checked = true;
      },
      boost::asio::detached);
  io.run();
  // detached drops an exception that leaves the coroutine, so this flag is what shows that it
  // reached its end.
  EXPECT_TRUE(checked);
  EXPECT_TRUE(http->loaded);
  EXPECT_TRUE(capture.contains("initializing rule provider remote"));
  bool initialized_line = false;
  bool failed_line = false;
  for (const auto& e : capture.events()) {
    // Only the beginning is compared, as the message ends in a measured time.
    if (e.message.starts_with("rule provider local initialized in ")) initialized_line = true;
    if (e.message.starts_with("failed to initialize rule provider broken: no such file (after ")) {
      failed_line = e.level == log::Level::Error;
    }
  }
  EXPECT_TRUE(initialized_line);
  EXPECT_TRUE(failed_line);
}

// The indexed runs must give exactly the answers of a plain scan, with
// the same resolutions, on rule lists where runs of indexable rules are
// mixed with other kinds, "no-resolve" flags and names that resolve,
// fail once, or never resolve.
TEST(Router, IndexedRunsAnswerLikeAScan) {
  // The fixed seed makes the same build repeat the same lists and sessions, so a failing round can
  // be replayed.
  std::mt19937 rng(20240601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* labels[] = {"a", "b", "c", "shop", "ads", "x"};
  // The loop runs one to three times, giving two to four labels before the ending, such as
  // ads.shop.test. With six labels to draw from, sessions meet the rules often.
  auto name = [&] {
    std::string out = labels[pick(6)];
    for (int i = pick(3); i >= 0; --i) out = std::string(labels[pick(6)]) + "." + out;
    return out + (pick(2) ? ".test" : ".example");
  };
  auto v4 = [&] { return fmt::format("10.{}.{}.{}", pick(4), pick(4), pick(4)); };

  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> lines;
    while (lines.size() < 120) {
      int kind = pick(8);
      // Lengths from 1 to 10 fall on both sides of kMinIndexedRun. Neighbouring draws of like kind
      // also join up: three DOMAIN lines followed by two of case 1 are one run of five.
      int run = 1 + pick(10);
      for (int i = 0; i < run; ++i) {
        // The target carries the rule's position, so two rules never share one, and equal targets
        // mean that the same rule answered.
        std::string target = fmt::format("P{}", lines.size());
        switch (kind) {
          case 0:
            lines.push_back("DOMAIN," + name() + "," + target);
            break;
          case 1:
            lines.push_back((pick(2) ? "DOMAIN-SUFFIX," : "DOMAIN,") + name() + "," + target);
            break;
          case 2:
          case 3:
            // Flags are mixed within a run on purpose. While a name is unresolved, a run may
            // answer only up to the next rule that needs an address: with no-resolve on rule 0 and
            // none on rule 1, the first step covers rule 0 alone, then the scan stops to resolve.
            lines.push_back(
                fmt::format("IP-CIDR,{}/{},{}{}", v4(), 8 + pick(25), target, pick(3) == 0 ? ",no-resolve" : ""));
            break;
          case 4:
            lines.push_back(fmt::format("SRC-IP-CIDR,192.168.{}.0/{},{}{}", pick(3), 16 + pick(9), target,
                                        pick(2) ? ",no-resolve" : ""));
            break;
          case 5:
            lines.push_back(fmt::format("IP-CIDR6,2001:db8:{}::/{},{}", pick(3), 32 + pick(33), target));
            break;
          case 6:
            // No generated name contains such a keyword, as a dot follows every label. These rules
            // match nothing and serve to break up the indexed runs.
            lines.push_back("DOMAIN-KEYWORD," + std::string(labels[pick(6)]) + "x," + target);
            break;
          default:
            // Ports 80 to 82, while sessions may also use 83, which no port rule takes.
            lines.push_back(fmt::format("DST-PORT,{},{}", 80 + pick(3), target));
            break;
        }
      }
    }
    auto resolver_a = std::make_shared<FakeResolver>();
    for (int i = 0; i < 40; ++i) {
      std::string n = name();
      resolver_a->answers[n] = ip(v4().c_str());
      // About a third of the names fail once or twice before they resolve, so the same name can
      // get different answers over a round.
      if (pick(3) == 0) resolver_a->failures[n] = 1 + pick(2);
    }
    // A copy of its own, made before the first query: failures are used up by asking, and a shared
    // resolver would give the second router a different history.
    auto resolver_b = std::make_shared<FakeResolver>(*resolver_a);
    auto indexed = make_router(lines, resolver_a, {}, {}, true);
    auto scanned = make_router(lines, resolver_b, {}, {}, false);

    for (int k = 0; k < 200; ++k) {
      Session s;
      switch (pick(4)) {
        case 0:
          s = to_ip(v4().c_str(), static_cast<std::uint16_t>(80 + pick(4)));
          break;
        case 1:
          s = to_ip(fmt::format("2001:db8:{}::{}", pick(3), pick(5)).c_str());
          break;
        default: {
          std::string n = name();
          if (pick(4) == 0) n[0] = static_cast<char>(std::toupper(n[0]));
          s = to_name(n, static_cast<std::uint16_t>(80 + pick(4)));
        }
      }
      s.source.ip = ip(fmt::format("192.168.{}.{}", pick(4), pick(250)).c_str());
      // Copied before either match, since the first one may write resolved_ip into its session and
      // spare the second the resolution.
      Session t = s;
      auto qa = resolver_a->queries.size();
      auto qb = resolver_b->queries.size();
      auto a = route(*indexed, s);
      auto b = route(*scanned, t);
      ASSERT_EQ(a.target, b.target) << "round " << round << " " << session::session_display(s);
      // The rules belong to two routers, so their pointers cannot be compared. Equal nullness
      // comes first and makes it sound to read both rules below.
      ASSERT_EQ(a.rule == nullptr, b.rule == nullptr);
      if (a.rule != nullptr) {
        ASSERT_EQ(a.rule->display(), b.rule->display());
      }
      ASSERT_EQ(s.resolved_ip, t.resolved_ip) << session::session_display(s);
      // The lists grow over the whole round, so only the queries added by this pair of matches are
      // compared.
      ASSERT_EQ(resolver_a->queries.size() - qa, resolver_b->queries.size() - qb) << session::session_display(s);
    }
  }
}

// The owner lookup blocks: the router stops before a process rule, runs
// the lookup on its pool and goes on with the answer; the quick match
// leaves such a session to the full one.
TEST(Router, ProcessRulesGetTheirAnswerFromThePool) {
  // Atomic because the lookup runs on a pool thread while the test reads the count on its own.
  std::atomic<int> lookups{0};
  std::thread::id lookup_thread;
  auto lookup = make_process_lookup(
      [&](const session::SocketAddr&, std::uint8_t) -> std::expected<std::string, session::IoError> {
        ++lookups;
        lookup_thread = std::this_thread::get_id();
        // The capital C is deliberate input: the path is later expected in lower case, and the
        // rules name curl that way.
        return std::string("/usr/bin/Curl");
      },
      std::make_shared<ProcessOwnerCache>());
  RouterParams params;
  for (const char* l : {"DOMAIN,early.test,E", "AND,((DST-PORT,22),(PROCESS-NAME,curl)),A", "PROCESS-NAME,wget,W",
                        "PROCESS-NAME,curl,C", "MATCH,M"}) {
    params.rules.push_back(line(l));
  }
  // Needed for the stops under test: create marks a rule as needing the process only when a lookup
  // is given.
  params.process_lookup = lookup;
  auto router = Router::create(std::move(params));
  ASSERT_TRUE(router.has_value());

  Session early = to_name("early.test");
  EXPECT_EQ((*router)->match_route_now(early)->target, "E");
  EXPECT_EQ(route(**router, early).target, "E");
  EXPECT_EQ(lookups, 0);

  Session s = to_name("a.test");
  // The composite rule holds a PROCESS-NAME, so the scan stops in front of it with NeedsProcess.
  // The quick match gives up there and does not start the lookup.
  EXPECT_FALSE((*router)->match_route_now(s).has_value());
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(route(**router, s).target, "C");
  // One lookup serves the composite and both plain process rules, because the path is stored in
  // the session and the scan goes on from the rule where it stopped.
  EXPECT_EQ(lookups, 1);
  EXPECT_NE(lookup_thread, std::this_thread::get_id());
  ASSERT_TRUE(s.process_path.is_set());
  EXPECT_EQ(**s.process_path.get(), "/usr/bin/curl");
  // Known now: the quick match answers without asking again.
  EXPECT_EQ((*router)->match_route_now(s)->target, "C");
  EXPECT_EQ(lookups, 1);

  // A process rule inside a composite one gets its answer the same way.
  Session ssh = to_name("a.test", 22);
  // Port 22 and curl together satisfy the composite at position 1, so it answers before the plain
  // curl rule that gave C above.
  EXPECT_EQ(route(**router, ssh).target, "A");
  EXPECT_TRUE(ssh.process_path.is_set());
}

}  // namespace
}  // namespace vexo::engine::router
