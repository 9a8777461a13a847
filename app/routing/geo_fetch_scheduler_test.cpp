#include "app/routing/geo_fetch_scheduler.hpp"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

using namespace std::chrono_literals;
using bridge::SourceRole;
using bridge::StaleSource;
using Strings = std::vector<std::string>;
using test_support::settledWith;

const std::string kList = "https://lists.test/ads.txt?token=secret";
const std::string kSite = "https://geo.test/geosite.dat";

std::exception_ptr coreError(bridge::WgError error) {
  return std::make_exception_ptr(bridge::WgErrorException(std::move(error)));
}

// The scheduler over scripted core calls: each download takes the next
// outcome of its address (none scripted: stored), or waits when held.
class GeoFetchSchedulerTest : public ::testing::Test {
 protected:
  GeoFetchSchedulerTest() {
    testing::ensureQtApp();
    services.staleSources = [this](const std::string& preset) {
      staleCalls.push_back(preset);
      if (staleFailure) return bridge::Future<std::vector<StaleSource>>::failure(staleFailure);
      return settledWith(stale);
    };
    services.downloadSource = [this](const std::string& url, SourceRole, GeoFetchScheduler::Port port) {
      downloads.push_back(url + (port ? " via " + std::to_string(*port) : " direct"));
      if (holdDownloads) {
        held.emplace_back();
        return held.back().future();
      }
      auto& queue = outcomes[url];
      if (queue.empty()) return test_support::settledVoid();
      const std::exception_ptr next = queue.front();
      queue.pop_front();
      return next ? bridge::Future<void>::failure(next) : test_support::settledVoid();
    };
    services.tunnelPort = [this] { return port; };
    services.readHolds = [this] { return settledWith(savedText); };
    services.writeHolds = [this](const QString& text) {
      writes.push_back(text);
      if (holdWrites) {
        heldWrites.emplace_back();
        return heldWrites.back().future();
      }
      return test_support::settledVoid();
    };
  }

