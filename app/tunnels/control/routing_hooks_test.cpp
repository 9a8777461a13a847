// The routing hooks around a connect, on the scriptable core for the two
// core calls and with recorders for the geo services and the issues model.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/routing_hooks.hpp"

namespace vexo::app::tunnels {
namespace routing_hooks_test {

namespace id = bridge::id;
using namespace std::chrono_literals;
using bridge::MissingSource;
using bridge::SourceRole;
using testing::FakeCoreApi;
using testing::ManualClock;

// Must equal the default of Options::defaultCountryDatabaseAddress, since the hooks compare the
// two as text. If they differ, no rewrite starts and the GeoIP checks below fail.
constexpr const char* kCountryDb = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";

// Fixture that records what the hooks do to their services: issues added, resolved and replaced,
// fetch passes, rewrites and log lines. The two core calls go to the fake core, where a test
// scripts an answer or a panic.
class RoutingHooksTest : public ::testing::Test {
 protected:
  RoutingHooksTest() {
    services = ConnectRoutingHooks::coreServices(core.api());
    services.addIssue = [this](const RoutingIssue& issue) { added.push_back(issue); };
    services.resolveIssue = [this](RoutingIssueKind kind, const std::string& key) { resolved.push_back({kind, key}); };
    services.replaceConnectIssues = [this](const std::vector<RoutingIssue>& issues) { replaced.push_back(issues); };
    // Hands out the future of a promise the test holds, so a rewrite stays pending until the test
    // settles it.
    services.rewriteGeoIpSlot = [this] {
      ++rewrites;
      return rewrite.future();
    };
    services.onZaviraUp = [this] { steps.push_back("onZaviraUp"); };
    // Keeps just the number of sources, so a step reads like "run ru after-connect 1".
    services.runFetch = [this](const std::string& preset, const std::string& reason,
                               const std::vector<MissingSource>& sources) {
      steps.push_back("run " + preset + " " + reason + " " + std::to_string(sources.size()));
      return shell::settledFuture();
    };
  }

  // Built on first use with a copy of services. A test that changes a service afterwards has to
  // reset hooks_, or the old function stays in use; the rebuilt object starts without the gaps of
  // earlier connects.
  ConnectRoutingHooks& hooks() {
    if (!hooks_)
      hooks_ = std::make_unique<ConnectRoutingHooks>(services, clockTimers(clock),
                                                     [this](const std::string& line) { logLines.push_back(line); });
    return *hooks_;
  }
  template <class T>
  void settle(const bridge::Future<T>& f) {
    // A failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
    EXPECT_FALSE(f.failed());  // a hook never fails
  }

