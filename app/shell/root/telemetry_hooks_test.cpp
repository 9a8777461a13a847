#include "app/shell/root/telemetry_hooks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace telemetry_hooks_test {

using namespace std::chrono_literals;

template <class T>
bool settleHook(const bridge::Future<T>& f) {
  return testing::runUntil([&] { return f.ready(); });
}

TEST(TelemetrySignatures, CrashSignatureIsSignedPaddedFnv64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "-340d631b7bdddcdb"},
      {"a", "-509c23b379fe1374"},
      {"thread 'main' panicked at core/src/lib.rs:1:1\n", "-41c48b9a74ada0dd"},
      {"p0", "08d59807b575ec6d"},         // positive, padded
      {"n1500", "-c8f1e6fbcc0c119"},      // negative, 16 characters with the sign
  };
  for (const auto& [text, signature] : cases) EXPECT_EQ(crashSignature(text), signature) << text;
}

TEST(TelemetrySignatures, EventKeysHashServerNamesOverUtf16) {
  EXPECT_EQ(serverNameHash(u""), "811c9dc5");
  EXPECT_EQ(serverNameHash(u"a"), "e40c292c");
  EXPECT_EQ(serverNameHash(u"Amsterdam"), "8dcfddb");  // no padding
  const std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string> cases[] = {
      {"switched", "slow", std::nullopt, "switched|slow"},
      {"nolive", std::nullopt, std::nullopt, "nolive|"},
      {"paused", "freeze", std::string("a"), "paused|freeze|e40c292c"},
      {"switched", std::nullopt, std::string("Zürich 🇨🇭"), "switched||5036ca28"},
  };
  for (const auto& [kind, reason, server, key] : cases) EXPECT_EQ(autoEventKey(kind, reason, server), key);
}

TEST(TelemetrySignatures, WatermarkSeenAndMarked) {
  struct Case {
    const char* name;
    TelemetryMap prefs;
    std::int64_t at;
    bool seen;
    TelemetryMap marked;  // after markAutoEventSeen(at, "k")
  };
  const Case cases[] = {
      {"nothing stored", TelemetryMap::object(), 100, false,
       TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"k"}}}},
      {"older", TelemetryMap{{"autoEventWatermark", 200}, {"autoEventSeen", {"x"}}}, 100, true,
       TelemetryMap{{"autoEventWatermark", 200}, {"autoEventSeen", {"x"}}}},
      {"same time, other key", TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"x"}}}, 100, false,
       TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"x", "k"}}}},
      {"same time, same key", TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"k"}}}, 100, true,
       TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"k"}}}},
      {"newer", TelemetryMap{{"autoEventWatermark", 100}, {"autoEventSeen", {"k"}}}, 101, false,
       TelemetryMap{{"autoEventWatermark", 101}, {"autoEventSeen", {"k"}}}},
      {"watermark not an integer", TelemetryMap{{"autoEventWatermark", "9"}}, 0, false,
       TelemetryMap{{"autoEventWatermark", 0}, {"autoEventSeen", {"k"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(autoEventSeen(c.prefs, c.at, "k"), c.seen);
    TelemetryMap marked = c.prefs;
    markAutoEventSeen(marked, c.at, "k");
    EXPECT_EQ(marked, c.marked);
  }
}

TEST(TelemetrySignatures, DayTextAndCounts) {
  EXPECT_EQ(utcDayText(common::Clock::TimePoint(std::chrono::seconds(1767225600))), "2026-01-01");
  EXPECT_EQ(utcDayText(common::Clock::TimePoint(std::chrono::seconds(1767225599))), "2025-12-31");
  EXPECT_FALSE(periodHasCounts(TelemetryMap{{"day", "2026-01-01"}, {"tags", {"tun"}}, {"servers", {{"a", {{"checks", 0}}}}}}));
  EXPECT_TRUE(periodHasCounts(TelemetryMap{{"day", "2026-01-01"}, {"servers", {{"a", {{"checks", 2}}}}}}));
}

// A day record as the statistics keep it: counted only while the consent
// flag the test sets is on.
struct FakeDayRecorder {
  bool counting = true;
  tunnels::DayStatistics day;
  int saves = 0;

  tunnels::StatisticsRecorder recorder() {
    tunnels::StatisticsRecorder r;
    r.update = [this](tunnels::StatisticsRecorder::Change change) -> bridge::Future<void> {
      bridge::Promise<void> done;
      if (!counting) {
        done.set_value();
        return done.future();
      }
      auto changing = change(day);
      changing.then([this, done](const bridge::Future<bool>& f) mutable {
        if (f.get()) ++saves;
        done.set_value();
      });
      return done.future();
    };
    return r;
  }
};

class TelemetryHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    support_ = dir_.path().toStdString();
    prefs_ = telemetryPrefsAtStart(support_);
    queue_ = tunnels::DiagnosticsQueue::open(support_, tunnels::kTelemetryQueueName);
  }

  void consent(bool on) {
    auto storing = prefs_->storeConsent(on);
    ASSERT_TRUE(settleHook(storing));
    days_.counting = on;
  }

  TelemetryStatistics stats() {
    TelemetryStatistics::Parts parts;
    parts.prefs = prefs_;
    parts.recorder = days_.recorder();
    parts.describe = [](const std::string& server) -> std::optional<std::string> {
      if (server == "unknown") return std::nullopt;
      return "srv-" + server;
    };
    parts.telemetryQueue = queue_;
    parts.clock = clock_;
    parts.dayJson = [](const tunnels::DayStatistics& day) {
      return TelemetryMap{{"day", "2026-01-01"}, {"resumed", day.autoChoice.resumed}};
    };
    parts.log = [this](const std::string& line) { lines_.push_back(line); };
    return TelemetryStatistics(std::move(parts));
  }

  TelemetryMap stored() {
    auto reading = prefs_->read();
    EXPECT_TRUE(settleHook(reading));
    return reading.get();
  }

  std::vector<tunnels::QueueItem> queued() {
    auto reading = queue_->readAll();
    EXPECT_TRUE(settleHook(reading));
    return reading.get();
  }

  QTemporaryDir dir_;
  std::filesystem::path support_;
  std::shared_ptr<TelemetryPrefs> prefs_;
  std::optional<tunnels::DiagnosticsQueue> queue_;
  FakeDayRecorder days_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::vector<std::string> lines_;
};