  GeoFetchScheduler& scheduler() {
    if (!made)
      made = std::make_unique<GeoFetchScheduler>(issues, services, clock, "/nowhere/geo_fetch_holds.json", sink());
    return *made;
  }
  shell::LogSink sink() {
    return [this](const std::string& line) { log.push_back(line); };
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  void failNext(const std::string& url, std::exception_ptr error, int times = 1) {
    for (int i = 0; i < times; ++i) outcomes[url].push_back(error);
  }
  bool hasIssue(RoutingIssueKind kind, const std::string& key) const { return issues.indexOf(kind, key) >= 0; }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  RoutingIssuesModel issues{[](const std::string&) {}};
  GeoFetchScheduler::Services services;
  std::vector<StaleSource> stale;
  std::exception_ptr staleFailure;
  std::map<std::string, std::deque<std::exception_ptr>> outcomes;
  bool holdDownloads = false;
  std::deque<bridge::Promise<void>> held;
  GeoFetchScheduler::Port port;
  std::optional<QString> savedText;
  std::vector<QString> writes;
  bool holdWrites = false;
  std::deque<bridge::Promise<void>> heldWrites;
  Strings staleCalls, downloads, log;
  std::unique_ptr<GeoFetchScheduler> made;
};

const std::exception_ptr kNetDown = std::make_exception_ptr(std::runtime_error("connection refused"));

TEST(GeoFetchHoldRules, BackoffDurationTextsAndTheOneMinuteRule) {
  struct Case {
    int failures;
    std::string text;
  };
  for (const Case& c :
       std::vector<Case>{{0, "30 min"}, {1, "30 min"}, {2, "1 h"}, {3, "2 h"}, {4, "4 h"}, {5, "6 h"}, {9, "6 h"}})
    EXPECT_EQ(formatHoldDuration(holdBackoff(c.failures)), c.text) << c.failures;
  EXPECT_EQ(formatHoldDuration(90min), "90 min");
  const TimePoint now{};
  EXPECT_FALSE(isHoldActive(now + 30s, now));
  EXPECT_TRUE(isHoldActive(now + 2min, now));
  EXPECT_TRUE(isHoldActive(now + 1min, now));  // exactly a minute left still holds
  EXPECT_FALSE(isHoldActive(now + 59s, now));
  EXPECT_FALSE(isHoldActive(now - 1h, now));
}

TEST_F(GeoFetchSchedulerTest, FailuresWithinADayHoldLongerAndADayLaterStartAgain) {
  stale = {{kList, SourceRole::list, true}};
  failNext(kList, kNetDown, 4);
  scheduler().run("p", "startup");
  clock->advance(31min);
  scheduler().run("p", "periodic");
  clock->advance(61min);
  scheduler().run("p", "periodic");
  EXPECT_TRUE(logged("geo-fetch: list from lists.test failed (direct): connection refused, held for 30 min"));
  EXPECT_TRUE(logged("geo-fetch: list from lists.test failed (direct): connection refused, held for 1 h"));
  EXPECT_TRUE(logged("geo-fetch: list from lists.test failed (direct): connection refused, held for 2 h"));
  // While held the pass does not download.
  clock->advance(1h);
  scheduler().run("p", "periodic");
  EXPECT_TRUE(logged("geo-fetch: list from lists.test held after a failed download"));
  EXPECT_EQ(downloads.size(), 3u);
  // More than a day after that failure the count starts over.
  clock->advance(25h);
  scheduler().run("p", "periodic");
  EXPECT_EQ(log.back(), "geo-fetch: list from lists.test failed (direct): connection refused, held for 30 min");
  ASSERT_TRUE(hasIssue(RoutingIssueKind::downloadFailed, kList));
  EXPECT_EQ(issues.issues().front().subject, "lists.test");
  for (const auto& line : log) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(GeoFetchSchedulerTest, ADirectHoldIsLiftedOnceATunnelIsUp) {
  stale = {{kList, SourceRole::list, true}};
  issues.add(RoutingIssue{RoutingIssueKind::missingAtConnect, kList, "lists.test", SourceRole::list, std::nullopt});
  failNext(kList, kNetDown);
  scheduler().run("p", "startup");
  ASSERT_TRUE(scheduler().isHeldAfterFailure(kList));
  port = 7890;
  EXPECT_FALSE(scheduler().isHeldAfterFailure(kList));
  scheduler().run("p", "after-connect");
  EXPECT_EQ(downloads, (Strings{kList + " direct", kList + " via 7890"}));
  EXPECT_TRUE(logged("geo-fetch: list from lists.test stored (through the tunnel)"));
  EXPECT_FALSE(hasIssue(RoutingIssueKind::downloadFailed, kList));
  EXPECT_FALSE(hasIssue(RoutingIssueKind::missingAtConnect, kList));
  EXPECT_TRUE(scheduler().failed().empty());
}

TEST_F(GeoFetchSchedulerTest, AFormatRefusalHoldsSixHoursEvenThroughATunnelButFetchNowIgnoresIt) {
  stale = {{kSite, SourceRole::geosite, false}};
  failNext(kSite, coreError(bridge::WgError{bridge::WgError::GeoCorrupt{"bad magic"}}));
  scheduler().run("p", "startup");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "geo-fetch (startup): 0 missing and 1 old source(s) for \"p\"");
  EXPECT_TRUE(log[1].starts_with("geo-fetch: geosite from geo.test failed (direct): ")) << log[1];
  EXPECT_TRUE(log[1].ends_with(", held for 6 h")) << log[1];
  port = 7890;
  scheduler().run("p", "periodic");
  EXPECT_EQ(log.back(), "geo-fetch: geosite from geo.test held after a format refusal");
  auto forced = scheduler().fetchNow(kSite, SourceRole::geosite);
  ASSERT_TRUE(forced.ready());
  EXPECT_TRUE(forced.get());
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_TRUE(scheduler().formatRefused().empty());
}

TEST_F(GeoFetchSchedulerTest, ASourceStoredByAForcedFetchWhileThePassWaitsIsNotFetchedAgain) {
  stale = {{kList, SourceRole::list, true}, {kSite, SourceRole::geosite, true}};
  holdDownloads = true;
  auto pass = scheduler().run("p", "startup");
  ASSERT_EQ(downloads, (Strings{kList + " direct"}));
  auto forced = scheduler().fetchNow(kSite, SourceRole::geosite);
  held.back().set_value();  // the forced fetch of kSite
  EXPECT_TRUE(forced.ready() && forced.get());
  held.front().set_value();  // the pass's kList
  ASSERT_TRUE(pass.ready());
  EXPECT_EQ(downloads.size(), 2u);
  EXPECT_TRUE(logged("geo-fetch: geosite from geo.test was stored meanwhile"));
}

TEST_F(GeoFetchSchedulerTest, MissingSourcesComeFirstAndReleaseAWaitingConnect) {
  stale = {{kSite, SourceRole::geosite, false}, {kList, SourceRole::list, true}};
  holdDownloads = true;
  auto pass = scheduler().run("p", "startup");
  auto wait = scheduler().waitForMissingSources();
  EXPECT_EQ(downloads, (Strings{kList + " direct"}));
  EXPECT_FALSE(wait.ready());
  held[0].set_value();
  // The connect goes on while the old source is still downloading.
  EXPECT_TRUE(wait.ready());
  EXPECT_EQ(downloads, (Strings{kList + " direct", kSite + " direct"}));
  EXPECT_FALSE(pass.ready());
  held[1].set_value();
  EXPECT_TRUE(pass.ready());
  EXPECT_EQ(scheduler().runningPasses(), 0);
}

TEST_F(GeoFetchSchedulerTest, TheConnectWaitEndsAfterTenSeconds) {
  stale = {{kList, SourceRole::list, true}};
  holdDownloads = true;
  scheduler().run("p", "startup");
  auto wait = scheduler().waitForMissingSources();
  clock->advance(9999ms);
  EXPECT_FALSE(wait.ready());
  clock->advance(1ms);
  EXPECT_TRUE(wait.ready());
  EXPECT_EQ(log.back(), "geo-fetch: stopped waiting for missing sources after 10000 ms");
}

TEST_F(GeoFetchSchedulerTest, ADeletedPresetHasNothingToCheckAndOtherCheckFailuresBecomeIssues) {
  issues.add(RoutingIssue{RoutingIssueKind::checkFailed, "stale-check:p", "p", std::nullopt, "old"});
  staleFailure = coreError(bridge::WgError{bridge::WgError::PresetParse{"preset p not found"}});
  scheduler().run("p", "preset-changed");
  EXPECT_EQ(log, (Strings{"geo-fetch (preset-changed): \"p\" no longer exists; nothing to check"}));
  EXPECT_FALSE(hasIssue(RoutingIssueKind::checkFailed, "stale-check:p"));
  EXPECT_TRUE(downloads.empty());

  staleFailure = std::make_exception_ptr(std::runtime_error("core busy at https://x.test/a?k=1"));
  scheduler().run("q", "startup");
  ASSERT_TRUE(hasIssue(RoutingIssueKind::checkFailed, "stale-check:q"));
  EXPECT_TRUE(log.back().starts_with("geo-fetch (startup): checking \"q\" failed: core busy at ")) << log.back();
  EXPECT_EQ(log.back().find("k=1"), std::string::npos);
}

TEST_F(GeoFetchSchedulerTest, TunnelHoldsEndWithTheSessionAndCutDownloadsSetNoHold) {
  port = 7890;
  failNext(kList, kNetDown);
  scheduler().fetchNow(kList, SourceRole::list);
  ASSERT_EQ(scheduler().failed().count(kList), 1u);
  EXPECT_FALSE(scheduler().failed().at(kList).direct);
  EXPECT_TRUE(scheduler().isHeldAfterFailure(kList));
  scheduler().newZaviraSession();
  EXPECT_TRUE(scheduler().failed().empty());

  // Failed after its session ended: logged, not held.
  holdDownloads = true;
  scheduler().fetchNow(kSite, SourceRole::geosite);
  scheduler().newZaviraSession();
  held.back().set_error(kNetDown);
  EXPECT_EQ(
      log.back(),
      "geo-fetch: geosite from geo.test failed (through the tunnel): connection refused, not held: its session has ended");
  EXPECT_EQ(scheduler().failed().count(kSite), 0u);

  // The tunnel went away while downloading: only logged.
  scheduler().fetchNow(kSite, SourceRole::geosite);
  port.reset();
  held.back().set_error(kNetDown);
  EXPECT_EQ(log.back(), "geo-fetch: geosite from geo.test cut by the tunnel going away");
  EXPECT_EQ(scheduler().failed().count(kSite), 0u);
}

TEST_F(GeoFetchSchedulerTest, OneDownloadPerAddressLaterCallersWait) {
  holdDownloads = true;
  auto first = scheduler().fetchNow(kList, SourceRole::list);
  auto second = scheduler().fetchNow(kList, SourceRole::list);
  EXPECT_EQ(downloads.size(), 1u);
  held.front().set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(GeoFetchSchedulerTest, TheSavedHoldsLoadEntryByEntry) {
  const QString until = QStringLiteral("2026-01-01T05:00:00Z");
  savedText = QStringLiteral(
      R"({"formatRefused": {"https://a.test/x": "2026-01-01T05:00:00Z", "https://b.test/y": "soon"},
    "failed": {"https://c.test/ok": {"until": "2026-01-01T00:30:00Z", "consecutiveFailures": 1, "route": "direct"},
               "https://d.test/proxy": {"until": "2026-01-01T00:30:00Z", "consecutiveFailures": 1, "route": "proxy"},
               "https://e.test/zero": {"until": "2026-01-01T00:30:00Z", "consecutiveFailures": 0, "route": "zavira"},
               "https://f.test/tun": {"until": "2026-01-01T01:00:00Z", "consecutiveFailures": 2, "route": "zavira"}}})");
  ASSERT_TRUE(scheduler().holdsLoaded().ready());
  EXPECT_EQ(scheduler().formatRefused().size(), 1u);
  EXPECT_EQ(scheduler().formatRefused().count("https://a.test/x"), 1u);
  ASSERT_EQ(scheduler().failed().size(), 2u);
  EXPECT_TRUE(scheduler().failed().at("https://c.test/ok").direct);
  EXPECT_EQ(scheduler().failed().at("https://f.test/tun").consecutiveFailures, 2);
  EXPECT_TRUE(log.empty());
  // What is written reads back the same.
  const QJsonObject written = scheduler().holdsToJson();
  EXPECT_EQ(written.value("formatRefused").toObject().value("https://a.test/x").toString(),
            QStringLiteral("2026-01-01T05:00:00.000Z"));
  GeoFetchScheduler again(issues, services, clock, {}, sink());
  again.loadHolds(written);
  EXPECT_EQ(again.holdsToJson(), written);
}

TEST_F(GeoFetchSchedulerTest, AHoldsFileThatIsNoObjectLoadsNothing) {
  savedText = QStringLiteral(R"([{"formatRefused": {}}])");
  ASSERT_TRUE(scheduler().holdsLoaded().ready());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("geo-fetch: the saved holds do not parse (")) << log[0];
  EXPECT_TRUE(log[0].ends_with("); going on without them")) << log[0];
}

