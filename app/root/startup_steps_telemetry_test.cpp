// The statistics and country-database steps of start-up on the scripted
// core: a fresh home has the switch off and writes nothing; the shipped
// country database is loaded; a crash counts once the switch is on.
#include "app/root/startup_steps_telemetry.hpp"
#include "app/root/startup_steps_geo.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>

#include "app/root/startup_steps_tunnels.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/connection_statistics.hpp"
#include "app/tunnels/control/report_actions.hpp"
#include "app/tunnels/control/report_delivery.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace startup_telemetry_test {

// Lets pending work run until the future is ready and tells whether it became so. Ready does not
// mean successful: a failed future is ready too, so a caller that needs the outcome calls `get()`
// afterwards.
template <class T>
bool settleStep(const bridge::Future<T>& f) {
  return testing::runUntil([&] { return f.ready(); });
}

// Each test gets a new fixture, so a new temporary folder, scripted core and context. The steps
// leave their results in `context_`, and a later step finds them there, so the order of the `run`
// calls in a test is part of what it checks.
class StartupTelemetrySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    support_ = std::filesystem::path(dir_.path().toStdString()) / "support";
    assets_ = std::filesystem::path(dir_.path().toStdString()) / "assets";
    // Only the assets folder is made here. The support folder stays missing, as in a fresh home,
    // and the steps have to create what they need below it.
    std::filesystem::create_directories(assets_ / "geo");
    // These seven bytes stand for the shipped country database; the country test compares both
    // their text and their count.
    std::ofstream(assets_ / "geo" / "dbip-country-lite.mmdb") << "shipped";
    context_.api = &core_.api();
    context_.app_support = support_;
    context_.assets_folder = assets_;
  }

  // Runs one step to its end. `get()` rethrows what a failed step threw, which fails the test. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void run(bridge::Future<void> (*step)(StartupContext&)) {
    auto running = step(context_);
    ASSERT_TRUE(settleStep(running));
    running.get();
  }

  QTemporaryDir dir_;
  std::filesystem::path support_;
  std::filesystem::path assets_;
  testing::FakeCoreApi core_;
  // Declared last and so destroyed first: the objects the steps built go before the core that
  // `api` points to and before the temporary folder is removed.
  StartupContext context_;
};

TEST_F(StartupTelemetrySteps, AFreshHomeHasTheSwitchOffAndWritesNothing) {
  run(&telemetrySwitchStep);
  run(&telemetryQueueStep);
  ASSERT_TRUE(context_.telemetry_switch);
  EXPECT_FALSE(context_.telemetry_switch->enabled());
  // The screens must find the very object the context holds, hence the comparison of pointers.
  EXPECT_EQ(context_.providers.find<diagnostics::TelemetryModel>(), context_.telemetry_switch.get());
  EXPECT_TRUE(std::filesystem::is_directory(support_ / "diagnostics"));
  // Reading a switch that was never stored must not create its file; only the folder is there.
  EXPECT_FALSE(std::filesystem::exists(support_ / "diagnostics" / "telemetry.json"));
  ASSERT_TRUE(context_.telemetry_sender);
  // The sender exists but has nowhere to send to in this set-up, so no test here can upload.
  EXPECT_FALSE(context_.telemetry_sender->configured());
  ASSERT_TRUE(context_.telemetry_queue);
  EXPECT_EQ(context_.telemetry_queue->file(), support_ / "diagnostics" / "telemetry-queue.json");

  // With the switch off a panic log is neither marked nor counted.
  core_.answer(bridge::id::panic_log_path, std::optional<std::string>((support_ / "panic.log").string()));
  // The support folder exists by now, because the queue step made "diagnostics" below it; earlier
  // this write would silently fail.
  std::ofstream(support_ / "panic.log") << "boom";
  run(&statisticsRecorderStep);
  run(&rollDayStep);
  run(&crashMarkerStep);
  // The crash check is only started by its step. Without this turn of the loop the file could be
  // missing merely because nothing had run yet.
  testing::runPending();
  EXPECT_FALSE(std::filesystem::exists(support_ / "diagnostics" / "telemetry.json"));
}

