/*
 * Drives the recorder, the error recorder, the automatic group feed, the crash check and the
 * replay of pending lines against a prefs file in a temporary directory, with a clock that is
 * moved by hand. The fixture gives its recorder callbacks that answer at once and keep finished
 * days and log lines in the fixture. Results are read back through TelemetryPrefs, so a count has
 * to be stored to be seen. The calls return futures, which settled() waits for before the next
 * check; where no future is at hand, a test waits behind a later step of the recorder's chain. The
 * hashes and the event queue are tested in two suites without the fixture.
 */
#include "app/diagnostics/statistics/statistics_recorder.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/diagnostics/statistics/auto_group_statistics_feed.hpp"
#include "app/diagnostics/statistics/crash_check.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until the future is ready, then hands out its value. A failed future throws
// from get(), so a step that fails also fails the test that waited for it here.
template <class T>
T settled(bridge::Future<T> f) {
  // An ASSERT_ macro returns without a value and does not compile in a function returning T, hence
  // EXPECT_TRUE.
  EXPECT_TRUE(app::testing::runUntil([&] { return f.ready(); }));
  if constexpr (!std::is_void_v<T>) return f.get();
  else f.get();
}

// A future that is fulfilled before it is returned, so a step waiting on it depends on no other
// event.
template <class T>
bridge::Future<T> ready(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

// Each test gets its own directory, clock and recorder. Statistics start switched off, as no prefs
// file exists yet, so a test that expects counts calls switchOn() first.
class StatisticsRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::ensureQtApp();
    prefs = TelemetryPrefs::open(support());
    StatisticsRecorder::Parts parts;
    parts.prefs = prefs;
    // The clock is shared with the fixture: advancing it between two calls changes the date that
    // the next step sees.
    parts.clock = clock;
    // Every key is the protocol of its shape; "unknown" has none.
    parts.resolveShape = [](std::string key) -> bridge::Future<std::optional<StatisticsShape>> {
      if (key == "unknown") return ready<std::optional<StatisticsShape>>(std::nullopt);
      return ready<std::optional<StatisticsShape>>(StatisticsShape{key, "", "", ""});
    };
    // Finished days land in queued in the order they are handed over, and the returned future is
    // already fulfilled, so the step goes straight on to its new day.
    parts.enqueueDay = [this](DayStatistics day) {
      queued.push_back(std::move(day));
      bridge::Promise<void> done;
      done.set_value();
      return done.future();
    };
    // The set is read anew at each call, so a test can change experiments after the recorder was
    // built.
    parts.featureTagsNow = [this] { return experiments; };
    parts.log = [this](const std::string& line) { logLines.push_back(line); };
    recorder = std::make_shared<StatisticsRecorder>(std::move(parts));
  }

  std::filesystem::path support() const { return std::filesystem::path(dir.path().toStdString()); }
  std::filesystem::path file() const { return prefs->file(); }
  void switchOn() { settled(prefs->setEnabled(true)); }
  TelemetryMap stored() { return settled(prefs->read()); }
  // Reads today's stored record. A missing one fails the test but still yields an empty day, so
  // the checks after it can run.
  DayStatistics day() {
    const auto period = settled(prefs->readPeriod());
    EXPECT_TRUE(period.has_value());
    return period.value_or(DayStatistics{});
  }
  // The row of a protocol whose other three shape parts are empty, as the resolver above builds
  // it. A missing row reads as zeros, so a test that cares whether a row exists checks
  // shapes.size() as well.
  ConnectStatistics shape(const std::string& protocol) {
    const DayStatistics d = day();
    const ConnectStatistics* s = d.shapes.find({protocol, "", "", ""});
    return s != nullptr ? *s : ConnectStatistics{};
  }
  // Replaces the period inside the map just read, so the other entries go back as they were. This
  // plants days that the recorder itself would not make, such as one of an earlier date.
  void storeDay(const DayStatistics& d) {
    TelemetryMap map = stored();
    map["period"] = d.toJson();
    settled(prefs->write(map));
  }

  // Declared first and so destroyed last: the directory is still there while the prefs and the
  // recorder are torn down.
  QTemporaryDir dir;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<TelemetryPrefs> prefs;
  std::shared_ptr<StatisticsRecorder> recorder;
  std::vector<DayStatistics> queued;
  std::set<std::string> experiments;
  std::vector<std::string> logLines;
};