TEST_F(GeoFetchSchedulerTest, TheTablesKeepTheirLatest200) {
  QJsonObject refused;
  for (int i = 0; i < 201; ++i)
    refused.insert(QStringLiteral("https://s.test/%1").arg(i),
                   QDateTime::fromSecsSinceEpoch(1767225600 + 3600 + i, QTimeZone::utc()).toString(Qt::ISODate));
  scheduler().loadHolds(QJsonObject{{"formatRefused", refused}});
  EXPECT_EQ(scheduler().formatRefused().size(), 200u);
  EXPECT_EQ(scheduler().formatRefused().count("https://s.test/0"), 0u);
  EXPECT_EQ(scheduler().formatRefused().count("https://s.test/200"), 1u);

  // The failure table keeps the 200 whose failures came last.
  QJsonObject failed;
  for (int i = 0; i < 201; ++i)
    failed.insert(QStringLiteral("https://f.test/%1").arg(i),
                  QJsonObject{{"until", QDateTime::fromSecsSinceEpoch(1767225600 + 1800 + (i == 0 ? 500 : 2 * i),
                                                                      QTimeZone::utc())
                                            .toString(Qt::ISODate)},
                              {"consecutiveFailures", i == 0 ? 5 : 1},
                              {"route", "direct"}});
  scheduler().loadHolds(QJsonObject{{"failed", failed}});
  EXPECT_EQ(scheduler().failed().size(), 200u);
  // Its hold ends last, but its 6 h back-off says its failure came first.
  EXPECT_EQ(scheduler().failed().count("https://f.test/0"), 0u);
  EXPECT_EQ(scheduler().failed().count("https://f.test/1"), 1u);
}