AutoEventApply countResumed() {
  return [](tunnels::AutoChoiceStatistics& s, const std::optional<std::string>& bucket) {
    ++s.resumed;
    if (bucket) ++s.serverEvents[*bucket];
  };
}

TEST_F(TelemetryHooksTest, AnEventCountsOncePerTimeAndKey) {
  consent(true);
  const TelemetryStatistics statistics = stats();
  AutoEventOptions slow{.server = std::string("nl"), .reason = std::string("slow"),
                        .countedReasons = kCountedSwitchReasons};
  struct Step {
    std::int64_t at;
    AutoEventOptions options;
    std::int64_t resumedAfter;
  };
  AutoEventOptions otherPause{.reason = std::string("manual"), .countedReasons = kCountedPauseReasons};
  const Step steps[] = {
      {100, slow, 1},
      {100, slow, 1},        // the same event again
      {101, slow, 2},        // later: counts
      {100, slow, 2},        // older than the watermark
      {101, otherPause, 2},  // a pause reason that is not counted
  };
  // Started together: the seen test and the mark of each run as one step.
  std::vector<bridge::Future<void>> running;
  for (const Step& s : steps) running.push_back(statistics.recordAutoEvent(s.at, "switched", countResumed(), s.options));
  for (auto& f : running) ASSERT_TRUE(settleHook(f));
  EXPECT_EQ(days_.day.autoChoice.resumed, 2);
  EXPECT_EQ(days_.day.autoChoice.serverEvents, (std::map<std::string, std::int64_t>{{"srv-nl", 2}}));
  const TelemetryMap prefs = stored();
  EXPECT_EQ(prefs["autoEventWatermark"], 101);
  EXPECT_EQ(prefs["autoEventSeen"], TelemetryMap::array({"switched|slow|" + serverNameHash(u"nl")}));
  EXPECT_EQ(prefs["period"], (TelemetryMap{{"day", "2026-01-01"}, {"resumed", 2}}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(TelemetryHooksTest, WithoutConsentNothingIsCounted) {
  const TelemetryStatistics statistics = stats();
  days_.counting = true;  // even a recorder that would count is not asked
  auto recording = statistics.recordAutoEvent(5, "resumed", countResumed());
  ASSERT_TRUE(settleHook(recording));
  auto rolling = statistics.rollDayAtStart();
  ASSERT_TRUE(settleHook(rolling));
  EXPECT_EQ(days_.day.autoChoice.resumed, 0);
  EXPECT_FALSE(std::filesystem::exists(prefs_->file()));
  EXPECT_TRUE(queued().empty());
}

TEST_F(TelemetryHooksTest, ServerSecondsAreClampedAndNeedADescription) {
  consent(true);
  const TelemetryStatistics statistics = stats();
  const std::tuple<std::int64_t, std::string, std::int64_t> cases[] = {
      {90000, "nl", 86400}, {-5, "nl", 86400}, {60, "nl", 86460}, {60, "unknown", 86460}};
  for (const auto& [seconds, server, held] : cases) {
    auto adding = statistics.addServerSeconds(seconds, server);
    ASSERT_TRUE(settleHook(adding));
    EXPECT_EQ(days_.day.heldSeconds["srv-nl"], held);
  }
  EXPECT_FALSE(days_.day.heldSeconds.contains("srv-unknown"));
}

TEST_F(TelemetryHooksTest, AFinishedDayIsQueuedOnlyWhenItCounted) {
  struct Case {
    const char* name;
    TelemetryMap period;
    bool cleared;
    bool queued;
  };
  const Case cases[] = {
      {"yesterday, no counts", TelemetryMap{{"day", "2025-12-31"}, {"crashes", 0}}, true, false},
      {"yesterday, counted", TelemetryMap{{"day", "2025-12-31"}, {"crashes", 1}}, true, true},
      {"today", TelemetryMap{{"day", "2026-01-01"}, {"crashes", 1}}, false, false},
  };
  consent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writing = queue_->clear();
    ASSERT_TRUE(settleHook(writing));
    auto placing = prefs_->update([&](TelemetryMap& map) {
      map["period"] = c.period;
      return true;
    });
    ASSERT_TRUE(settleHook(placing));
    auto rolling = stats().rollDayAtStart();
    ASSERT_TRUE(settleHook(rolling));
    EXPECT_EQ(!stored().contains("period"), c.cleared);
    const auto items = queued();
    ASSERT_EQ(items.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(items[0]["day"], "2025-12-31");
      EXPECT_EQ(items[0]["_queuedAt"], 1767225600);
      EXPECT_TRUE(items[0]["recordId"].is_string());
    }
  }
}

PanicLogReader panicText(std::optional<std::string> text, int* reads) {
  return [text, reads] {
    ++*reads;
    bridge::Promise<std::optional<std::string>> done;
    done.set_value(text);
    return done.future();
  };
}

TEST_F(TelemetryHooksTest, ACrashLogCountsOnceAndBlankOrWithoutConsentNever) {
  int reads = 0;
  // Without consent the log is not even read.
  auto first = checkCrashMarkerAtStart(stats(), panicText("boom", &reads));
  ASSERT_TRUE(settleHook(first));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(days_.day.crashes, 0);

  consent(true);
  for (int start = 0; start < 2; ++start) {
    auto checking = checkCrashMarkerAtStart(stats(), panicText("boom", &reads));
    ASSERT_TRUE(settleHook(checking));
  }
  EXPECT_EQ(days_.day.crashes, 1);
  EXPECT_EQ(stored()["crashMarker"], crashSignature("boom"));

  auto blank = checkCrashMarkerAtStart(stats(), panicText(" \n\t", &reads));
  ASSERT_TRUE(settleHook(blank));
  auto none = checkCrashMarkerAtStart(stats(), panicText(std::nullopt, &reads));
  ASSERT_TRUE(settleHook(none));
  EXPECT_EQ(days_.day.crashes, 1);
  EXPECT_EQ(stored()["crashMarker"], crashSignature("boom"));
}

TEST_F(TelemetryHooksTest, ThePanicLogComesFromTheCoresPath) {
  testing::FakeCoreApi core;
  const std::filesystem::path log = support_ / "panic.log";
  std::ofstream(log) << "thread 'main' panicked at core/src/lib.rs:1:1\n";
  const PanicLogReader reader = corePanicLogReader(core.api());

  core.answer(bridge::id::panic_log_path, std::optional<std::string>(log.string()));
  auto found = reader();
  ASSERT_TRUE(settleHook(found));
  EXPECT_EQ(found.get(), std::optional<std::string>("thread 'main' panicked at core/src/lib.rs:1:1\n"));

  core.answer(bridge::id::panic_log_path, std::optional<std::string>((support_ / "missing.log").string()));
  auto missing = reader();
  ASSERT_TRUE(settleHook(missing));
  EXPECT_FALSE(missing.get());

  core.answer(bridge::id::panic_log_path, std::optional<std::string>());
  auto unnamed = reader();
  ASSERT_TRUE(settleHook(unnamed));
  EXPECT_FALSE(unnamed.get());
}

}  // namespace telemetry_hooks_test
}  // namespace vexo::app::shell