TEST_F(StatisticsRecorderTest, WithoutAStoredYesNothingIsCountedOrWritten) {
  // No file at all: statistics stay off until the user switches them on.
  settled(recorder->recordConnectStart(false, "vless"));
  settled(recorder->recordAutoSwitch(1000, "slow", "m1"));
  settled(recorder->recordCrash());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(settled(recorder->currentDay()), std::nullopt);
  // The string "true", the number 1, a missing key and text that is not JSON: none of the four
  // counts as a yes.
  for (const char* text : {R"({"enabled": "true"})", R"({"enabled": 1})", R"({})", "not json"}) {
    SCOPED_TRACE(text);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next step reads it.
    std::ofstream(file()) << text;
    settled(recorder->recordInboundDeath());
    settled(recorder->recordAutoNoLive(5000));
    const TelemetryMap map = stored();
    EXPECT_FALSE(map.contains("period"));
    // The watermark must stay away too, not just the day: an event that was not counted leaves no
    // trace of its time.
    EXPECT_FALSE(map.contains("autoEventWatermark"));
  }
}

TEST_F(StatisticsRecorderTest, TheFirstCountedEventAfterTheSwitchMakesTodaysRecord) {
  // The prefs were already opened in SetUp, so switching on has to cope with a directory that has
  // gone since.
  std::filesystem::remove_all(support() / "diagnostics");
  switchOn();
  settled(recorder->recordConnectStart(false, "vless"));
  settled(recorder->recordConnectSuccess(250, "vless"));
  // The blanks around the class are trimmed before it is looked up, so this counts under
  // "NoTraffic".
  settled(recorder->recordConnectFailure(true, "  NoTraffic ", "vless"));
  settled(recorder->recordAbandoned(true, "unknown"));              // no shape: nothing changes
  settled(recorder->recordConnectSuccess(std::nullopt, "trojan"));  // only the row
  ConnectStatistics expected;
  expected.manualAttempts = 1;
  expected.autoFailures = 1;
  expected.errorClasses.at("NoTraffic") = 1;
  // 250 ms falls into the second of the five buckets. The whole row is compared, so a failure that
  // also added an attempt would show here.
  expected.handshakeMs = {0, 1, 0, 0, 0};
  EXPECT_EQ(shape("vless"), expected);
  // The rows are "vless" and "trojan": a success without a time still makes its row, while
  // "unknown" makes none.
  EXPECT_EQ(day().shapes.size(), 2u);
  EXPECT_EQ(day().periodDay, "2026-01-01");
}

TEST_F(StatisticsRecorderTest, ADownloadCheckCountsItsCutCellularAndSilentParts) {
  switchOn();
  settled(recorder->recordDownloadCheck(true, true, true, "vless"));
  settled(recorder->recordDownloadCheck(true, false, false, "vless"));
  // Silent but not cut: it adds to the checks and the cellular checks, and to neither of the cut
  // counts. Of the three calls, just the first is cut, cellular and silent at once, so
  // downloadCutsSilent and downloadCutsCellular both end at 1.
  settled(recorder->recordDownloadCheck(false, true, true, "vless"));
  const ConnectStatistics s = shape("vless");
  EXPECT_EQ(s.downloadChecks, 3);
  EXPECT_EQ(s.downloadCuts, 2);
  EXPECT_EQ(s.downloadCutsSilent, 1);
  EXPECT_EQ(s.downloadChecksCellular, 2);
  EXPECT_EQ(s.downloadCutsCellular, 1);
}

TEST_F(StatisticsRecorderTest, AChangeOfDateQueuesTheFinishedDayUnlessItIsEmpty) {
  switchOn();
  settled(recorder->recordInboundDeath());
  clock->advance(24h);
  // This step finds the stored day of 2026-01-01, queues it with its inbound death, and counts the
  // crash in a new day, so the two counts end up in different records.
  settled(recorder->recordCrash());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].periodDay, "2026-01-01");
  EXPECT_EQ(queued[0].inboundDeaths, 1);
  EXPECT_EQ(day().periodDay, "2026-01-02");
  EXPECT_EQ(day().crashes, 1);
  EXPECT_EQ(day().inboundDeaths, 0);

  // A day that only saw experiments is dropped, not queued.
  DayStatistics yesterday("2026-01-01");
  // Experiments alone leave a day empty in the sense of the queue.
  yesterday.experiments = {"auto"};
  // This overwrites the stored day of 2026-01-02, so the next step again finds an earlier date.
  storeDay(yesterday);
  settled(recorder->recordInboundDeath());
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_EQ(day().inboundDeaths, 1);
}