TEST_F(GeoFetchSchedulerTest, ChangesDuringAWriteCoalesceIntoOneFurtherWrite) {
  holdWrites = true;
  scheduler();
  failNext(kList, kNetDown);
  scheduler().fetchNow(kList, SourceRole::list);
  ASSERT_EQ(writes.size(), 1u);
  for (int i = 0; i < 10; ++i) {
    const std::string url = "https://n.test/" + std::to_string(i);
    failNext(url, kNetDown);
    scheduler().fetchNow(url, SourceRole::list);
  }
  EXPECT_EQ(writes.size(), 1u);
  heldWrites.front().set_value();
  ASSERT_EQ(writes.size(), 2u);
  const QJsonObject last = QJsonDocument::fromJson(writes.back().toUtf8()).object();
  EXPECT_EQ(last.value("failed").toObject().size(), 11);
  heldWrites.back().set_error(std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_EQ(log.back(), "geo-fetch: could not save the holds: disk full");
}

TEST_F(GeoFetchSchedulerTest, TheRetryRunsChecksAndForcedFetchesButNotTheCountryDatabase) {
  issues.add(RoutingIssue{RoutingIssueKind::checkFailed, "stale-check:old", "old", std::nullopt, "x"});
  issues.add(RoutingIssue{RoutingIssueKind::downloadFailed, kList, "lists.test", SourceRole::list, "x"});
  issues.add(RoutingIssue{RoutingIssueKind::missingAtConnect, kList, "lists.test", SourceRole::list, std::nullopt});
  issues.add(
      RoutingIssue{RoutingIssueKind::downloadFailed, "https://db.test/c.mmdb", "db.test", SourceRole::geoip, "x"});
  scheduler().retryIssues(std::string("p"), "https://db.test/c.mmdb");
  EXPECT_EQ(staleCalls, (Strings{"p", "old"}));
  EXPECT_EQ(downloads, (Strings{kList + " direct"}));
}

TEST_F(GeoFetchSchedulerTest, StartupWorkIsWaitedForAndItsFailureLogged) {
  bridge::Promise<void> work;
  scheduler().registerStartupWork(work.future());
  auto wait = scheduler().waitForMissingSources();
  EXPECT_FALSE(wait.ready());
  work.set_error(std::make_exception_ptr(std::runtime_error("cleanup broke")));
  EXPECT_TRUE(wait.ready());
  EXPECT_EQ(log.back(), "geo-fetch: startup work failed: cleanup broke");
}

TEST_F(GeoFetchSchedulerTest, TheTriggersRunPassesForTheActivePreset) {
  std::optional<std::string> preset = "p";
  bool routing = true;
  GeoFetchTrigger triggers(scheduler(), {[&] { return preset; }, [&] { return routing; }}, clock, sink());
  triggers.onAppStateChanged();
  triggers.runPass("periodic");
  EXPECT_TRUE(staleCalls.empty());  // nothing before start
  triggers.start();
  EXPECT_EQ(staleCalls, (Strings{"p"}));
  preset = "q";
  triggers.onAppStateChanged();
  routing = false;
  triggers.onAppStateChanged();
  routing = true;
  triggers.onAppStateChanged();
  EXPECT_EQ(staleCalls, (Strings{"p", "q", "q"}));
  triggers.onLifecycle(Qt::ApplicationActive);
  EXPECT_EQ(staleCalls.size(), 3u);
  clock->advance(6h);  // the periodic pass
  EXPECT_EQ(staleCalls.size(), 4u);
  clock->advance(5h);
  triggers.onLifecycle(Qt::ApplicationActive);
  EXPECT_EQ(staleCalls.size(), 4u);
  clock->advance(1h);  // periodic again, then a resume finds it recent
  triggers.onLifecycle(Qt::ApplicationActive);
  EXPECT_EQ(staleCalls.size(), 5u);
  routing = false;
  clock->advance(6h);
  EXPECT_EQ(staleCalls.size(), 5u);
  preset.reset();
  routing = true;
  triggers.runPass("retry");
  EXPECT_EQ(staleCalls.size(), 5u);
}

TEST(GeoFetchSchedulerCore, TheCoreCallsCarryThePresetTheRoleAndThePort) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  core.answer(bridge::id::stale_sources, std::vector<StaleSource>{{kSite, SourceRole::geosite, true}});
  auto services = GeoFetchScheduler::coreServices(core.api());
  services.tunnelPort = [] { return GeoFetchScheduler::Port(7890); };
  RoutingIssuesModel issues{[](const std::string&) {}};
  Strings log;
  GeoFetchScheduler scheduler(issues, services, std::make_shared<testing::ManualClock>(), {},
                              [&log](const std::string& line) { log.push_back(line); });
  auto pass = scheduler.run("p", "startup");
  testing::runUntil([&] { return pass.ready(); });
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::stale_sources)), "p");
  const auto [url, role,
              port] = core.lastArgs<std::string, SourceRole, std::optional<std::uint16_t>>(bridge::id::download_source);
  EXPECT_EQ(url, kSite);
  EXPECT_EQ(role, SourceRole::geosite);
  EXPECT_EQ(port, std::optional<std::uint16_t>(7890));
  EXPECT_EQ(log.back(), "geo-fetch: geosite from geo.test stored (through the tunnel)");
}


