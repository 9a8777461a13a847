/*
 * Drives the cards with models filled by hand and a manual clock, and reads the results back
 * through the cards' text getters and named child widgets. A model change only queues a refresh,
 * so the tests run processEvents() between a change and its check. The pure helpers for sizes,
 * width and event choice are tested without any widget, and a last test renders both cards to
 * images.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/traffic_cards.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/zavira_traffic_chart.hpp"
#include "app/testing/numbered.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using testing::numbered;

using namespace std::chrono_literals;
using testing::ManualClock;

// A page carrying the English texts and the light theme, for one card.
QWidget* trafficCardsPage() {
  // The caller owns the page, and with it each card placed on it. Texts and theme are installed
  // before a card exists, so the card's first refresh finds them above it.
  auto* page = new QWidget;
  shell::provideLocalizedTexts(page, ::vexo::app::testing::testCatalogue());
  shell::installTheme(page, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
  new QVBoxLayout(page);
  return page;
}

// A closed event ends one second after its start. The picking code looks just at whether closedAt
// is set, so the length doesn't matter to it.
ConnectionRecord trafficCardEvent(const std::string& id, int startS, bool open,
                                  std::vector<std::string> chains = {"proxy-a"}) {
  ConnectionRecord r;
  r.id = id;
  r.host = id + ".example";
  r.port = 443;
  r.chains = std::move(chains);
  r.startedAt = common::Clock::TimePoint(std::chrono::seconds(startS));
  if (!open) r.closedAt = r.startedAt + 1s;
  return r;
}

TEST(TrafficCards, ByteSizeTextSwitchesUnitsAtOneKibAndOneMib) {
  // The values sit on both sides of each unit change. 1048575 is still counted in KB and rounds up
  // to 1024.0, and 2^40 bytes are 1048576 MB because no larger unit exists.
  const struct {
    std::uint64_t n;
    const char* text;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {5u << 20, "5.0 MB"},
               {std::uint64_t{1} << 40, "1048576.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(byteSizeText(c.n), QString::fromUtf8(c.text)) << c.n;
}

TEST(TrafficCards, CompactBelow540Pixels) {
  // 539 is the last compact width and 540 the first wide one.
  EXPECT_TRUE(trafficCardCompact(539));
  EXPECT_FALSE(trafficCardCompact(540));
}

TEST(TrafficCards, ActivityPicksOpenFirstNewestFirstAtMostEight) {
  std::map<std::string, ConnectionRecord> events;
  // The starts run from 0 to 9 seconds, so a higher number means a newer event.
  for (int i = 0; i < 10; ++i) events.emplace(numbered("o", i), trafficCardEvent(numbered("o", i), i, true));
  // The newest event of all, but closed: it must still lose its place to every open one.
  events.emplace("closed-new", trafficCardEvent("closed-new", 100, false));
  const ActivityPick ten = pickActivityEvents(events, std::nullopt);
  ASSERT_EQ(ten.shown.size(), 8u);
  // Eleven events go in and eight open ones stay. o1, o0 and closed-new are cut, and the open
  // count covers what is left, not the ten open events of the input.
  EXPECT_EQ(ten.open, 8);
  EXPECT_EQ(ten.shown.front().id, "o9");
  EXPECT_EQ(ten.shown.back().id, "o2");

  std::map<std::string, ConnectionRecord> mixed;
  // The name that counts for the filter is the last in the chain, so this event belongs to
  // "proxy-a" and not to "group".
  mixed.emplace("a", trafficCardEvent("a", 5, false, {"group", "proxy-a"}));
  mixed.emplace("b", trafficCardEvent("b", 1, true, {"proxy-b"}));
  mixed.emplace("c", trafficCardEvent("c", 9, false, {"proxy-b"}));
  mixed.emplace("d", trafficCardEvent("d", 7, true, {}));
  const ActivityPick all = pickActivityEvents(mixed, std::nullopt);
  std::vector<std::string> order;
  for (const auto& r : all.shown) order.push_back(r.id);
  // Open events lead, d (7 s) before b (1 s); the closed ones follow, c (9 s) before a (5 s). The
  // start time orders events within a group but never across the two.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "c", "a"}));
  EXPECT_EQ(all.open, 2);
  // The filter keeps chains ending in the name; an empty chain never matches.
  const ActivityPick onlyB = pickActivityEvents(mixed, std::string("proxy-b"));
  order.clear();
  for (const auto& r : onlyB.shown) order.push_back(r.id);
  // d is open and newer than b, but its chain is empty, so the filter drops it.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(pickActivityEvents(mixed, std::string("proxy-a")).shown.size(), 1u);
}

TEST(TrafficCards, ThroughputCardTakesNoRoomWithoutSamplesThenShowsTheLatestRates) {
  testing::ensureQtApp();
  std::unique_ptr<QWidget> page(trafficCardsPage());
  auto history = std::make_shared<TrafficHistoryModel>();
  auto* card = new ThroughputCard(history, {.clock = std::make_shared<ManualClock>()}, page.get());
  page->layout()->addWidget(card);
  // The constructor sets this height itself, so the check holds before any queued refresh has run.
  EXPECT_EQ(card->maximumHeight(), 0);
  history->add(0, 0);
  history->add(0, 0);  // all zero: the chart still draws against a peak of 1
  QApplication::processEvents();
  EXPECT_GT(card->maximumHeight(), 0);
  EXPECT_EQ(card->chartPeak(), 1u);
  history->add(2048, 100);
  // The model is fed running totals, and the card shows the step between them: 3 * 1048576 bytes
  // received give "3.0 MB/s", and 1100 - 100 = 1000 bytes sent give "1000 B/s".
  history->add(2048 + 3u * 1048576, 1100);
  QApplication::processEvents();
  EXPECT_EQ(card->receiveRateText(), QStringLiteral("rx 3.0 MB/s"));
  EXPECT_EQ(card->sendRateText(), QStringLiteral("tx 1000 B/s"));
  // The received step is the largest value of either direction, so it sets the scale.
  EXPECT_EQ(card->chartPeak(), 3u * 1048576);
  // Each rate is its series' legend, in the chart's colour of that series.
  const shell::TrafficChartColors colors = zaviraTrafficChartColors(shell::themeOf(page.get()).colors);
  EXPECT_EQ(card->findChild<ChartLegendItem*>(QStringLiteral("throughput-rx"))->color(), colors.downloadLine);
  EXPECT_EQ(card->findChild<ChartLegendItem*>(QStringLiteral("throughput-tx"))->color(), colors.uploadLine);
}

TEST(TrafficCards, ThroughputRatesMoveToTheirOwnLineBelow540Pixels) {
  testing::ensureQtApp();
  // Both sides of the limit, and one width well above it.
  for (const auto& [width, compact] : {std::pair{539, true}, std::pair{540, false}, std::pair{900, false}}) {
    auto history = std::make_shared<TrafficHistoryModel>();
    history->add(10, 10);
    history->add(20, 30);
    auto card = std::make_unique<ThroughputCard>(history, TrafficCardMotion{.clock = std::make_shared<ManualClock>()});
    // This card has no page, so it carries the texts itself. Doing this after construction is
    // early enough, since the constructor only queues its refresh.
    shell::provideLocalizedTexts(card.get(), ::vexo::app::testing::testCatalogue());
    card->resize(width, 220);
    card->show();
    QApplication::processEvents();
    EXPECT_EQ(card->compactLayout(), compact) << width;
    auto* second = card->findChild<QWidget*>(QStringLiteral("throughput-card-second-line"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->isVisible(), compact) << width;
    auto* rates = card->findChild<QWidget*>(QStringLiteral("throughput-rates"));
    // The same widget has to change its parent: on the second line when compact, elsewhere when
    // wide.
    EXPECT_EQ(rates->parentWidget() == second, compact) << width;
    // Reparenting hides a widget, so this fails if the move forgets to show it again.
    EXPECT_TRUE(rates->isVisible()) << width;
  }
}

TEST(TrafficCards, ToggleAnimatesTheBodyOnTheClockOrAtOnceWithReducedMotion) {
  testing::ensureQtApp();
  // The same steps run with and without animation; with reduced motion the clock is never
  // advanced, so each change has to be complete on return.
  for (const bool reduced : {false, true}) {
    std::unique_ptr<QWidget> page(trafficCardsPage());
    auto clock = std::make_shared<ManualClock>();
    auto events = std::make_shared<ConnectionsModel>();
    auto* card = new ActivityCard(events, std::nullopt, {.clock = clock, .reducedMotion = reduced}, page.get());
    page->layout()->addWidget(card);
    page->resize(600, 400);
    page->show();
    QApplication::processEvents();
    // The model is empty, so the body's full height here is that of the "no traffic" note.
    const int full = card->bodyHeight();
    ASSERT_GT(full, 0);
    card->toggleButton()->click();
    EXPECT_FALSE(card->expanded());
    EXPECT_FALSE(card->toggleButton()->expanded());
    if (!reduced) {
      // Half of the 200 ms run, where the body must be neither at full height nor gone.
      clock->advance(100ms);
      const int midway = card->bodyHeight();
      EXPECT_GT(midway, 0) << "half-way the body is still partly shown";
      EXPECT_LT(midway, full);
      // 220 ms in all, which leaves time for one more 16 ms step after the run's end. That step
      // hides the body.
      clock->advance(120ms);
    }
    EXPECT_EQ(card->bodyHeight(), 0) << reduced;
    card->toggle();
    // Again longer than the run plus one step, so the body is back at its full height with its
    // limit lifted.
    if (!reduced) clock->advance(250ms);
    EXPECT_EQ(card->bodyHeight(), full) << reduced;
  }
}

TEST(TrafficCards, ActivityCardListsEightOfTenOpenEventsAndSaysNoTrafficWhenEmpty) {
  testing::ensureQtApp();
  std::unique_ptr<QWidget> page(trafficCardsPage());
  auto events = std::make_shared<ConnectionsModel>();
  auto* card = new ActivityCard(events, std::nullopt, {.clock = std::make_shared<ManualClock>()}, page.get());
  page->layout()->addWidget(card);
  QApplication::processEvents();
  EXPECT_TRUE(card->emptyNoteShown());
  // Without rows the text is empty rather than a count of zero.
  EXPECT_TRUE(card->openCountText().isEmpty());
  // The caption names the limit of eight, so it reads the same before any event has come.
  EXPECT_EQ(card->countText(), QStringLiteral("Live · last 8 events"));

  std::vector<bridge::ConnectionInfo> snapshot;
  for (int i = 0; i < 10; ++i) {
    bridge::ConnectionInfo c;
    c.id = numbered("c", i);
    c.host = numbered("h", i).append(".example");
    c.destination_port = 443;
    c.chains = {"proxy-a"};
    snapshot.push_back(c);
  }
  events->merge(snapshot, common::Clock::TimePoint(std::chrono::seconds(50)));
  // The same ten connections are seen a second time, which must not turn them into new rows.
  events->merge(snapshot, common::Clock::TimePoint(std::chrono::seconds(51)));
  QApplication::processEvents();
  EXPECT_FALSE(card->emptyNoteShown());
  // Ten connections, eight rows. The note of the earlier refresh has to be gone as well, as the
  // check above shows.
  EXPECT_EQ(card->rowTexts().size(), 8);
  EXPECT_TRUE(card->rowTexts().front().endsWith(QStringLiteral(".example:443")))
      << card->rowTexts().front().toStdString();
  EXPECT_TRUE(card->rowDetails().front().startsWith(QStringLiteral("proxy-a · ")))
      << card->rowDetails().front().toStdString();
  // The number counts the open rows listed, so it says 8 although ten connections are open.
  EXPECT_EQ(card->openCountText(), QStringLiteral("8 active"));
}

// A page that is rebuilt takes the card out while a refresh is queued: the
// refresh waits (it used to end the program for want of texts) and runs when
// the card is placed and shown again.
TEST(TrafficCards, ARefreshQueuedWhileTheCardIsOutOfItsPageWaitsForTheNextShow) {
  testing::ensureQtApp();
  std::unique_ptr<QWidget> page(trafficCardsPage());
  auto events = std::make_shared<ConnectionsModel>();
  auto* card = new ActivityCard(events, std::nullopt, {.clock = std::make_shared<ManualClock>()}, page.get());
  page->layout()->addWidget(card);
  page->show();
  QApplication::processEvents();
  // Without a parent the card has no texts above it, and the page will no longer delete it, so the
  // pointer below takes over the ownership.
  card->setParent(nullptr);
  std::unique_ptr<QWidget> detached(card);
  bridge::ConnectionInfo c;
  c.id = "c1";
  c.host = "h1.example";
  c.destination_port = 443;
  c.chains = {"proxy-a"};
  // This change queues a refresh while the card is detached.
  events->merge({c}, common::Clock::TimePoint(std::chrono::seconds(50)));
  // The queued call finds no texts and returns early, leaving its flag set for the next show.
  EXPECT_NO_THROW(QApplication::processEvents());
  // Adding the card to the layout gives it back to the page as its parent, so the pointer must let
  // go of it here or it would be deleted twice.
  page->layout()->addWidget(detached.release());
  card->show();
  QApplication::processEvents();
  // The row can only come from the refresh that was held back, since the model hasn't changed
  // after the card returned.
  EXPECT_EQ(card->rowTexts().size(), 1);
}

TEST(TrafficCards, ActivityRowsReachTheLogOnlyWithTheRowSwitchOnOncePerChange) {
  testing::ensureQtApp();
  for (const bool on : {false, true}) {
    // The switch is set before the card exists, because refresh() reads it on each pass to decide
    // whether rows are logged.
    shell::UiTestLogSwitch rows(on);
    shell::UiLogLines log;
    std::unique_ptr<QWidget> page(trafficCardsPage());
    auto events = std::make_shared<ConnectionsModel>();
    auto* card = new ActivityCard(events, std::nullopt, {.clock = std::make_shared<ManualClock>()}, page.get());
    page->layout()->addWidget(card);
    bridge::ConnectionInfo c;
    c.id = "c1";
    c.host = "h.example";
    c.destination_port = 443;
    c.chains = {"corp-p1"};
    events->merge({c}, common::Clock::TimePoint(std::chrono::seconds(50)));
    QApplication::processEvents();
    c.upload = 5000;  // the traffic moves: the row's line stays the same
    // The refresh rebuilds the row, but badge, host and detail are as before, so no second line is
    // expected.
    events->merge({c}, common::Clock::TimePoint(std::chrono::seconds(51)));
    QApplication::processEvents();
    RouteTargetContext context;
    // With a name for the network the row's detail changes from "Corporate network" to "Office",
    // which makes its line differ and be logged once more.
    context.corporateName = [](const std::string&) -> std::optional<QString> { return QStringLiteral("Office"); };
    card->setRowContext(std::move(context));
    QApplication::processEvents();
    // Three refreshes with the switch on leave two lines, one for the first sight of the row and
    // one for the new detail; with it off there are none.
    const QStringList expected = on ? QStringList{"activity card: CORP h.example:443 Corporate network",
                                                  "activity card: CORP h.example:443 Office"}
                                    : QStringList{};
    EXPECT_EQ(log.starting("activity card: "), expected) << on;
  }
}

TEST(TrafficCards, Screenshots) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // The function passed in builds a whole new page with its own models, so nothing carries over
  // from one call to another.
  const QStringList written = testing::grabScreens(
      QStringLiteral("traffic-cards"),
      [] {
        auto* page = new QWidget;
        shell::provideLocalizedTexts(page, ::vexo::app::testing::testCatalogue());
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(28, 28, 28, 28);
        auto history = std::make_shared<TrafficHistoryModel>();
        // Running totals, as the model expects. The steps come from fixed arithmetic instead of
        // random numbers, so the chart is the same on every run: for i = 1 they are 27919 and 9729
        // bytes.
        std::uint64_t rx = 0, tx = 0;
        for (int i = 0; i < 60; ++i) {
          rx += 20000 + static_cast<std::uint64_t>((i * 7919) % 50000);
          tx += 4000 + static_cast<std::uint64_t>((i * 104729) % 9000);
          history->add(rx, tx);
        }
        // No clock is given, so the card falls back to the system clock; with reduced motion it
        // has no body animation to time.
        column->addWidget(new ThroughputCard(history, {.reducedMotion = true}));
        auto events = std::make_shared<ConnectionsModel>();
        std::vector<bridge::ConnectionInfo> snapshot;
        const struct {
          const char* host;
          std::vector<std::string> chains;
          const char* rule;
          const char* payload;
        } rows[] = {{"www.example.org", {"Frankfurt", "PROXY"}, "Match", ""},
                    {"cdn.example.net", {"DIRECT"}, "GeoIP", "RU"},
                    {"xn--e1afmkfd.example", {"REJECT"}, "DomainSuffix", "xn--e1afmkfd.example"},
                    {"api.example.com", {"Frankfurt"}, "DomainKeyword", "api"}};
        // The upload grows ninefold per row, 900, 8100, 72900 and 656100 bytes, so the rows carry
        // sizes of very different magnitude.
        std::uint64_t bytes = 900;
        for (const auto& row : rows) {
          bridge::ConnectionInfo c;
          c.id = row.host;
          c.host = row.host;
          c.destination_port = 443;
          c.chains = row.chains;
          c.rule = row.rule;
          c.rule_payload = row.payload;
          c.upload = bytes;
          c.download = bytes * 37;
          bytes *= 9;
          snapshot.push_back(c);
        }
        events->merge(snapshot, common::Clock::TimePoint(std::chrono::seconds(50)));
        // The second snapshot lacks the last row, api.example.com, so the model sees one
        // connection gone and three still there.
        snapshot.pop_back();
        events->merge(snapshot, common::Clock::TimePoint(std::chrono::seconds(62)));
        // Seen five minutes ago: the rows show their ages against this clock.
        auto clock = std::make_shared<ManualClock>(common::Clock::TimePoint(std::chrono::seconds(350)));
        column->addWidget(new ActivityCard(events, std::nullopt, {.clock = clock, .reducedMotion = true}));
        column->addStretch(1);
        return page;
      },
      looks);
  EXPECT_EQ(written.size(), 4);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