TEST_F(StartupTelemetrySteps, ACrashCountsOnTheDayRecordOnceConsentIsStored) {
  run(&telemetrySwitchStep);
  // The switch goes on before the recorder exists, so the recorder finds statistics allowed from
  // its first step.
  auto on = context_.telemetry_switch->setEnabled(true);
  ASSERT_TRUE(settleStep(on));
  run(&telemetryQueueStep);
  run(&statisticsRecorderStep);
  ASSERT_TRUE(context_.statistics_recorder);
  core_.answer(bridge::id::panic_log_path, std::optional<std::string>((support_ / "panic.log").string()));
  std::ofstream(support_ / "panic.log") << "boom";
  run(&rollDayStep);
  // The check is started, not awaited: its steps end before a later step
  // of the recorder's chain.
  const auto crashes = [&]() -> std::int64_t {
    // Takes one reading of today's crash count. `noteExperiments` serves only as the later step of
    // the chain: once it has settled, what was queued before it has been written.
    testing::runPending();
    auto flushing = context_.statistics_recorder->noteExperiments();
    EXPECT_TRUE(settleStep(flushing));
    auto reading = context_.telemetry_prefs->readPeriod();
    EXPECT_TRUE(settleStep(reading));
    // -1 means that there is no day record at all, which keeps that case apart from a record with
    // 0 crashes.
    return reading.get() ? reading.get()->crashes : -1;
  };
  run(&crashMarkerStep);
  ASSERT_TRUE(testing::runUntil([&] { return crashes() == 1; }));
  run(&crashMarkerStep);  // the same log at the next start counts no more
  // Every reading runs pending work and waits for the recorder's chain again, so a second count
  // that arrives late would still be caught.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(crashes(), 1);
  auto marker = context_.telemetry_prefs->crashMarker();
  ASSERT_TRUE(settleStep(marker));
  // The marker is the hash of the log's text, which is how the second run recognises the same
  // crash.
  EXPECT_EQ(marker.get(), std::optional<std::string>(diagnostics::crashMarkerHash("boom")));
}

// A day of an earlier date found at start-up goes to the day-record queue
// in its upload form; today's record starts afresh.
TEST_F(StartupTelemetrySteps, AnEarlierDayFoundAtStartUpIsQueuedForUpload) {
  run(&telemetrySwitchStep);
  ASSERT_TRUE(settleStep(context_.telemetry_switch->setEnabled(true)));
  run(&telemetryQueueStep);
  run(&statisticsRecorderStep);
  // Any date before today will do; the record is stored directly, as if an earlier run had left it
  // behind.
  diagnostics::DayStatistics earlier("2020-02-02");
  earlier.crashes = 1;
  // 119 seconds is one short of two minutes. The upload form below has whole minutes, rounded
  // down: 119 / 60 gives 1.
  earlier.autoSelect.members.at({"vless", "", "", ""}).heldSec = 119;
  ASSERT_TRUE(settleStep(context_.telemetry_prefs->storePeriod(earlier)));
  run(&rollDayStep);
  std::vector<tunnels::QueueItem> items;
  // The change of day is started and not awaited, so the queue is read again and again until the
  // item turns up.
  ASSERT_TRUE(testing::runUntil([&] {
    auto reading = context_.telemetry_queue->readAll();
    if (!settleStep(reading)) return false;
    items = reading.get();
    return !items.empty();
  }));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["periodDay"], "2020-02-02");
  EXPECT_EQ(items[0]["crashes"], 1);
  EXPECT_EQ(items[0]["autoSelect"]["members"][0]["heldMin"], 1);
  // These two fields are not in the stored day; they are added on its way into the queue.
  EXPECT_TRUE(items[0]["recordId"].is_string());
  EXPECT_TRUE(items[0]["_queuedAt"].is_number_integer());
  auto period = context_.telemetry_prefs->readPeriod();
  ASSERT_TRUE(settleStep(period));
  // The earlier day has left its old place, and no empty record for today was written instead of
  // it.
  EXPECT_FALSE(period.get().has_value());
}

// The recorder plugs into the corporate controller's seam: its counters
// land on today's record.
TEST_F(StartupTelemetrySteps, TheCorporateCountersGoToTheDayRecord) {
  run(&telemetrySwitchStep);
  ASSERT_TRUE(settleStep(context_.telemetry_switch->setEnabled(true)));
  run(&statisticsRecorderStep);
  // The seam is built straight from the recorder, so this test needs neither a corporate
  // controller nor the telemetry queue.
  const auto seam = corporateStatisticsOf(context_.statistics_recorder);
  ASSERT_TRUE(settleStep(seam->count("signIns")));
  ASSERT_TRUE(settleStep(seam->count("reconnects")));
  ASSERT_TRUE(settleStep(seam->countKeyed("ends", "gave_up")));
  ASSERT_TRUE(settleStep(seam->countKeyed("channels", "dtls12")));
  ASSERT_TRUE(settleStep(seam->countKeyed("signInFailures", "sso_required")));
  auto reading = context_.telemetry_prefs->readPeriod();
  ASSERT_TRUE(settleStep(reading));
  ASSERT_TRUE(reading.get().has_value());
  // Plain counters appear even when nothing raised them, such as "signedIn" with 0, while the
  // keyed ones list just the keys that were counted.
  EXPECT_EQ(reading.get()->toJson()["corporate"],
            nlohmann::ordered_json::parse(R"({"signIns":1,"signedIn":0,"signInsCancelled":0,
                "signInFailures":{"sso_required":1},"connected":0,"reconnects":1,"ends":{"gave_up":1},
                "channels":{"dtls12":1}})"));
}