// The stored day is two days old: what matters is that the date differs from today's, not that it
// is yesterday's.
TEST_F(StatisticsRecorderTest, TheStartUpCheckQueuesAnEarlierDayWithoutAnyEvent) {
  switchOn();
  DayStatistics earlier("2025-12-30");
  earlier.crashes = 2;
  storeDay(earlier);
  settled(recorder->rollOverAtStart());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].crashes, 2);
  // The old day is cleared and no new one takes its place; today's record waits for its first
  // counted event.
  EXPECT_FALSE(stored().contains("period"));
  // Today's day stays where it is.
  storeDay(DayStatistics("2026-01-01"));
  settled(recorder->rollOverAtStart());
  // Today's day has no counts, yet it is kept: emptiness decides about queueing a day of another
  // date, not about keeping today's.
  EXPECT_EQ(queued.size(), 1u);
  EXPECT_TRUE(stored().contains("period"));
}

TEST_F(StatisticsRecorderTest, AnUnreadablePeriodStartsTheDayAfreshAndIsNotQueued) {
  switchOn();
  TelemetryMap map = stored();
  // One count of the wrong type makes the whole period unreadable. Its date is an earlier one, so
  // a version that kept the readable parts could still try to queue it.
  map["period"] = {{"periodDay", "2025-12-30"}, {"crashes", "many"}};
  settled(prefs->write(map));
  settled(recorder->recordCrash());
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(day().crashes, 1);
}

// An event older than the stored watermark is dropped, and one at the same time is dropped when
// its id is already in the seen list. The id is made of the kind, the reason and the member's
// hash, so "slow" and "connect" at 2000 both count, while the second "slow" does not.
TEST_F(StatisticsRecorderTest, AutomaticGroupEventsCountOncePerTimeAndId) {
  switchOn();
  settled(recorder->recordAutoSwitch(2000, "slow", "m1"));
  settled(recorder->recordAutoSwitch(2000, "slow", "m1"));     // delivered twice
  settled(recorder->recordAutoSwitch(1000, "slow", "m2"));     // older than the watermark
  settled(recorder->recordAutoSwitch(2000, "connect", "m1"));  // same time, other id
  settled(recorder->recordAutoPause(2500, "other", "m1"));     // not a pause reason
  settled(recorder->recordAutoPause(2500, "handshake", "m1"));
  settled(recorder->recordAutoResume(2600, "m1"));
  settled(recorder->recordAutoNoLive(2700));
  const DayStatistics d = day();
  EXPECT_EQ(d.toJson()["autoSelect"]["switches"], StatisticsJson::parse(R"({"connect":1,"slow":1})"));
  EXPECT_EQ(d.autoSelect.pauses.size(), 1u);
  EXPECT_EQ(d.autoSelect.resumes, 1);
  EXPECT_EQ(d.autoSelect.noLive, 1);
  // Two switches to m1 and one handshake pause; the resume is counted for the group and not in the
  // member's row. The extra parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(*d.autoSelect.members.find({"m1", "", "", ""}), (AutoMemberStatistics{2, 1, 0, 0}));
  EXPECT_FALSE(d.autoSelect.members.contains({"m2", "", "", ""}));
  const TelemetryMap map = stored();
  EXPECT_EQ(map["autoEventWatermark"], 2700);
  // The seen list holds just the ids at the watermark's own time: once 2700 is the newest time,
  // the ids from 2000 to 2600 are no longer needed, as their events are now older than the
  // watermark.
  EXPECT_EQ(map["autoEventSeen"], TelemetryMap::array({"nolive|"}));
  // An empty reason keeps its separator, hence the two bars in a row.
  EXPECT_EQ(autoEventId("resumed", "", std::string("m1")), "resumed||" + memberHash("m1"));
}