// The reasons of the passes that reached the scheduler, from its log.
Strings passReasons(const Strings& log) {
  Strings reasons;
  for (const std::string& line : log) {
    if (line.rfind("geo-fetch (", 0) != 0) continue;
    const auto close = line.find(')');
    if (close != std::string::npos) reasons.push_back(line.substr(11, close - 11));
  }
  std::erase(reasons, "startup");
  return reasons;
}

TEST_F(GeoFetchSchedulerTest, AnAppStateChangeRunsOnePassNamedByWhatChanged) {
  struct Case {
    const char* name;
    bool routingBefore;
    bool routingAfter;
    std::optional<std::string> presetAfter;
    Strings reasons;
  };
  const std::vector<Case> cases{
      {"preset changed with routing on", true, true, "q", {"preset-changed"}},
      {"routing switched on", false, true, "p", {"routing-on"}},
      {"both in one change", false, true, "q", {"preset-changed"}},
      {"routing switched off", true, false, "p", {}},
      {"nothing changed", true, true, "p", {}},
  };
  stale = {{kSite, SourceRole::geosite, false}};  // every pass logs its reason
  for (const Case& c : cases) {
    log.clear();
    std::optional<std::string> preset = "p";
    bool routing = c.routingBefore;
    GeoFetchTrigger trigger(scheduler(), {[&] { return preset; }, [&] { return routing; }}, clock, sink());
    trigger.start();
    preset = c.presetAfter;
    routing = c.routingAfter;
    trigger.onAppStateChanged();
    EXPECT_EQ(passReasons(log), c.reasons) << c.name;
  }
}

