// The routing issues card and the app-wide notice: which issues can be
// retried, five rows and "… more" past five, when Retry and Show appear,
// Hide, and the notice's 15 s wait, its 8 s and its silence while the
// routing screen shows.

#include "app/routing/routing_issues_card.hpp"

#include <gtest/gtest.h>

#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

#include "app/routing/routing_problem_views.hpp"
#include "app/routing/routing_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::routing {
namespace {

using test_support::routingIssue;
using testing::runUntil;
using namespace std::chrono_literals;
using K = RoutingIssueKind;

// Whether an issue can be retried hangs on kind and key together: the same download address is
// retryable as downloadFailed but not as checkFailed, which needs a stale-check key instead.
TEST(RetryableIssues, DownloadsAndStaleChecksButNotTheCountryDatabaseOrTheCoresReports) {
  const struct {
    K kind;
    std::string key;
    bool retryable;
  } cases[] = {
      {K::downloadFailed, "https://lists.example/a.txt", true},
      {K::missingAtConnect, "https://lists.example/a.txt", true},
      {K::downloadFailed, countryDatabaseIssueKey(), false},
      {K::missingAtConnect, countryDatabaseIssueKey(), false},
      {K::checkFailed, "stale-check:Home", true},
      {K::checkFailed, "https://lists.example/a.txt", false},
      {K::failedInCore, "https://lists.example/a.txt", false},
      {K::entrySkipped, "rule 3", false},
      {K::cleanupFailed, "slot", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isRetryableIssue(routingIssue(c.kind, c.key)), c.retryable) << static_cast<int>(c.kind) << c.key;
}

// The order of the members matters: the application comes before the host widget, and the model
// before the card that takes it. The host owns the card and is destroyed after `issues`, so the
// card's own shared pointer keeps the model alive until then.
class RoutingIssuesCardTest : public ::testing::Test {
 public:
  // A member initialiser runs before SetUp, so the application is there when the widgets below are
  // constructed; Qt does not allow a QWidget without a QApplication.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override { shell::provideLocalizedTexts(&host, catalogue); }
  // Keys start at 0 in every call, so a later call adds just what goes past the earlier count: 5
  // and then 6 gives six issues, not eleven.
  void addDownloads(int count) {
    for (int i = 0; i < count; ++i)
      issues->add(routingIssue(K::downloadFailed, "https://lists.example/" + std::to_string(i) + ".txt"));
  }
  // The lines of the card now shown (a replaced card goes at the next turn).
  int lines() const {
    // The host is not shown in these tests, so isVisible() would be false throughout;
    // isVisibleTo(card) asks instead whether the line would show if the card did.
    const auto all = card->findChildren<RoutingProblemLine*>();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](QWidget* w) { return w->isVisibleTo(card); }));
  }

  std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  QWidget host;
  std::shared_ptr<RoutingIssuesModel> issues = std::make_shared<RoutingIssuesModel>([](const std::string&) {});
  int retries = 0;
  RoutingIssuesCard* card = new RoutingIssuesCard(
      issues, [this] { ++retries; }, &host, &host);
};

TEST_F(RoutingIssuesCardTest, WithoutIssuesItTakesNoRoom) {
  EXPECT_FALSE(card->isVisibleTo(&host));
  addDownloads(1);
  card->rebuild();
  EXPECT_TRUE(card->isVisibleTo(&host));
}

TEST_F(RoutingIssuesCardTest, FiveRowsShowWholeAndASixthFoldsBehindTheMoreButton) {
  addDownloads(5);
  card->rebuild();
  EXPECT_TRUE(card->expanded());
  EXPECT_EQ(lines(), 5);
  EXPECT_EQ(card->moreButton(), nullptr);
  addDownloads(6);  // the sixth is new, the first five are there already
  card->rebuild();
  EXPECT_EQ(lines(), 5);
  ASSERT_NE(card->moreButton(), nullptr);
  EXPECT_EQ(card->moreButton()->objectName(), "routing-issues-more");
  // Six issues less the five rows shown leave one, so the button names 1.
  EXPECT_EQ(card->moreButton()->text(), texts::moreCount(*catalogue, 1));
  card->moreButton()->click();
  EXPECT_EQ(lines(), 6);
  ASSERT_NE(card->moreButton(), nullptr);
  EXPECT_EQ(card->moreButton()->objectName(), "routing-issues-fewer");
  EXPECT_EQ(card->moreButton()->text(), "Show fewer");
}

TEST_F(RoutingIssuesCardTest, RetryShowsForARetryableIssueOnly) {
  issues->add(routingIssue(K::failedInCore, "https://lists.example/a.txt"));
  issues->add(routingIssue(K::downloadFailed, countryDatabaseIssueKey()));
  card->rebuild();
  EXPECT_EQ(card->retryButton(), nullptr);
  issues->add(routingIssue(K::checkFailed, "stale-check:Home"));
  card->rebuild();
  ASSERT_NE(card->retryButton(), nullptr);
  card->retryButton()->click();
  EXPECT_EQ(retries, 1);
}

