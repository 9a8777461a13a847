// The statistics wiring of start-up: the counters the reconnector and the
// controller call land in their buckets, the feature-tag listener queues a
// step only for a new tag set, the automatic-group events wait for the
// feed, and nothing leaves for the report endpoint (a real HTTPS endpoint
// of the test on loopback) unless sharing is on when a connect sends.
#include "app/root/startup_steps_telemetry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/report_sink_test_support.hpp"
#include "app/diagnostics/statistics/auto_group_statistics_feed.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/root/startup_steps_report.hpp"
#include "app/root/startup_steps_tunnels.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/diagnostics_queue.hpp"
#include "app/tunnels/control/report_actions.hpp"
#include "app/tunnels/control/report_delivery.hpp"
#include "app/tunnels/store/store_test_support.hpp"

namespace vexo::app::shell {
namespace {

using diagnostics::StatisticsJson;
using tunnels::QueueItem;

class StartupStatisticsWiring : public testing_support::StartupStepTest {
 protected:
  template <class T>
  T settled(bridge::Future<T> f) {
    EXPECT_TRUE(app::testing::runUntil([&] { return f.ready(); }));
    if constexpr (!std::is_void_v<T>) return f.get();
    else f.get();
  }
  void sharing(bool on) { settled(context.telemetry_switch->setEnabled(on)); }
  // Today's record once every step queued before has run (a change-of-day
  // check on today's record changes nothing).
  StatisticsJson today() {
    settled(context.statistics_recorder->rollOverAtStart());
    const auto period = settled(context.telemetry_prefs->readPeriod());
    return period ? period->toJson() : StatisticsJson();
  }
  tunnels::DiagnosticsQueue queue(const char* name) {
    return tunnels::DiagnosticsQueue::open(*context.app_support, name);
  }
};

TEST_F(StartupStatisticsWiring, OutagesReconnectsAndNetworkChangesLandInTheirBuckets) {
  countOutage(context, 10);  // no recorder yet: nothing, and no crash
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  run(&telemetrySwitchStep);
  sharing(true);
  run(&statisticsRecorderStep);
  // The controller's outage and download-check callbacks go the same way.
  context.controller->offlineHook(10);
  countOutage(context, 600);
  countReconnect(context, 999, true);
  countReconnect(context, 1000, false);
  const struct {
    const char* from;
    const char* to;
  } changes[] = {{"wifi", "none"}, {"lan", "none"}, {"none", "mobile"}, {"lan", "wifi"}, {"ethernet", "bluetooth"}};
  for (const auto& change : changes) countNetworkChange(context, change.from, change.to);
  const StatisticsJson network = today()["network"];
  EXPECT_EQ(network["noInternet"], StatisticsJson::parse(R"({"periods":2,
      "secBuckets":{"<10s":0,"10-60s":1,"1-10m":0,">10m":1}})"));
  EXPECT_EQ(network["reconnectAfterSwitch"], StatisticsJson::parse(R"({"ok":1,"failed":1,
      "msBuckets":{"<1s":1,"1-3s":1,"3-10s":0,">10s":0}})"));
  const StatisticsJson switches = network["switches"];
  EXPECT_EQ(switches.value("any>none", 0), 2) << switches.dump();
  EXPECT_EQ(switches.value("none>mobile", 0), 1) << switches.dump();
  EXPECT_EQ(switches.value("other>wifi", 0), 1) << switches.dump();
  EXPECT_EQ(switches.value("ethernet>other", 0), 1) << switches.dump();
  EXPECT_EQ(switches.size(), 4u) << switches.dump();
}

// A day stored without the tags that are on: a change that keeps the tag
// set (a new port) queues no tag step, a change of the set does.
TEST_F(StartupStatisticsWiring, OnlyAChangedTagSetQueuesTheFeatureTagStep) {
  context.app_state->experimentAiViaComss = true;
  run(&telemetrySwitchStep);
  sharing(true);
  run(&statisticsRecorderStep);
  run(&featureTagsStep);
  EXPECT_EQ(context.current_feature_tags, (std::set<std::string>{"ai-via-comss"}));
  const auto now = context.statistics_recorder->parts().clock->now();
  settled(context.telemetry_prefs->storePeriod(diagnostics::DayStatistics(diagnostics::dayStampOf(now))));

  context.app_state->mixedProxyPort = 7891;
  emit context.app_state->changed();
  EXPECT_FALSE(today().contains("experiments"));

  context.app_state->experimentAutoSelect = true;
  emit context.app_state->changed();
  EXPECT_EQ(context.current_feature_tags, (std::set<std::string>{"ai-via-comss", "auto"}));
  EXPECT_EQ(today()["experiments"].size(), 2u) << today().dump();
}

TEST_F(StartupStatisticsWiring, AutomaticGroupEventsWaitForTheFeedAndThenCount) {
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  run(&autoGroupEventQueueStep);
  using Kind = bridge::AutoGroupEventKind;
  context.controller->autoGroupEventHook({"auto-sub", 1, Kind{Kind::NoLive{}}});
  context.controller->autoGroupEventHook({"auto-sub", 2, Kind{Kind::NoLive{}}});
  EXPECT_EQ(context.auto_group_events->buffered(), 2u);
  run(&telemetrySwitchStep);
  sharing(true);
  run(&statisticsRecorderStep);
  run(&autoGroupStatisticsFeedStep);
  EXPECT_EQ(context.auto_group_events->buffered(), 0u);
  context.controller->autoGroupEventHook({"auto-sub", 3, Kind{Kind::NoLive{}}});
  EXPECT_TRUE(app::testing::runUntil([&] { return today()["autoSelect"].value("noLive", 0) == 3; })) << today().dump();
}

// What an error sample carries of the settings: five fields, never what
// the user typed (the LAN proxy's credentials).
TEST_F(StartupStatisticsWiring, TheSettingsSnapshotHoldsOnlyTheFiveSettings) {
  context.app_state->lanProxyUser = "alice";
  context.app_state->lanProxyPassword = "hunter22";
  context.app_state->tunEnabled = true;
  const QueueItem snapshot = settingsSnapshot(*context.app_state);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"backend", "tunEnabled", "systemProxyMode", "killSwitchEnabled", "logLevel"}));
  EXPECT_EQ(snapshot["backend"], "clash");
  EXPECT_EQ(snapshot["tunEnabled"], true);
  EXPECT_EQ(snapshot.dump().find("hunter22"), std::string::npos);
}

