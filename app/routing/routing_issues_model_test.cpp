/*
 * Checks the issues model by its visible effects: the list, the number of `changed` signals, the
 * counter names raised and the lines logged. The fixture records these, but a counter is attached
 * by the test that wants one, since without it the names queue up inside the model. Several tests
 * set the notification count back to 0 after preparing the list, so that what they read belongs to
 * the step under test.
 */
#include "app/routing/routing_issues_model.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

using Strings = std::vector<std::string>;

using test_support::routingIssue;
using test_support::settledVoid;

class RoutingIssuesModelTest : public ::testing::Test {
 protected:
  RoutingIssuesModelTest() {
    testing::ensureQtApp();
    QObject::connect(&model, &RoutingIssuesModel::changed, [this] { ++notified; });
  }
  void attachRecordingCounter() {
    model.attachHook([this](const std::string& name) {
      raised.push_back(name);
      return settledVoid();
    });
  }

  // Declared before the model, whose sink writes here, so the log outlives it.
  Strings logs;
  RoutingIssuesModel model{[this](const std::string& line) { logs.push_back(line); }};
  int notified = 0;
  Strings raised;
};

TEST(RoutingIssueKinds, CounterNamesAndPerConnectKinds) {
  struct Case {
    RoutingIssueKind kind;
    std::optional<std::string_view> counter;
    bool perConnect;
  };
  // The two columns are independent: downloadFailed has a counter without being per-connect, and
  // the two kinds without a counter are not per-connect either.
  for (const Case c : {Case{RoutingIssueKind::checkFailed, std::nullopt, false},
                       Case{RoutingIssueKind::cleanupFailed, std::nullopt, false},
                       Case{RoutingIssueKind::downloadFailed, "rule_list_download_failed", false},
                       Case{RoutingIssueKind::entrySkipped, "preset_entry_skipped", true},
                       Case{RoutingIssueKind::failedInCore, "rule_list_empty_in_core", true},
                       Case{RoutingIssueKind::missingAtConnect, "rule_list_missing_at_connect", true}}) {
    EXPECT_EQ(counterNameOf(c.kind), c.counter);
    EXPECT_EQ(isPerConnectKind(c.kind), c.perConnect);
  }
}

TEST_F(RoutingIssuesModelTest, TheSameIssueTwiceIsKeptCountedAndNotifiedOnce) {
  attachRecordingCounter();
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://lists.example/a.txt"));
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://lists.example/a.txt"));
  EXPECT_EQ(model.issues().size(), 1u);
  EXPECT_EQ(model.newIssueCount(), 1);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(raised, Strings{"rule_list_download_failed"});
  // The same key under another kind is another issue.
  model.add(routingIssue(RoutingIssueKind::missingAtConnect, "https://lists.example/a.txt"));
  EXPECT_EQ(model.issues().size(), 2u);
  EXPECT_EQ(model.indexOf(RoutingIssueKind::missingAtConnect, "https://lists.example/a.txt"), 1);
  EXPECT_EQ(model.indexOf(RoutingIssueKind::failedInCore, "https://lists.example/a.txt"), -1);
}

TEST_F(RoutingIssuesModelTest, ResolvingRemovesAndAnAbsentIssueDoesNotNotify) {
  model.add(routingIssue(RoutingIssueKind::checkFailed, "stale-check:Work"));
  EXPECT_TRUE(model.hasUnacknowledged());
  notified = 0;
  // Same kind, other key: the pair does not match, so nothing is removed.
  model.resolve(RoutingIssueKind::checkFailed, "stale-check:Other");
  EXPECT_EQ(notified, 0);
  model.resolve(RoutingIssueKind::checkFailed, "stale-check:Work");
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(model.issues().empty());
  EXPECT_FALSE(model.hasUnacknowledged());
  EXPECT_EQ(model.newIssueCount(), 1);  // never decreases
}

TEST_F(RoutingIssuesModelTest, AGapThatPersistsAcrossConnectsIsCountedOnce) {
  attachRecordingCounter();
  const auto gap = routingIssue(RoutingIssueKind::missingAtConnect, "https://lists.example/b.txt");
  const auto kept = routingIssue(RoutingIssueKind::downloadFailed, "https://lists.example/c.txt");
  model.add(kept);
  // Drops the name raised by the download issue, so that `raised` holds the gap's alone. The
  // model's own number still includes the download, hence the 1 + 2 at the end.
  raised.clear();
  // Reported by two connects in a row, then absent, then reported again.
  const std::vector<std::vector<RoutingIssue>> connects{{gap}, {gap, gap}, {}, {gap}};
  // Totals after each update. The second finds the gap known and lists its duplicate once; the
  // third lists nothing per-connect, so the fourth starts with an empty known set and counts the
  // gap again.
  const std::vector<int> counts{1, 1, 1, 2};
  const std::vector<std::size_t> listed{2, 2, 1, 2};
  for (std::size_t k = 0; k < connects.size(); ++k) {
    notified = 0;
    model.replaceConnectIssues(connects[k]);
    EXPECT_EQ(notified, 1) << k;
    EXPECT_EQ(raised.size(), static_cast<std::size_t>(counts[k])) << k;
    EXPECT_EQ(model.issues().size(), listed[k]) << k;
    EXPECT_EQ(model.issues().front(), kept) << k;  // other kinds stay
  }
  EXPECT_EQ(model.newIssueCount(), 1 + 2);
}

