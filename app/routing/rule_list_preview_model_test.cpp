/*
 * Checks which preview state a load ends in for combinations of download and read results, and
 * that a disposed model stays as it was. The fixture scripts both sides: the scheduler's services
 * record each download and succeed or fail by a flag, and the preview source answers with stored
 * counts, an error, or a promise the test fulfils later. Tests set the flags, start loadPreview,
 * pump events until its future is ready and then look at stateOf.
 */
#include "app/routing/rule_list_preview_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/routing/geo_fetch_scheduler.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/routing/routing_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

using Status = ListPreviewState::Status;
using app::testing::runUntil;
using Counts = std::optional<common::RuleListCounts>;

const std::string kList = "https://lists.example/ads.txt";

// The preview source and the scheduler's downloads, scripted.
class RuleListPreviewModelTest : public ::testing::Test {
 protected:
  RuleListPreviewModelTest() {
    app::testing::ensureQtApp();
    services.staleSources = [](const std::string&) {
      return test_support::settledWith(std::vector<bridge::StaleSource>{});
    };
    // The lambda reads downloadFails when a download runs, so a test can change the flag after the
    // services are set up.
    services.downloadSource = [this](const std::string& url, bridge::SourceRole role, GeoFetchScheduler::Port) {
      downloads.push_back(url);
      roles.push_back(role);
      if (downloadFails) return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("offline")));
      return test_support::settledVoid();
    };
    services.tunnelPort = [] { return GeoFetchScheduler::Port{}; };
    services.readHolds = [] { return test_support::settledWith(std::optional<QString>{}); };
    services.writeHolds = [](const QString&) { return test_support::settledVoid(); };
  }

  RuleListPreviewModel::PreviewSource source() {
    return [this](const std::string& url) -> bridge::Future<Counts> {
      reads.push_back(url);
      if (readFails) return bridge::Future<Counts>::failure(std::make_exception_ptr(std::runtime_error("core down")));
      // With holdRead set, the read stays open until the test sets a value on the promise kept in
      // held.
      if (holdRead) {
        held.emplace_back();
        return held.back().future();
      }
      return test_support::settledWith(stored);
    };
  }
  // Made on first use and then shared within the test; resetting made gives the next caller a new
  // one.
  GeoFetchScheduler& scheduler() {
    if (!made) made = std::make_unique<GeoFetchScheduler>(issues, services, clock, "", [](const std::string&) {});
    return *made;
  }
  // The assertion is fatal only to this helper: on a timeout the test is marked failed but its
  // body goes on.
  void settle(const bridge::Future<void>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }

  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  RoutingIssuesModel issues{[](const std::string&) {}};
  GeoFetchScheduler::Services services;
  std::unique_ptr<GeoFetchScheduler> made;
  std::vector<std::string> downloads, reads;
  std::vector<bridge::SourceRole> roles;
  bool downloadFails = false, readFails = false, holdRead = false;
  Counts stored;
  std::vector<bridge::Promise<Counts>> held;
};

TEST_F(RuleListPreviewModelTest, TheOutcomeOfDownloadAndRead) {
  struct Case {
    const char* name;
    bool withScheduler;
    bool downloadFails;
    Counts stored;
    bool readFails;
    Status status;
    bool fresh;
  };
  const common::RuleListCounts counts{120, 3};
  const Case cases[] = {
      {"downloaded and read", true, false, counts, false, Status::ready, true},
      {"download failed, older copy", true, true, counts, false, Status::ready, false},
      {"download failed, nothing stored", true, true, std::nullopt, false, Status::failed, false},
      {"downloaded but nothing to read", true, false, std::nullopt, false, Status::missing, false},
      {"the read failed", true, false, counts, true, Status::failed, false},
      {"no scheduler, stored", false, false, counts, false, Status::ready, false},
      {"no scheduler, nothing stored", false, false, std::nullopt, false, Status::missing, false},
  };
  for (const Case& c : cases) {
    downloadFails = c.downloadFails;
    readFails = c.readFails;
    stored = c.stored;
    // Each case gets its own scheduler and an empty download log, so the count below belongs to
    // that case alone.
    made.reset();
    downloads.clear();
    RuleListPreviewModel model(source(), c.withScheduler ? &scheduler() : nullptr);
    auto loading = model.loadPreview(kList);
    settle(loading);
    const auto state = model.stateOf(kList);
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_EQ(state->status, c.status) << c.name;
    EXPECT_EQ(state->fresh, c.fresh) << c.name;
    EXPECT_EQ(state->preview.has_value(), c.status == Status::ready) << c.name;
    // Only a failed read leaves an exception in the state. A failed download with nothing stored
    // ends as failed too, but with a null error.
    EXPECT_EQ(static_cast<bool>(state->error), c.readFails) << c.name;
    EXPECT_EQ(downloads.size(), c.withScheduler ? 1U : 0U) << c.name;
  }
  // roles is not cleared between the cases, so the front entry is from the first case's download.
  EXPECT_EQ(roles.front(), bridge::SourceRole::list);
}

TEST_F(RuleListPreviewModelTest, LoadingShowsFirstAndDisposeStopsEverything) {
  holdRead = true;
  // Without a scheduler the load goes straight to the read, which holdRead keeps open.
  RuleListPreviewModel model(source());
  int notified = 0;
  QObject::connect(&model, &RuleListPreviewModel::changed, [&] { ++notified; });
  auto loading = model.loadPreview(kList);
  ASSERT_TRUE(runUntil([&] { return held.size() == 1; }));
  EXPECT_EQ(model.stateOf(kList)->status, Status::loading);
  EXPECT_EQ(notified, 1);
  model.dispose();
  // The read now finishes with valid counts, yet the state must stay loading and no second
  // notification may come.
  held.back().set_value(common::RuleListCounts{1, 0});
  settle(loading);
  EXPECT_EQ(model.stateOf(kList)->status, Status::loading);
  model.putState(kList, ListPreviewState{Status::missing, std::nullopt, nullptr, false});
  EXPECT_EQ(model.stateOf(kList)->status, Status::loading);
  EXPECT_EQ(notified, 1);
}

TEST_F(RuleListPreviewModelTest, WithoutASourceNothingHappens) {
  RuleListPreviewModel model(nullptr, &scheduler());
  // The missing source ends the load before the scheduler is asked, hence no state and no
  // download.
  settle(model.loadPreview(kList));
  EXPECT_FALSE(model.stateOf(kList).has_value());
  EXPECT_TRUE(downloads.empty());
}

}  // namespace
}  // namespace vexo::app::routing