TEST_F(RoutingIssuesCardTest, HideFoldsTheCardBehindShowAndAcknowledges) {
  addDownloads(7);
  card->rebuild();
  card->moreButton()->click();
  ASSERT_NE(card->hideButton(), nullptr);
  // The checks below follow the click without a turn of the event loop, so the card has to fold
  // within the click itself.
  card->hideButton()->click();
  EXPECT_FALSE(issues->hasUnacknowledged());
  EXPECT_FALSE(card->expanded());
  EXPECT_EQ(lines(), 0);
  ASSERT_NE(card->showButton(), nullptr);
  card->showButton()->click();
  EXPECT_TRUE(card->expanded());
  // Show all was cleared by the fold.
  EXPECT_EQ(lines(), 5);
  // A new issue opens it by itself.
  card->hideButton()->click();
  // No connect update has listed this issue before, so it counts as new and is unacknowledged. No
  // rebuild is called here: the card has to learn of it from the model's signal, which takes a
  // turn of the event loop.
  issues->add(routingIssue(K::entrySkipped, "rule 1"));
  ASSERT_TRUE(runUntil([&] { return card->expanded(); }));
}

class RoutingIssuesNoticeTest : public test_support::RoutedPageTest {
 public:
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    host.resize(800, 600);
    host.show();
    // Messenger and notice share the manual clock, so one advance moves both the wait before the
    // notice and its time on screen.
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    notice = std::make_unique<RoutingIssuesNotice>(
        shell::appScaffoldMessengerKey(), &host, [this] { ++details; },
        [this] {
          if (checkFails) throw std::runtime_error("no router");
          return routingShown;
        },
        clock, [this](const std::string& line) { logged.push_back(line); });
    notice->setModel(issues);
  }
  void TearDown() override {
    // The notice goes before the base takes its own things down, because it keeps a reference to
    // the messenger key and callbacks into this fixture.
    notice.reset();
    RoutedPageTest::TearDown();
  }
  void add(const std::string& key) { issues->add(routingIssue(K::downloadFailed, key)); }
  QString shown() const { return shell::shownSnackText(*messenger); }

  QWidget host;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<RoutingIssuesModel> issues = std::make_shared<RoutingIssuesModel>([](const std::string&) {});
  std::unique_ptr<RoutingIssuesNotice> notice;
  bool routingShown = false;
  bool checkFails = false;
  int details = 0;
  std::vector<std::string> logged;
};

TEST_F(RoutingIssuesNoticeTest, IssuesWithinTenSecondsGiveOneNoticeFifteenSecondsAfterTheLast) {
  add("https://a.example/1");
  clock->advance(5s);
  add("https://a.example/2");
  clock->advance(5s);
  add("https://a.example/3");
  // The issues come at 0, 5 and 10 s, and each restarts the wait, so it ends at 25 s: at 24.9 s
  // nothing has shown, and 100 ms later the notice is counted.
  clock->advance(14900ms);
  EXPECT_EQ(notice->shownCount(), 0);
  clock->advance(100ms);
  EXPECT_EQ(notice->shownCount(), 1);
  ASSERT_TRUE(runUntil([&] { return shown().startsWith("There are problems with the routing lists"); }));
  EXPECT_FALSE(notice->waiting());
  // Eight seconds on screen.
  clock->advance(7900ms);
  EXPECT_FALSE(shown().isEmpty());
  // This makes 8.1 s since the wait ended, just past the notice's 8 s; the text may still need
  // turns of the event loop to go.
  clock->advance(200ms);
  ASSERT_TRUE(runUntil([&] { return shown().isEmpty(); }));
  EXPECT_EQ(notice->shownCount(), 1);
}

TEST_F(RoutingIssuesNoticeTest, NothingShowsWhileTheRoutingScreenIsOnViewOrAfterHide) {
  routingShown = true;
  add("https://a.example/1");
  clock->advance(15s);
  EXPECT_EQ(notice->shownCount(), 0);
  routingShown = false;
  add("https://a.example/2");
  // Both issues are acknowledged before the second one's 15 s are over, so by then nothing is left
  // to tell of.
  issues->acknowledgeAll();
  clock->advance(15s);
  EXPECT_EQ(notice->shownCount(), 0);
}

TEST_F(RoutingIssuesNoticeTest, AFailingScreenTestIsLoggedAndTheNoticeShowsWithDetails) {
  // The screen check now throws, which has to count as not on view: the failure costs a log line,
  // not the notice.
  checkFails = true;
  add("https://a.example/1");
  clock->advance(15s);
  EXPECT_EQ(notice->shownCount(), 1);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_TRUE(logged[0].starts_with("[routing-issues] the route check failed (")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with("); the snackbar shows")) << logged[0];
  ASSERT_TRUE(runUntil([&] { return !shown().isEmpty(); }));
  auto* action = messenger->currentWidget()->findChild<QPushButton*>();
  ASSERT_NE(action, nullptr);
  action->click();
  EXPECT_EQ(details, 1);
}

}  // namespace
}  // namespace vexo::app::routing
