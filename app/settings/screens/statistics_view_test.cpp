/*
 * Checks the statistics page from its text helpers up to whole rendered widgets. The text tests
 * call the helpers directly, and the load tests feed loadStatisticsValues with futures that are
 * already settled. The layout tests put hand-made values into a ViewHost and read the labels back
 * by object name, while the page test goes through a real show event and the last test writes
 * screenshots. Expected strings are English and depend on the catalogue SettingsHost attaches to
 * its root. Object names are the contract with the view: after a rename there, presence checks
 * fail, but checks for an absent card go on passing.
 */
#include "app/settings/screens/statistics_view.hpp"
#include "app/shell/live_views.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/settings/settings_test_support.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::settings {
namespace {

namespace ds = diagnostics;
using app::testing::runUntil;

StatisticsMap twoBaseFields() {
  StatisticsMap fields = StatisticsMap::object();
  fields["version"] = "1.0.8";
  fields["languageChosen"] = false;
  return fields;
}

// A root with the English catalogue and a view of the values at a width.
struct ViewHost {
  // The host comes first, so the catalogue and scope are already on the root when the view is
  // constructed as its child. The root owns the view; nothing here deletes it separately.
  explicit ViewHost(const StatisticsValues& values, int width = 360) : host(core, clock) {
    auto* column = new QVBoxLayout(host.root);
    column->setContentsMargins(0, 0, 0, 0);
    view = new StatisticsView(values, host.root);
    column->addWidget(view);
    host.root->resize(width, 600);
    host.root->show();
    // The layout checks read real widths and positions, which mean something once the window is
    // shown and laid out.
    runUntil([&] { return view->isVisible(); });
  }
  // Gives nullptr when no such widget exists, which the tests use to assert that a card was left
  // out.
  QWidget* card(const char* name) const { return view->findChild<QWidget*>(name); }
  QStringList texts(const char* name) const {
    QStringList out;
    for (QLabel* label : view->findChildren<QLabel*>(name)) {
      // A label may carry its unformatted text in the plainText property. An invalid QVariant
      // means the property was never set, and then the label's own text is taken.
      const QVariant plain = label->property("plainText");
      out << (plain.isValid() ? plain.toString() : label->text());
    }
    return out;
  }
  // Declaration order matters: host is built from core and clock, so both must stand above it.
  // Destruction runs in reverse, so host deletes the root, and the view with it, while core and
  // clock still exist.
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  testing_support::SettingsHost host;
  StatisticsView* view = nullptr;
};

// Makes its content at its first show (after a grab's look is on).
class OnShow final : public QWidget {
 public:
  explicit OnShow(std::function<QWidget*(QWidget*)> make) : make_(std::move(make)) {
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // The exchange empties make_ before the content is built, so a second show, even one arriving
    // during the build, adds nothing. The content gets this widget as its parent and is owned by
    // it.
    if (make_) layout()->addWidget(std::exchange(make_, nullptr)(this));
  }