TEST_F(StatisticsRecorderTest, HeldSecondsAreClampedToADayAndZeroMakesNoRow) {
  switchOn();
  settled(recorder->recordAutoHeld(100000, "m1"));
  settled(recorder->recordAutoHeld(0, "m2"));
  settled(recorder->recordAutoHeld(-5, "m3"));
  settled(recorder->recordAutoHeld(30, "unknown"));
  const DayStatistics d = day();
  // 100000 is cut to 86400. 0 and -5 both end as 0 seconds and make no row, and "unknown" has no
  // shape to file the 30 seconds under.
  ASSERT_EQ(d.autoSelect.members.size(), 1u);
  EXPECT_EQ(d.autoSelect.members.find({"m1", "", "", ""})->heldSec, 86400);
}

TEST_F(StatisticsRecorderTest, NetworkSwitchesReconnectsAndOfflinePeriodsFallIntoTheirBuckets) {
  switchOn();
  const std::vector<std::pair<std::string, std::string>> switches = {
      {"wifi", "none"}, {"mobile", "none"}, {"lan", "wifi"}, {"wifi", "mobile"}, {"wifi", "5g"}};
  // Going offline is filed under "any>none" whatever the former kind was, so the first two pairs
  // share one count. Kinds without a name of their own, here "lan" and "5g", become "other".
  for (const auto& [from, to] : switches) settled(recorder->recordNetworkSwitch(from, to));
  // The times sit on both sides of the bucket edges; the three below 3000 are reported as
  // successes, the other two as failures.
  for (const std::int64_t ms : {999, 1000, 2999, 3000, 10000})
    settled(recorder->recordReconnectAfterSwitch(ms < 3000, ms));
  for (const std::int64_t s : {9, 10, 599, 600}) settled(recorder->recordNoInternetPeriod(s));
  const NetworkStatistics n = day().network;
  EXPECT_EQ(day().toJson()["network"]["switches"],
            StatisticsJson::parse(R"({"wifi>mobile":1,"wifi>other":1,"other>wifi":1,"any>none":2})"));
  EXPECT_EQ(n.reconnectOk, 3);
  EXPECT_EQ(n.reconnectFailed, 2);
  // A time equal to an edge belongs to the upper bucket: 999 | 1000, 2999 | 3000 | 10000. Failed
  // reconnects are sorted in by their time as well.
  EXPECT_EQ(n.reconnectMsBuckets, (std::array<std::int64_t, 4>{1, 2, 1, 1}));
  EXPECT_EQ(n.noInternetPeriods, 4);
  // One period per bucket: 9 | 10 | 599 | 600, where 10 and 600 again belong to the upper side.
  EXPECT_EQ(n.noInternetSecBuckets, (std::array<std::int64_t, 4>{1, 1, 1, 1}));
}

TEST_F(StatisticsRecorderTest, CorporateAndRuleListCountsTakeOnlyTheirListedKeys) {
  switchOn();
  settled(recorder->recordCorporateSignIn());
  settled(recorder->recordCorporateSignedIn());
  settled(recorder->recordCorporateSignInCancelled());
  settled(recorder->recordCorporateSignInFailure("auth"));
  // An unlisted kind is dropped without a failure and without a key in the stored record; "bored"
  // and "made_up" below behave alike.
  settled(recorder->recordCorporateSignInFailure("nope"));
  settled(recorder->recordCorporateConnected());
  settled(recorder->recordCorporateReconnect());
  settled(recorder->recordCorporateEnd("gave_up"));
  settled(recorder->recordCorporateEnd("bored"));
  settled(recorder->recordCorporateChannel("dtls12"));
  settled(recorder->recordRuleListError("rule_list_empty_in_core"));
  settled(recorder->recordRuleListError("made_up"));
  const StatisticsJson json = day().toJson();
  EXPECT_EQ(json["corporate"], StatisticsJson::parse(R"({"signIns":1,"signedIn":1,"signInsCancelled":1,
      "signInFailures":{"auth":1},"connected":1,"reconnects":1,"ends":{"gave_up":1},"channels":{"dtls12":1}})"));
  EXPECT_EQ(json["ruleSetErrors"], StatisticsJson::parse(R"({"rule_list_empty_in_core":1})"));
}