// The routing issues kept before the connection-event reporter existed and
// later ones reach the day record: a rule-list problem is counted and recorded as an error.
TEST_F(StartupTelemetrySteps, RoutingIssueCodesReachTheDayRecord) {
  context_.routing_issues = std::make_shared<routing::RoutingIssuesModel>();
  // Added before the recorder and the reporter exist: the reporter step has to pick up issues that
  // are already in the model.
  context_.routing_issues->add({.kind = tunnels::RoutingIssueKind::downloadFailed, .key = "k1", .subject = "s"});
  run(&telemetrySwitchStep);
  ASSERT_TRUE(settleStep(context_.telemetry_switch->setEnabled(true)));
  run(&statisticsRecorderStep);
  run(&connectionEventReporterStep);
  // The reporter's step does not wait for the issue to be written, so the record is polled until
  // the key appears.
  ASSERT_TRUE(testing::runUntil([&] {
    auto reading = context_.telemetry_prefs->readPeriod();
    return settleStep(reading) && reading.get().has_value() && reading.get()->toJson().contains("ruleSetErrors");
  }));
  auto reading = context_.telemetry_prefs->readPeriod();
  ASSERT_TRUE(settleStep(reading));
  EXPECT_EQ(reading.get()->toJson()["ruleSetErrors"],
            nlohmann::ordered_json::parse(R"({"rule_list_download_failed":1})"));
}

TEST_F(StartupTelemetrySteps, SwitchingStatisticsOffEmptiesTheDayRecordsAndTheErrorSamples) {
  run(&telemetrySwitchStep);
  auto on = context_.telemetry_switch->setEnabled(true);
  ASSERT_TRUE(settleStep(on));
  run(&telemetryQueueStep);
  ASSERT_TRUE(context_.sharing_off_listener);
  const auto diagnostics = support_ / "diagnostics";
  // Both queues are filled by writing their files directly, after the queue step, so that
  // switching off has something to remove.
  std::ofstream(diagnostics / "telemetry-queue.json") << R"([{"recordId":"d1"}])";
  std::ofstream(diagnostics / "error-sample-queue.json") << R"([{"sampleId":"s1"}])";
  auto off = context_.telemetry_switch->setEnabled(false);
  ASSERT_TRUE(settleStep(off));
  // Settling the switch does not settle the clearing that it sets off; without this wait the files
  // could be read too early.
  ASSERT_TRUE(settleStep(context_.sharing_off_listener->lastClearing()));
  for (const char* name : {"telemetry-queue.json", "error-sample-queue.json"}) {
    SCOPED_TRACE(name);
    std::ifstream in(diagnostics / name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is parsed first, so the check is about items left in the queue and not about how an
    // empty queue is written.
    EXPECT_TRUE(tunnels::parseQueueText(text).empty()) << text;
  }
}

TEST_F(StartupTelemetrySteps, TheCountryDatabaseStepLoadsTheShippedCopyBesideStartUp) {
  // The scripted core answers the load with 7, and `sizeBytes` must hand on that answer.
  core_.answer(bridge::id::geo_load_db, std::uint64_t{7});
  run(&countryDatabaseStep);
  ASSERT_TRUE(context_.country_database);
  // The step returns before the database is loaded; `ready()` is the future of the load itself.
  auto ready = context_.country_database->ready();
  ASSERT_TRUE(settleStep(ready));
  EXPECT_TRUE(context_.country_database->loaded());
  EXPECT_EQ(context_.country_database->source(), CountryDatabaseSource::bundled);
  EXPECT_EQ(context_.country_database->sizeBytes(), 7u);
  EXPECT_EQ(core_.calls(bridge::id::geo_load_db), 1);
  const auto [bytes] = core_.lastArgs<std::vector<std::uint8_t>>(bridge::id::geo_load_db);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "shipped");
}

TEST_F(StartupTelemetrySteps, TheQueueIsFlushedOnConnectOnlyWhenAControllerExists) {
  run(&telemetrySwitchStep);
  run(&telemetryQueueStep);
  EXPECT_TRUE(context_.statistics_uploader);
  // With no controller there are no connects to follow: the uploader exists, but nothing triggers
  // it.
  EXPECT_FALSE(context_.telemetry_uploads);

  // `storeStep` returns early without a secure store, and `controllerStep` then returns early
  // without the store, so this line is needed for a controller to exist at all.
  context_.secrets = std::make_shared<uikit::FakeSecureStorage>();
  run(&startup_tunnels::storeStep);
  run(&startup_tunnels::controllerStep);
  ASSERT_TRUE(context_.controller);
  // The queue step runs a second time on the same context, now with a controller to attach to.
  run(&telemetryQueueStep);
  EXPECT_TRUE(context_.telemetry_uploads);
}

}  // namespace startup_telemetry_test
}  // namespace vexo::app::shell