class StartupStatisticsConsent : public StartupStatisticsWiring {
 protected:
  void SetUp() override {
    if (const auto why = sink.start(std::filesystem::path(dir.path().toStdString()) / "tls")) GTEST_SKIP() << *why;
    context.report_settings = std::make_shared<const tunnels::ReportSenderSettings>(
        tunnels::ReportSenderSettings{sink.endpoint(), "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk", sink.ca()});
    run(&startup_tunnels::storeStep);
    run(&startup_tunnels::controllerStep);
    run(&telemetrySwitchStep);
    run(&telemetryQueueStep);
    run(&statisticsRecorderStep);
    run(&errorSampleReporterStep);
    run(&connectionEventReporterStep);
  }
  // One day record and one error sample, queued just now.
  void queueBoth() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    QueueItem day = QueueItem::object();
    day["recordId"] = "d-" + std::to_string(++queued);
    day["_queuedAt"] = now;
    QueueItem sample = QueueItem::object();
    sample["sampleId"] = "s-" + std::to_string(queued);
    sample["_queuedAt"] = now;
    settled(queue(tunnels::kTelemetryQueueName).writeAll({day}));
    settled(queue(tunnels::kErrorSampleQueueName).writeAll({sample}));
  }
  bool bothEmpty() {
    return settled(queue(tunnels::kTelemetryQueueName).readAll()).empty() &&
           settled(queue(tunnels::kErrorSampleQueueName).readAll()).empty();
  }
  // A change into connected, and back.
  void connectOnce() {
    context.controller->setPhase(
        tunnels::PhaseConnected{tunnels::store_testing::wireGuard("a"), std::nullopt, std::nullopt});
    context.controller->setPhase(tunnels::PhaseIdle{});
  }

  diagnostics::report_test_support::ReportSink sink;
  int queued = 0;
};

TEST_F(StartupStatisticsConsent, ConnectsPostNothingUntilSharingIsOnAndSwitchingOffEmptiesBothQueues) {
  queueBoth();
  connectOnce();
  ASSERT_TRUE(app::testing::runUntil([&] { return bothEmpty(); }));
  app::testing::runPending();
  EXPECT_TRUE(sink.requests().empty());

  sharing(true);
  queueBoth();
  connectOnce();
  ASSERT_TRUE(app::testing::runUntil([&] { return sink.requests().size() == 2 && bothEmpty(); }));
  std::vector<std::string> kinds;
  for (const auto& request : sink.requests())
    kinds.push_back(QueueItem::parse(request.body.toStdString())["kind"].get<std::string>());
  std::sort(kinds.begin(), kinds.end());  // the two uploads run side by side
  EXPECT_EQ(kinds, (std::vector<std::string>{"error_sample", "telemetry"}));

  // Off drops both queues at once; on again does not bring them back.
  queueBoth();
  sharing(false);
  settled(context.sharing_off_listener->lastClearing());
  EXPECT_TRUE(bothEmpty());
  sharing(true);
  EXPECT_TRUE(bothEmpty());
  connectOnce();
  app::testing::runPending();
  EXPECT_TRUE(settled(context.error_sampler->latestErrorSample()) == std::nullopt);
  EXPECT_EQ(sink.requests().size(), 2u);
}

}  // namespace
}  // namespace vexo::app::shell