TEST_F(StatisticsRecorderTest, ExperimentsJoinEveryDayHandedOutAndNoteExperimentsMakesNoDay) {
  switchOn();
  experiments = {"auto", "made-up"};
  settled(recorder->noteExperiments());
  EXPECT_FALSE(stored().contains("period"));
  settled(recorder->recordCrash());
  // The crash makes the day, and the day takes in the experiments switched on at that moment.
  // "made-up" is not a listed name and is left out.
  EXPECT_EQ(day().experiments, (std::set<std::string>{"auto"}));
  experiments = {"corporate"};
  settled(recorder->noteExperiments());
  // New names join those already stored: "auto" stays although it is no longer switched on, since
  // it was on during a part of the day.
  EXPECT_EQ(day().experiments, (std::set<std::string>{"auto", "corporate"}));
}

TEST_F(StatisticsRecorderTest, ErrorsAreCountedByKeyUpToFiftyAndOnlyNewOnesAreSampled) {
  switchOn();
  struct Sample {
    std::string network;
    std::optional<StatisticsJson> shape;
    ErrorKey key;
  };
  std::vector<Sample> samples;
  ErrorRecorder errors({recorder,
                        [&](std::string network, std::optional<StatisticsJson> shape, ErrorKey key) {
                          samples.push_back({network, shape, key});
                          bridge::Promise<void> done;
                          done.set_value();
                          return done.future();
                        },
                        [] { return std::string("wifi"); }});
  // Numbers are made generic in signatures: the messages differ by words.
  const auto message = [](int i) { return std::string("failure ") + char('a' + i / 26) + char('a' + i % 26); };
  // 51 different signatures, "failure aa" to "failure by". The first 50 fill the table; the last
  // one adds to the overflow and is not sampled.
  for (int i = 0; i < 51; ++i) settled(errors.record("ConnectFailed", message(i), "connect"));
  EXPECT_EQ(samples.size(), 50u);
  // A full table still counts an error whose key it already holds, so this raises the entry of i =
  // 3 to 2 and neither overflows nor samples. The network passed here takes the place of the
  // "wifi" callback.
  settled(errors.record("ConnectFailed", message(3), "connect", std::string("lan"), std::string("vless")));
  EXPECT_EQ(samples.size(), 50u);
  const DayStatistics d = day();
  EXPECT_EQ(d.errors.entries.size(), 50u);
  EXPECT_EQ(d.errors.overflow, 1);
  EXPECT_EQ(day().toJson()["errorsOverflow"], 1);
  // For i = 3 the letters are 'a' + 3 / 26 = 'a' and 'a' + 3 % 26 = 'd'.
  const ErrorKey& third = samples[3].key;
  EXPECT_EQ(third.signature, "failure ad");
  EXPECT_EQ(third.key, errorKeyHash("connect|ConnectFailed|failure ad"));
  const ErrorEntry* entry = d.errors.entries.find(third.key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->count, 2);
  EXPECT_EQ(d.toJson()["errors"][third.key]["network"], StatisticsJson::parse(R"({"wifi":1,"other":1})"));
  // The count by network includes the overflowed error, hence 51 and not 50; "lan" is filed under
  // "other".
  EXPECT_EQ(d.toJson()["network"]["failuresByNetwork"], StatisticsJson::parse(R"({"wifi":51,"other":1})"));
}

TEST_F(StatisticsRecorderTest, LikeErrorsShareTheirSignatureAndTheFirstCarriesTheShapeToTheSample) {
  switchOn();
  std::vector<std::optional<StatisticsJson>> shapes;
  ErrorRecorder errors({recorder,
                        [&](std::string, std::optional<StatisticsJson> shape, ErrorKey) {
                          shapes.push_back(std::move(shape));
                          bridge::Promise<void> done;
                          done.set_value();
                          return done.future();
                        },
                        [] { return std::string("mobile"); }});
  settled(errors.record("NoTraffic", "no traffic: 1500 timed out", "runtime", std::nullopt, std::string("vless")));
  // 1500 and 20 become the same generic part, so the signature and the key match the first
  // message: the entry is raised and no second sample is taken.
  settled(errors.record("NoTraffic", "no traffic: 20 timed out", "runtime", std::nullopt, std::string("vless")));
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0], StatisticsShape({"vless", "", "", ""}).toJson());
  const DayStatistics d = day();
  ASSERT_EQ(d.errors.entries.size(), 1u);
  const ErrorEntry& entry = d.errors.entries.begin()->second;
  EXPECT_EQ(entry.count, 2);
  EXPECT_EQ(entry.protocol, "vless");
  EXPECT_EQ(entry.transport, "");
  EXPECT_EQ(*entry.network.find("mobile"), 2);
}