TEST_F(RoutingIssuesModelTest, AcknowledgedGapsGoWithTheirIssues) {
  model.replaceConnectIssues({routingIssue(RoutingIssueKind::failedInCore, "u")});
  EXPECT_TRUE(model.hasUnacknowledged());
  // An empty report removes the gap, and its unacknowledged entry with it, though nobody hid it.
  model.replaceConnectIssues({});
  EXPECT_FALSE(model.hasUnacknowledged());
  model.add(routingIssue(RoutingIssueKind::cleanupFailed, "cleanup:retired"));
  model.acknowledgeAll();
  EXPECT_FALSE(model.hasUnacknowledged());
  // Acknowledging clears the mark, not the issue.
  EXPECT_EQ(model.issues().size(), 1u);
}

TEST_F(RoutingIssuesModelTest, NamesWaitForTheCounterUpTo100AndAreRaisedInOrder) {
  for (int k = 0; k < 120; ++k) {
    // Alternating kinds make the order of the queue visible: even k queues the skipped entry's
    // name, odd k the download's. The names for k from 100 to 119 find the queue full and are
    // dropped, while their issues are still listed.
    const auto kind = k % 2 ? RoutingIssueKind::downloadFailed : RoutingIssueKind::entrySkipped;
    model.add(routingIssue(kind, "key-" + std::to_string(k)));
  }
  model.add(routingIssue(RoutingIssueKind::checkFailed, "core-check"));  // has no counter
  ASSERT_EQ(model.pendingCounterNames().size(), 100u);
  // The 120 issues above plus the check, which counts as new although it has no name to raise.
  EXPECT_EQ(model.newIssueCount(), 121);
  attachRecordingCounter();
  ASSERT_EQ(raised.size(), 100u);
  EXPECT_EQ(raised[0], "preset_entry_skipped");
  EXPECT_EQ(raised[1], "rule_list_download_failed");
  EXPECT_TRUE(model.pendingCounterNames().empty());
}

TEST_F(RoutingIssuesModelTest, ACounterFailureIsLoggedWithAddressesMaskedAndNeverThrows) {
  bridge::Promise<void> later;
  int calls = 0;
  model.attachHook([&](const std::string&) -> bridge::Future<void> {
    // The first call fails at once, the second through a future that fails later, so both of
    // raise's ways to the log are covered.
    if (++calls == 1) throw std::runtime_error("refused by https://stats.example/x?token=abc");
    return later.future();
  });
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "a"));
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "b"));
  // The log is read right after this with no event loop run, so the continuation has to run while
  // the error is being set.
  later.set_error(std::make_exception_ptr(std::runtime_error("late https://stats.example/y?token=def")));
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& line : logs) {
    EXPECT_TRUE(line.starts_with("[routing-issues] counting rule_list_download_failed failed: ")) << line;
    EXPECT_NE(line.find("<url>"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
  EXPECT_EQ(model.issues().size(), 2u);
}

TEST_F(RoutingIssuesModelTest, PruningDropsOnlyDownloadIssuesOfUnusedSources) {
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://used.example/a"));
  model.add(routingIssue(RoutingIssueKind::downloadFailed, "https://gone.example/a"));
  model.add(routingIssue(RoutingIssueKind::missingAtConnect, "https://gone.example/b"));
  model.add(routingIssue(RoutingIssueKind::failedInCore, "https://gone.example/c"));
  notified = 0;
  const auto removed = model.pruneSources({"https://used.example/a"});
  EXPECT_EQ(removed, (Strings{"https://gone.example/a", "https://gone.example/b"}));
  EXPECT_EQ(notified, 1);
  ASSERT_EQ(model.issues().size(), 2u);
  // Its source is not in use either, but a core report is no download issue and stays.
  EXPECT_EQ(model.issues()[1].kind, RoutingIssueKind::failedInCore);
  EXPECT_TRUE(model.pruneSources({"https://used.example/a"}).empty());
  EXPECT_EQ(notified, 1);
}

TEST_F(RoutingIssuesModelTest, BoundToTheConnectHooks) {
  tunnels::ConnectRoutingHooks::Services services;
  model.bindTo(services);
  services.addIssue(routingIssue(RoutingIssueKind::checkFailed, "connect-gaps"));
  // Replaces the per-connect kinds, so the checkFailed issue added through the first hook outlives
  // this update and is left for resolveIssue to remove.
  services.replaceConnectIssues({routingIssue(RoutingIssueKind::entrySkipped, "x")});
  services.resolveIssue(RoutingIssueKind::checkFailed, "connect-gaps");
  ASSERT_EQ(model.issues().size(), 1u);
  EXPECT_EQ(model.issues()[0].key, "x");
}

}  // namespace
}  // namespace vexo::app::routing