  // Members are destroyed in reverse order, so the core outlives services and hooks_, which reach
  // its api through a pointer.
  FakeCoreApi core;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ConnectRoutingHooks::Services services;
  std::unique_ptr<ConnectRoutingHooks> hooks_;
  std::vector<std::string> logLines;
  std::vector<std::string> steps;
  std::vector<RoutingIssue> added;
  std::vector<std::pair<RoutingIssueKind, std::string>> resolved;
  std::vector<std::vector<RoutingIssue>> replaced;
  bridge::Promise<void> rewrite;
  int rewrites = 0;
};

// Two missing sources (one the GeoIP at the default country database), one
// skipped entry and one provider.
bridge::RoutingGaps gapsExample() {
  bridge::RoutingGaps gaps;
  gaps.missing_sources = {MissingSource{kCountryDb, SourceRole::geoip},
                          MissingSource{"https://lists.example.org/geosite.dat", SourceRole::geosite}};
  gaps.issues = {"abc (bad port)"};
  // The query lets the tests tell the full address, used as an issue key, from the bare host shown
  // as the subject and source name.
  gaps.details = {bridge::GapDetail{"ads", "https://rules.example.net/ads.txt?token=s3cret"}};
  return gaps;
}

TEST_F(RoutingHooksTest, GapsBecomeTheConnectsIssuesSourceNamesAndAGeoIpRewrite) {
  core.answer(id::take_routing_gaps, std::optional<bridge::RoutingGaps>(gapsExample()));
  auto generated = hooks().afterGenerate("ru");
  settle(generated);

  // The summary counts the GeoIP source too, hence 2, and it is logged before the rewrite starts.
  EXPECT_EQ(logLines, (std::vector<std::string>{
                          "[routing-hooks] this connect goes without 2 source(s) and 1 entr(ies)",
                          "[routing-hooks] this connect went without the GeoIP from github.com; rewriting its slot "
                          "from the loaded country database"}));
  ASSERT_EQ(replaced.size(), 1u);
  // Missing sources come first in the order of the gaps, then the skipped entries. The GeoIP is
  // listed as an issue although it is left out of missingSources() below.
  EXPECT_EQ(replaced[0], (std::vector<RoutingIssue>{
                             {RoutingIssueKind::missingAtConnect, kCountryDb, "github.com", SourceRole::geoip, {}},
                             {RoutingIssueKind::missingAtConnect,
                              "https://lists.example.org/geosite.dat",
                              "lists.example.org",
                              SourceRole::geosite,
                              {}},
                             {RoutingIssueKind::entrySkipped, "abc (bad port)", "abc", {}, "bad port"},
                         }));
  EXPECT_EQ(hooks().missingSources(),
            (std::vector<MissingSource>{{"https://lists.example.org/geosite.dat", SourceRole::geosite}}));
  EXPECT_EQ(hooks().sourceNames(), (std::map<std::string, std::string>{{"ads", "rules.example.net"}}));
  EXPECT_EQ(resolved,
            (std::vector<std::pair<RoutingIssueKind, std::string>>{{RoutingIssueKind::checkFailed, "connect-gaps"}}));
  EXPECT_EQ(rewrites, 1);
  ASSERT_TRUE(hooks().pendingRewrite());
  EXPECT_FALSE(hooks().pendingRewrite()->ready());  // the connect does not wait for it

  // Settling the promise runs the attached callback at once: the line is expected without running
  // the event loop. The step itself ended long before, so this failure can reach nothing but the
  // log.
  rewrite.set_error(std::make_exception_ptr(std::runtime_error("database locked")));
  EXPECT_EQ(logLines.back(), "[routing-hooks] rewriting the GeoIP slot of github.com failed: database locked");
}

// Three reads in a row on one object: with gaps, without gaps, and failing. The first fills the
// state that the second has to clear.
TEST_F(RoutingHooksTest, NoGapsOrAFailedReadLeaveNothingOfTheLastConnect) {
  core.answer(id::take_routing_gaps, std::optional<bridge::RoutingGaps>(gapsExample()));
  auto first = hooks().afterGenerate("ru");
  settle(first);
  core.answer(id::take_routing_gaps, std::optional<bridge::RoutingGaps>());
  auto second = hooks().afterGenerate("ru");
  settle(second);
  EXPECT_TRUE(hooks().sourceNames().empty());
  EXPECT_TRUE(hooks().missingSources().empty());
  EXPECT_EQ(replaced.size(), 1u);  // no gaps: the issues stay as the model has them

  // The scripted panic arrives as a failed future. The hook logs it and adds a checkFailed issue
  // with the preset as its subject, yet its own future still succeeds, as settle checks.
  core.panic(id::take_routing_gaps, "gaps store gone");
  auto failed = hooks().afterGenerate("ru");
  settle(failed);
  EXPECT_EQ(logLines.back(), "[routing-hooks] could not take the routing gaps: gaps store gone");
  EXPECT_EQ(added,
            (std::vector<RoutingIssue>{{RoutingIssueKind::checkFailed, "connect-gaps", "ru", {}, "gaps store gone"}}));
}

TEST_F(RoutingHooksTest, NonRoutingConnectClearsWhatARoutingConnectLeft) {
  core.answer(id::take_routing_gaps, std::optional<bridge::RoutingGaps>(gapsExample()));
  auto generated = hooks().afterGenerate("ru");
  settle(generated);
  // Taken through the hook set as the controller would, which yields a copy of the map and not a
  // reference into the object.
  const auto names = hooks().hooks().sourceNames();
  auto clearing = hooks().nonRoutingConnect();
  settle(clearing);
  EXPECT_TRUE(hooks().sourceNames().empty());
  EXPECT_EQ(names.size(), 1u);  // a map handed out before stays as it was
  // The first list came from afterGenerate, the second from nonRoutingConnect.
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_TRUE(replaced[1].empty());
}

TEST_F(RoutingHooksTest, BeforeConnectWaitsForPendingFetchesAtMost11Seconds) {
  // Nothing pending: back at once, silent.
  services.awaitPendingFetches = [] { return shell::settledFuture(); };
  // Drops the object so that the next hooks() call picks up the service set just above; each part
  // of this test does the same.
  hooks_.reset();
  auto quick = hooks().beforeConnect();
  settle(quick);
  EXPECT_TRUE(logLines.empty());

  // A scheduler that does not end: the connect goes on after 11 s.
  bridge::Promise<void> never;
  services.awaitPendingFetches = [never] { return never.future(); };
  hooks_.reset();
  auto waiting = hooks().beforeConnect();
  // Lets the step reach its wait before the clock moves.
  testing::runPending();
  // One millisecond short of the limit. Together with the next advance, 10999 + 1 = 11000, it pins
  // the exact moment at which the wait gives up.
  clock->advance(10999ms);
  testing::runPending();
  EXPECT_FALSE(waiting.ready());
  clock->advance(1ms);
  settle(waiting);
  EXPECT_EQ(logLines,
            (std::vector<std::string>{"[routing-hooks] the wait before connect ended early: no end within 11000 ms"}));

  // The scheduler's own 10 s limit ends first: no line of the hooks.
  logLines.clear();
  services.awaitPendingFetches = [this] {
    bridge::Promise<void> done;
    // The scheduled callback holds its own copy of the promise, so the promise outlives this
    // lambda. It uses the same manual clock as the hooks' limit, and 10000 falls before 11000, so
    // the fetches settle first.
    clock->schedule(10000ms, [done]() mutable { done.set_value(); });
    return done.future();
  };
  hooks_.reset();
  auto limited = hooks().beforeConnect();
  clock->advance(10000ms);
  settle(limited);
  EXPECT_TRUE(logLines.empty());

  // Throws from the call instead of returning a failed future, which covers the conversion in
  // started().
  services.awaitPendingFetches = []() -> bridge::Future<void> { throw std::runtime_error("scheduler gone"); };
  hooks_.reset();
  auto failing = hooks().beforeConnect();
  settle(failing);
  EXPECT_EQ(logLines,
            (std::vector<std::string>{"[routing-hooks] the wait before connect ended early: scheduler gone"}));
}

TEST_F(RoutingHooksTest, AfterConnectedReportsProvidersTheCoreFailedAndFetchesTheMissingSources) {
  core.answer(id::take_routing_gaps, std::optional<bridge::RoutingGaps>(gapsExample()));
  auto generated = hooks().afterGenerate("ru");
  settle(generated);
  // Drops what afterGenerate recorded, so the checks below see afterConnected alone.
  logLines.clear();
  resolved.clear();

  // "ads" is in the gaps' details and so has an address; "stranger" is not. The first becomes an
  // issue, the second a log line.
  core.answer(id::rule_provider_load_failures, std::vector<std::string>{"ads", "stranger"});
  auto connected = hooks().afterConnected("ru");
  settle(connected);
  EXPECT_EQ(resolved,
            (std::vector<std::pair<RoutingIssueKind, std::string>>{{RoutingIssueKind::checkFailed, "core-check"}}));
  EXPECT_EQ(added, (std::vector<RoutingIssue>{{RoutingIssueKind::failedInCore,
                                               "https://rules.example.net/ads.txt?token=s3cret",
                                               "rules.example.net",
                                               SourceRole::list,
                                               {}}}));
  EXPECT_EQ(logLines,
            (std::vector<std::string>{
                "[routing-hooks] the core failed to load provider stranger, which this config did not emit"}));
  // The 1 is the geosite source: of the two missing ones, the GeoIP was left out. The order
  // matters too, with the tunnel announced before the fetch.
  EXPECT_EQ(steps, (std::vector<std::string>{"onZaviraUp", "run ru after-connect 1"}));

  core.panic(id::rule_provider_load_failures, "engine gone");
  services.runFetch = [](const std::string&, const std::string&,
                         const std::vector<MissingSource>&) -> bridge::Future<void> {
    throw std::runtime_error("offline");
  };
  // The new object has not run afterGenerate, so it knows no providers and no missing sources.
  // That does not matter here, because both service calls fail.
  hooks_.reset();
  logLines.clear();
  added.clear();
  auto failing = hooks().afterConnected("ru");
  settle(failing);
  EXPECT_EQ(added, (std::vector<RoutingIssue>{{RoutingIssueKind::checkFailed, "core-check", "ru", {}, "engine gone"}}));
  // Both lines are expected: the fetch is still tried after the core check failed, and neither
  // failure ends the step.
  EXPECT_EQ(logLines,
            (std::vector<std::string>{"[routing-hooks] could not ask the core which lists failed to load: engine gone",
                                      "[routing-hooks] the fetch after connect failed: offline"}));
}

TEST(SplitSkippedEntryText, NameAndReasonFromTheLastBracket) {
  struct Case {
    std::string text;
    SkippedEntryParts parts;
  };
  // The first three split, with nested brackets kept in the reason and outer spaces trimmed. The
  // rest stay whole: no final ")", no matching "(", one closer too many as in "x (a))", an empty
  // name, a reason of spaces, and empty text.
  const std::vector<Case> cases = {
      {"abc (bad port)", {"abc", "bad port"}},
      {"x (a (b))", {"x", "a (b)"}},
      {"  spaced name  (  why  )", {"spaced name", "why"}},
      {"no bracket", {"no bracket", std::nullopt}},
      {"text (open", {"text (open", std::nullopt}},
      {"stray)", {"stray)", std::nullopt}},
      {"x (a))", {"x (a))", std::nullopt}},
      {"(reason only)", {"(reason only)", std::nullopt}},
      {"name ( )", {"name ( )", std::nullopt}},
      {"", {"", std::nullopt}},
  };
  // The streamed text names the failing row, as all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(splitSkippedEntryText(c.text), c.parts) << c.text;
}

TEST(DisplayHost, HostDecodedOrPlaceholder) {
  EXPECT_EQ(displayHost("https://rules.example.net/a?token=x"), "rules.example.net");
  // Both labels are punycode and both are decoded, the top-level one included.
  EXPECT_EQ(displayHost("https://xn--e1afmkfd.xn--p1ai/list"), "пример.рф");
  // Text without a host and empty text give the same placeholder, so a caller always has something
  // to show.
  EXPECT_EQ(displayHost("not an address"), "<url>");
  EXPECT_EQ(displayHost(""), "<url>");
}

}  // namespace routing_hooks_test
}  // namespace vexo::app::tunnels