TEST_F(StatisticsRecorderTest, AnUnlistedErrorSourceFailsWithAnArgumentError) {
  switchOn();
  // The future is kept instead of passed to settled(): a failed future is ready too, and its
  // exception is to be caught at get() below.
  auto failing = recorder->recordError("X", "wifi", "m", "somewhere");
  ASSERT_TRUE(app::testing::runUntil([&] { return failing.ready(); }));
  EXPECT_THROW(failing.get(), std::invalid_argument);
  // The failing step is logged once, besides the failure the caller gets.
  ASSERT_EQ(logLines.size(), 1u);
  // The chain goes on.
  settled(recorder->recordCrash());
  EXPECT_EQ(day().crashes, 1);
}

TEST_F(StatisticsRecorderTest, TheSamePanicLogCountsOneCrashOverTwoStarts) {
  std::string panic = "thread panicked at core\n";
  // The reader holds panic by reference, so the later assignments act like a new log found at the
  // next start.
  const PanicLogReader reader = [&panic] { return ready<std::optional<std::string>>(panic); };
  settled(checkCrashMarkerAtStart(recorder, reader));  // off: not even marked
  EXPECT_FALSE(stored().contains("crashMarker"));
  switchOn();
  // While statistics were off no marker was stored, so this log still counts at the first start
  // after the switch. The next start finds the same hash and counts nothing.
  settled(checkCrashMarkerAtStart(recorder, reader));
  settled(checkCrashMarkerAtStart(recorder, reader));
  EXPECT_EQ(day().crashes, 1);
  EXPECT_EQ(stored()["crashMarker"], crashMarkerHash(panic));
  panic = "   \n";
  // A log of nothing but blanks is no crash: the total of 2 below comes from the first log and
  // "another panic".
  settled(checkCrashMarkerAtStart(recorder, reader));
  panic = "another panic";
  settled(checkCrashMarkerAtStart(recorder, reader));
  EXPECT_EQ(day().crashes, 2);
  // Switching off keeps the marker, so the same log is not counted again.
  settled(prefs->setEnabled(false));
  EXPECT_EQ(stored()["crashMarker"], crashMarkerHash(panic));
}