 private:
  std::function<QWidget*(QWidget*)> make_;
};

// Futures are ready at once, so a load over these sources ends without an event loop. latestReport
// stays empty, which stands for no report source. The fixed today, 2026-03-05, lets a test tell a
// fresh record from a stored one dated the day before.
StatisticsSources sourcesOf(bool on, std::optional<ds::DayStatistics> stored) {
  StatisticsSources sources;
  sources.sharingOn = [on] { return shell::readyFuture(on); };
  sources.storedDay = [stored] { return shell::readyFuture(stored); };
  sources.baseFields = &twoBaseFields;
  sources.today = [] { return QDate(2026, 3, 5); };
  return sources;
}

TEST(StatisticsTexts, ShapeNamesCountLinesAndExperiments) {
  EXPECT_EQ(statisticsShapeName({"vless", "", "", ""}), "vless");
  EXPECT_EQ(statisticsShapeName({"vless", "ws", "", "chrome"}), "vless / ws / chrome");
  EXPECT_EQ(statisticsCountLine("auth", 3), "auth ×3");
  // The unlisted beta is dropped. In the next check ai-via-comss leads because "ai" sorts before
  // "au".
  EXPECT_EQ(experimentsText({"corporate", "auto", "beta"}), "auto · corporate");
  EXPECT_EQ(experimentsText({"corporate", "auto", "ai-via-comss"}), "ai-via-comss · auto · corporate");
  EXPECT_EQ(experimentsText({"beta"}), "");
  EXPECT_EQ(dayStampText(QDate(2026, 3, 5)), "2026-03-05");
  ds::CounterMap failures;
  // not_listed has the highest count and is still left out, because the lookup goes from the list
  // to the map. The result has auth first although unreachable was entered before it: the list
  // sets the order, not the counts or the entry order.
  failures.at("not_listed") = 4;
  failures.at("unreachable") = 2;
  failures.at("auth") = 1;
  EXPECT_EQ(listedCountLines(failures, ds::kCorporateFailureKinds), (QStringList{"auth ×1", "unreachable ×2"}));
}

TEST(StatisticsLoad, TheRecordFollowsTheSwitchAndADayStartsFresh) {
  app::testing::ensureQtApp();
  ds::DayStatistics stored("2026-03-04");
  stored.crashes = 2;
  {
    // A stored day exists here, yet the record must stay empty while sharing is off. The base
    // fields are filled all the same.
    auto loading = loadStatisticsValues(sourcesOf(false, stored));
    ASSERT_TRUE(loading.ready());
    EXPECT_FALSE(loading.get().record);
    EXPECT_EQ(loading.get().baseFields, twoBaseFields());
  }
  {
    auto loading = loadStatisticsValues(sourcesOf(true, std::nullopt));
    ASSERT_TRUE(loading.ready());
    // Asserted rather than expected, since the next lines dereference the optional.
    ASSERT_TRUE(loading.get().record);
    EXPECT_EQ(loading.get().record->periodDay, "2026-03-05");
    EXPECT_TRUE(loading.get().record->isEmpty());
    EXPECT_FALSE(loading.get().latestReport);  // no report source
  }
  {
    // A failing report source gives no report and keeps the rest.
    StatisticsSources sources = sourcesOf(true, stored);
    sources.latestReport = [] {
      return bridge::Future<std::optional<StatisticsMap>>::failure(std::make_exception_ptr(std::runtime_error("x")));
    };
    auto loading = loadStatisticsValues(sources);
    ASSERT_TRUE(loading.ready());
    // The stored day is kept: its crash count of 2 survives the failing report, which a fresh
    // record would show as 0.
    EXPECT_EQ(loading.get().record->crashes, 2);
    EXPECT_FALSE(loading.get().latestReport);
  }
}

TEST(StatisticsViewLayout, SharingOffShowsOnlyTheOffLine) {
  // Default values hold no record, which is how the view is told that sharing is off.
  ViewHost v(StatisticsValues{});
  EXPECT_EQ(v.texts("statistics-off"),
            QStringList{"Statistics are off. Nothing is being counted and nothing is stored."});
  EXPECT_EQ(v.card("statistics-summary"), nullptr);
  EXPECT_EQ(v.card("statistics-intro"), nullptr);
}

TEST(StatisticsViewLayout, AFirstStartOfTheDayShowsTheBaseFieldsZerosAndNothingCollected) {
  StatisticsValues values;
  values.record = ds::DayStatistics("2026-03-05");
  values.baseFields = twoBaseFields();
  ViewHost v(values);
  ASSERT_EQ(v.texts("statistics-intro").size(), 1);
  EXPECT_TRUE(
      v.texts("statistics-intro").front().startsWith("Counters for 2026-03-05, sent once when a tunnel is up."));
  // Base fields come first, in their own order, then the two fixed counters. The keys are shown in
  // capitals, so languageChosen reads LANGUAGECHOSEN.
  EXPECT_EQ(v.texts("statistics-row-label"),
            (QStringList{"VERSION", "LANGUAGECHOSEN", "CRASHES", "TIMES THE PROXY PORT STOPPED ACCEPTING"}));
  EXPECT_EQ(v.texts("statistics-row-value"), (QStringList{"1.0.8", "false", "0", "0"}));
  EXPECT_EQ(v.texts("statistics-nothing"), QStringList{"Nothing collected yet."});
  // The narrow window wraps; nothing sticks out of it.
  const QWidget* summary = v.card("statistics-summary");
  // At least 32 of the 360 pixels must stay free beside the card.
  EXPECT_LE(summary->width(), 360 - 32);
  // The point at a label's right edge is mapped into the view's coordinates, so nested labels are
  // measured against the same 360 pixels.
  for (const QLabel* label : v.view->findChildren<QLabel*>())
    EXPECT_LE(label->mapTo(v.view, QPoint(label->width(), 0)).x(), 360) << label->objectName().toStdString();
}

TEST(StatisticsViewLayout, EachCardShowsOnlyWhatItsListsAndCountsAllow) {
  // One row of the table: fill changes an otherwise empty day, and the loop below checks which
  // card appears, what lines it holds and whether the nothing-collected line is shown.
  struct Case {
    const char* name;
    std::function<void(ds::DayStatistics&, StatisticsValues&)> fill;
    const char* card;   // expected card, nullptr: none of the counted cards
    QStringList lines;  // its lines (by the line key below)
    const char* lineKey;
    bool nothing;  // "Nothing collected yet."
  };
  const std::vector<Case> cases = {
      {"unlisted sign-in failure only",
       [](ds::DayStatistics& d, StatisticsValues&) { d.corporate.signInFailures.at("weird") = 3; },
       nullptr,
       {},
       "statistics-group-label",
       true},
      {"sign-ins with an unlisted failure",
       [](ds::DayStatistics& d, StatisticsValues&) {
         // The unlisted failure alone showed no card; one sign-in brings the card up, but weird
         // still gets no line or group label.
         d.corporate.signIns = 1;
         d.corporate.signInFailures.at("weird") = 3;
       },
       "statistics-corporate",
       {},
       "statistics-group-label",
       false},
      {"listed failures in list order",
       [](ds::DayStatistics& d, StatisticsValues&) {
         // Entered as other, auth and expected as auth, other.
         d.corporate.signInFailures.at("other") = 1;
         d.corporate.signInFailures.at("auth") = 2;
       },
       "statistics-corporate",
       {"auth ×2", "other ×1"},
       "statistics-count-line",
       false},
      {"only no-internet periods",
       [](ds::DayStatistics& d, StatisticsValues&) { d.network.noInternetPeriods = 2; },
       "statistics-network",
       {"noInternet ×2"},
       "statistics-network-line",
       false},
      {"network switches and reconnects",
       [](ds::DayStatistics& d, StatisticsValues&) {
         // A single reconnect that worked is enough for the whole line, so the failed part appears
         // with its zero.
         d.network.switches.at("wifi>mobile") = 2;
         d.network.switches.at("any>wifi") = 1;
         d.network.reconnectOk = 1;
       },
       "statistics-network",
       {"switches  wifi>mobile ×2  any>wifi ×1", "reconnect ok ×1  failed ×0"},
       "statistics-network-line",
       false},
      {"an overflow without entries",
       [](ds::DayStatistics& d, StatisticsValues&) { d.errors.overflow = 3; },
       "statistics-errors",
       {},
       "statistics-error",
       false},
      {"a latest report without counters",
       [](ds::DayStatistics&, StatisticsValues& v) {
         // A queued report is not one of today's counters, so its card and the nothing-collected
         // line appear together.
         v.latestReport = StatisticsMap{{"message", "boom"}, {"logs", "line 1\nline 2"}};
       },
       "statistics-latest-report",
       {"line 1\nline 2"},
       "statistics-report-logs",
       true},
      {"rule-list codes",
       [](ds::DayStatistics& d, StatisticsValues&) {
         // Entered in the opposite order to the expected lines, so neither entry order nor list
         // order can be mixed up unnoticed.
         d.ruleSetErrors.at("preset_entry_skipped") = 1;
         d.ruleSetErrors.at("rule_list_download_failed") = 4;
       },
       "statistics-rule-lists",
       {"rule_list_download_failed ×4", "preset_entry_skipped ×1"},
       "statistics-count-line",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsValues values;
    values.record = ds::DayStatistics("2026-03-05");
    c.fill(*values.record, values);
    ViewHost v(values);
    // Every name is checked in every case, so a card that appears without being expected fails
    // too. statistics-auto is expected by none of the cases and must stay absent throughout.
    for (const char* card : {"statistics-corporate", "statistics-network", "statistics-errors",
                             "statistics-latest-report", "statistics-rule-lists", "statistics-auto"}) {
      const bool expected = c.card && std::string(c.card) == card;
      EXPECT_EQ(v.card(card) != nullptr, expected) << card;
    }
    if (c.card) {
      QStringList lines;
      // The search starts at the card, not the view, so lines with the same object name in another
      // card are not picked up.
      for (QLabel* label : v.card(c.card)->findChildren<QLabel*>(c.lineKey)) lines << label->text();
      EXPECT_EQ(lines, c.lines);
    }
    EXPECT_EQ(v.card("statistics-nothing") != nullptr, c.nothing);
  }
}

TEST(StatisticsViewLayout, TheErrorsLabelCountsEntriesAndAnEntryTakesTwoLines) {
  StatisticsValues values;
  values.record = ds::DayStatistics("2026-03-05");
  values.record->errors.overflow = 3;
  {
    ViewHost v(values);
    // The label counts distinct entries: an overflow of 3 brings up the card but leaves the number
    // at 0.
    EXPECT_EQ(v.texts("statistics-card-label"), QStringList{"ERRORS TODAY: 0"});
  }
  ds::ErrorEntry entry;
  entry.source = "connect";
  entry.errorClass = "Timeout";
  entry.message = "dial tcp: i/o timeout";
  entry.count = 5;
  values.record->errors.entries.at("00ff00ff00ff00ff") = entry;
  ViewHost v(values);
  EXPECT_EQ(v.texts("statistics-error"), QStringList{"connect · Timeout ×5\ndial tcp: i/o timeout"});
}

TEST(StatisticsViewLayout, AutomaticSelectionListsTenMembersThenTheRest) {
  // Ten is the last count without a remainder row; twelve gives ten names plus "other", eleven in
  // all.
  for (const int count : {10, 12}) {
    SCOPED_TRACE(count);
    StatisticsValues values;
    values.record = ds::DayStatistics("2026-03-05");
    for (int i = 0; i < count; ++i) {
      ds::AutoMemberStatistics& m = values.record->autoSelect.members.at(
          {std::string("p").append(std::to_string(i)), "", "", ""});
      // Picks fall from 100 as i grows, so p0 is the member with the most picks and must be listed
      // first.
      m.picked = 100 - i;
      // 119 seconds is one short of two minutes and shows as 1 min, so minutes are cut, not
      // rounded. For the remainder row the seconds are added first: 238 s gives 3 min, where
      // adding the cut minutes would give 2.
      m.heldSec = 119;
      m.pausedFreeze = 1;
    }
    ViewHost v(values);
    const QStringList names = v.texts("statistics-member");
    ASSERT_EQ(names.size(), std::min(count, 10) + (count > 10 ? 1 : 0));
    EXPECT_EQ(names.front(), "p0");
    EXPECT_EQ(v.texts("statistics-member-counts").front(), "picked 100 · paused 1 · held 1 min");
    if (count > 10) {
      EXPECT_EQ(names.back(), "other");
      // Members 11 and 12: 90 + 89 picks, 2 × 119 s held.
      EXPECT_EQ(v.texts("statistics-member-counts").back(), "picked 179 · paused 2 · held 3 min");
    }
  }
}

TEST(StatisticsViewLayout, AShapeCardNamesItsShapeAndShowsOnlyItsCountedLines) {
  StatisticsValues values;
  values.record = ds::DayStatistics("2026-03-05");
  // shape returns a reference into the record, so the counts set through s are those the view
  // reads.
  ds::ConnectStatistics& s = values.record->shape({"trojan", "", "", ""});
  s.manualAttempts = 3;
  s.manualFailures = 1;
  s.errorClasses.at("Timeout") = 2;
  s.errorClasses.at("Refused") = 1;
  ViewHost v(values);
  EXPECT_EQ(v.texts("statistics-shape-name"), QStringList{"trojan"});
  // With attempts counted, both connection lines appear, the automatic one with zeros; lines for
  // other uncounted figures are left out.
  EXPECT_EQ(v.texts("statistics-shape-line"),
            (QStringList{"you connected: 3 time(s), 1 failed", "reconnected automatically: 0 time(s), 0 failed"}));
  EXPECT_EQ(v.texts("statistics-shape-errors"), QStringList{"errors: Timeout ×2, Refused ×1"});
  EXPECT_EQ(v.card("statistics-nothing"), nullptr);
}

TEST(StatisticsPageLoad, APageLoadsOnceAndShowsTheOffLineWhenTheLoadFails) {
  app::testing::FakeCoreApi core;
  testing_support::SettingsHost host(core, std::make_shared<app::testing::ManualClock>());
  int asked = 0;
  StatisticsSources sources = sourcesOf(true, std::nullopt);
  // Replaces the working switch source with one that counts its calls and fails, so asked shows
  // how often a load really began.
  sources.sharingOn = [&asked] {
    ++asked;
    return bridge::Future<bool>::failure(std::make_exception_ptr(std::runtime_error("unreadable")));
  };
  auto* column = new QVBoxLayout(host.root);
  auto* page = new StatisticsPage(sources, host.root, host.log());
  // The page has not been shown yet, so no load has begun and the marker is not live.
  EXPECT_FALSE(page->liveMarker()->live());
  column->addWidget(page);
  host.root->show();
  ASSERT_TRUE(runUntil([&] { return page->view() != nullptr; }));
  EXPECT_TRUE(page->liveMarker()->live());  // a live view once its figures are in place
  // Showing the page already started its load; this second call must not ask the sources again.
  page->load();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(page->view()->findChild<QLabel*>("statistics-off"), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("statistics-title")->text(), "What exactly is sent");
  // The log names the exception's type and leaves out its message, "unreadable".
  EXPECT_EQ(host.logs, std::vector<std::string>{"[StatisticsPage] loading failed: runtime_error"});
}

TEST(StatisticsViewLook, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  std::vector<std::unique_ptr<app::testing::FakeCoreApi>> cores;
  std::vector<std::unique_ptr<testing_support::SettingsHost>> hosts;
  StatisticsValues values;
  values.record = ds::DayStatistics("2026-03-05");
  values.baseFields = twoBaseFields();
  ds::DayStatistics& d = *values.record;
  d.crashes = 1;
  d.experiments = {"auto", "corporate"};
  d.ruleSetErrors.at("rule_list_download_failed") = 2;
  d.corporate.signIns = 2;
  d.corporate.signedIn = 1;
  d.corporate.signInFailures.at("auth") = 1;
  d.autoSelect.resumes = 1;
  d.autoSelect.switches.at("slow") = 2;
  d.autoSelect.members.at({"vless", "ws", "tls", "chrome"}).picked = 3;
  d.network.noInternetPeriods = 1;
  ds::ConnectStatistics& s = d.shape({"vless", "ws", "tls", "chrome"});
  s.manualAttempts = 4;
  s.downloadChecks = 2;
  values.latestReport = StatisticsMap{{"message", "connect failed"}, {"logs", "12:00:01 dial failed\n12:00:02 retry"}};
  app::testing::FakeCoreApi core;
  const QStringList files = app::testing::grabScreens(
      "statistics-view",
      [&]() -> QWidget* {
        // The hosts stay in the vector until the test ends: a released root belongs to the grab,
        // but the scope attached to it is still a member of its host.
        hosts.push_back(
            std::make_unique<testing_support::SettingsHost>(core, std::make_shared<app::testing::ManualClock>()));
        // Built once the look is on the root.
        auto* column = new QVBoxLayout(hosts.back()->root);
        column->setContentsMargins(0, 0, 0, 0);
        // The view is made at first show, so it is built under the look being grabbed. values is
        // captured by reference and outlives the grabs, which run inside this test.
        column->addWidget(new OnShow([&values](QWidget* parent) { return new StatisticsView(values, parent); }));
        return hosts.back()->release();
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::settings