TEST_F(GeoFetchSchedulerTest, AResumeRunsAPassOnlySixHoursAfterTheLastAndNeverWithoutRoutingOrPreset) {
  stale = {{kSite, SourceRole::geosite, false}};
  std::optional<std::string> preset = "p";
  bool routing = false;
  GeoFetchTrigger trigger(scheduler(), {[&] { return preset; }, [&] { return routing; }}, clock, sink());
  trigger.start();  // routing off: no pass, nothing remembered
  EXPECT_FALSE(trigger.lastPassAt());
  trigger.onLifecycle(Qt::ApplicationActive);
  EXPECT_FALSE(trigger.lastPassAt());

  routing = true;  // switched on without a change notice
  trigger.onLifecycle(Qt::ApplicationInactive);
  trigger.onLifecycle(Qt::ApplicationActive);
  const auto first = trigger.lastPassAt();
  ASSERT_TRUE(first);
  clock->advance(1h);
  trigger.onLifecycle(Qt::ApplicationActive);
  EXPECT_EQ(passReasons(log), (Strings{"resume"}));
  EXPECT_EQ(trigger.lastPassAt(), first);

  routing = false;
  clock->advance(6h);  // the periodic pass finds routing off
  EXPECT_EQ(trigger.lastPassAt(), first);
  routing = true;
  preset.reset();
  trigger.onLifecycle(Qt::ApplicationActive);
  EXPECT_EQ(trigger.lastPassAt(), first);
  preset = "p";
  trigger.onLifecycle(Qt::ApplicationActive);  // 7 h after the first
  EXPECT_EQ(passReasons(log), (Strings{"resume", "resume"}));
  EXPECT_EQ(trigger.lastPassAt(), clock->now());
}

}  // namespace
}  // namespace vexo::app::routing