TEST(StatisticsHashesTest, KeysAndMarkersAreFnv1aInTheirTextForms) {
  // FNV-1a 64 of "" is the offset basis; of "a" 0xaf63dc4c8601ec8c, negative.
  EXPECT_EQ(errorKeyHash(""), "cbf29ce484222325");
  // The top digit c sets the sign bit, so the value prints as a minus and its magnitude: 2^64 -
  // 0xcbf29ce484222325 = 0x340d631b7bdddcdb. The minus comes on top of the 16 digits.
  EXPECT_EQ(crashMarkerHash(""), "-340d631b7bdddcdb");
  EXPECT_EQ(errorKeyHash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(crashMarkerHash("a"), "-509c23b379fe1374");
  // FNV-1a 32 over UTF-16 units: "a" is 0xe40c292c.
  EXPECT_EQ(memberHash("a"), "e40c292c");
  // Without a member the third part and its bar are left out; the bar after the empty reason
  // stays.
  EXPECT_EQ(autoEventId("nolive", "", std::nullopt), "nolive|");
  EXPECT_EQ(autoEventId("paused", "handshake", std::string("a")), "paused|handshake|e40c292c");
}

TEST_F(StatisticsRecorderTest, TheFeedCountsTheRunningGroupsEventsByMemberKey) {
  switchOn();
  AutoGroupStatisticsFeed feed(recorder);
  using Kind = bridge::AutoGroupEventKind;
  settled(
      feed.onEvent({"auto-sub", 100, Kind{Kind::Switched{std::nullopt, "PROXY-m1", bridge::AutoSwitchReason::slow}}}));
  settled(
      feed.onEvent({"server-x", 200, Kind{Kind::Switched{std::nullopt, "PROXY-m2", bridge::AutoSwitchReason::slow}}}));
  settled(feed.onEvent({"auto-sub", 300, Kind{Kind::Paused{"PROXY-m1", 0, bridge::AutoPauseReason::freeze}}}));
  settled(feed.onEvent({"auto-sub", 400, Kind{Kind::NoLive{}}}));
  const DayStatistics d = day();
  // The member key is the tag without "PROXY-". The freeze pause lands in the third number, where
  // a handshake pause would raise the second. The events of "server-x" count nothing, so m2 has no
  // row.
  EXPECT_EQ(*d.autoSelect.members.find({"m1", "", "", ""}), (AutoMemberStatistics{1, 0, 1, 0}));
  EXPECT_EQ(d.autoSelect.members.size(), 1u);
  EXPECT_EQ(d.autoSelect.noLive, 1);
  // With nothing behind the prefix the tag is returned whole, so a member key does not become
  // empty.
  EXPECT_EQ(autoMemberKey("PROXY-"), "PROXY-");
}

// Only the listed reasons count a pause: "slow" is a reason to switch, and
// a reason the core added later has no name here.
TEST_F(StatisticsRecorderTest, APauseForAnUnlistedReasonCountsNothing) {
  switchOn();
  AutoGroupStatisticsFeed feed(recorder);
  using Kind = bridge::AutoGroupEventKind;
  settled(recorder->recordAutoPause(100, "slow", "m1"));
  // The cast makes a value outside the named reasons, as a newer core could send it.
  settled(feed.onEvent({"auto-sub", 200, Kind{Kind::Paused{"PROXY-m1", 0, static_cast<bridge::AutoPauseReason>(7)}}}));
  // Here the reason is a listed one, but the event belongs to another group than the one being
  // counted.
  settled(feed.onEvent({"server-x", 300, Kind{Kind::Paused{"PROXY-m1", 0, bridge::AutoPauseReason::freeze}}}));
  // Not even an empty day was made for the three events.
  EXPECT_FALSE(settled(prefs->readPeriod()).has_value());
}

// Events before the feed exists wait (the newest 128); attaching hands them
// over oldest first, and later events go straight through.
TEST(AutoGroupEventQueueTest, KeepsTheNewest128UntilTheConsumerTakesThemInOrder) {
  AutoGroupEventQueue queue;
  using Kind = bridge::AutoGroupEventKind;
  // 130 events into 128 places: 1 and 2 are pushed out, so the oldest one left is 3.
  for (std::uint64_t at = 1; at <= 130; ++at) queue.push({"auto-sub", at, Kind{Kind::NoLive{}}});
  EXPECT_EQ(queue.buffered(), AutoGroupEventQueue::kCapacity);
  std::vector<std::uint64_t> seen;
  queue.attach([&](const bridge::AutoGroupEvent& event) { seen.push_back(event.at_ms); });
  queue.push({"auto-sub", 131, Kind{Kind::NoLive{}}});
  // 128 waiting events and the one pushed after attaching. No event loop runs in this test, so the
  // consumer is called before attach() and push() return.
  ASSERT_EQ(seen.size(), 129u);
  EXPECT_EQ(seen.front(), 3u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 131u);
  EXPECT_EQ(queue.buffered(), 0u);
}

TEST_F(StatisticsRecorderTest, AnAttachedFeedCountsTheEventsThatWaited) {
  switchOn();
  AutoGroupEventQueue queue;
  using Kind = bridge::AutoGroupEventKind;
  // The times rise, because the recorder would drop a second "nolive|" event with the same time.
  for (std::uint64_t at = 1; at <= 3; ++at) queue.push({"auto-sub", at, Kind{Kind::NoLive{}}});
  auto feed = std::make_shared<const AutoGroupStatisticsFeed>(recorder);
  feed->attachQueue(queue);
  queue.push({"auto-sub", 4, Kind{Kind::NoLive{}}});
  ASSERT_TRUE(app::testing::runUntil([&] {
    // The feed gives the test no future to wait for. A step queued now runs behind the counts
    // queued before it, so once it has settled those counts are stored and the period can be read.
    settled(recorder->noteExperiments());
    const auto period = settled(prefs->readPeriod());
    return period && period->autoSelect.noLive == 4;
  }));
  feed.reset();  // the queue holds the feed only weakly
  queue.push({"auto-sub", 5, Kind{Kind::NoLive{}}});
  // Waits behind the chain once more, so that a count of event 5, had one been queued, would be
  // stored before the check.
  settled(recorder->noteExperiments());
  EXPECT_EQ(day().autoSelect.noLive, 4);
}

TEST_F(StatisticsRecorderTest, ReplayedLinesCountInOrderAndCarryTheLastNetworkToErrors) {
  switchOn();
  std::vector<std::string> networks;
  // The sampler is empty: a new error is counted and record() still has to finish without one.
  ErrorRecorder errors({recorder, {}, [] { return std::string("ethernet"); }});
  // The first error comes before the switch line and takes the current kind, "ethernet"; the
  // second takes "mobile" from that line. The unlisted source, the text that is not JSON and the
  // "ok" that is no boolean are skipped without failing the replay.
  settled(replayPendingStatisticsEvents(*recorder, errors,
                                        {R"({"t":"error","source":"connect","errorClass":"A","message":"one"})",
                                         R"({"t":"switch","from":"wifi","to":"mobile"})",
                                         R"({"t":"reconnect","ok":true,"ms":1500})",
                                         R"({"t":"download","zavira":"vless","cut":true,"net":"mobile"})",
                                         R"({"t":"error","source":"connect","errorClass":"B","message":"two"})",
                                         R"({"t":"error","source":"elsewhere","errorClass":"C","message":"x"})",
                                         "not json", R"({"t":"reconnect","ok":"yes","ms":1})"},
                                        [] { return std::string("ethernet"); }));
  const DayStatistics d = day();
  EXPECT_EQ(d.errors.entries.size(), 2u);
  // "ethernet" is counted under its own name, unlike "lan", which goes to "other".
  EXPECT_EQ(*d.network.failuresByNetwork.find("ethernet"), 1);
  EXPECT_EQ(*d.network.failuresByNetwork.find("mobile"), 1);
  EXPECT_EQ(d.network.reconnectOk, 1);
  EXPECT_EQ(shape("vless").downloadCutsCellular, 1);
}

TEST_F(StatisticsRecorderTest, ThePanicLogComesFromTheCoresPath) {
  app::testing::FakeCoreApi core;
  const std::filesystem::path log = support() / "panic.log";
  std::ofstream(log) << "thread 'main' panicked at core/src/lib.rs:1:1\n";
  // The reader is made before the core has an answer: it asks for the path each time it is called,
  // so the answers set below take effect one after the other.
  const PanicLogReader reader = corePanicLogReader(core.api());
  core.answer(bridge::id::panic_log_path, std::optional<std::string>(log.string()));
  EXPECT_EQ(settled(reader()), std::optional<std::string>("thread 'main' panicked at core/src/lib.rs:1:1\n"));
  core.answer(bridge::id::panic_log_path, std::optional<std::string>((support() / "missing.log").string()));
  // A path without a file, and below no path at all, both read as no log and not as a failure.
  EXPECT_FALSE(settled(reader()));
  core.answer(bridge::id::panic_log_path, std::optional<std::string>());
  EXPECT_FALSE(settled(reader()));
}

// Steps run in call order: a slow shape lookup holds the next step, and
// both counts land whole.
TEST_F(StatisticsRecorderTest, StepsRunInCallOrderAcrossASlowShapeLookup) {
  switchOn();
  std::vector<bridge::Promise<std::optional<StatisticsShape>>> held;
  // The copied parts share the prefs, so the counts of the second recorder are found by the
  // fixture's shape().
  StatisticsRecorder::Parts parts = recorder->parts();
  parts.resolveShape = [&](std::string) {
    held.emplace_back();
    return held.back().future();
  };
  StatisticsRecorder slow(std::move(parts));
  auto first = slow.recordConnectStart(false, "x");
  auto second = slow.recordAbandoned(false, "x");
  ASSERT_TRUE(app::testing::runUntil([&] { return held.size() == 1; }));
  // Gives the second step the chance to start too early; if it did, its lookup would add another
  // promise to held.
  app::testing::runPending();
  EXPECT_EQ(held.size(), 1u);  // the second waits for the first
  held[0].set_value(StatisticsShape{"vless", "", "", ""});
  ASSERT_TRUE(app::testing::runUntil([&] { return held.size() == 2; }));
  held[1].set_value(StatisticsShape{"vless", "", "", ""});
  settled(std::move(first));
  settled(std::move(second));
  // Each step reads the day, changes it and stores it whole. Had the two overlapped, the later
  // store would have written over the count of the earlier one.
  EXPECT_EQ(shape("vless").manualAttempts, 1);
  EXPECT_EQ(shape("vless").manualAbandoned, 1);
}

}  // namespace
}  // namespace vexo::app::diagnostics
