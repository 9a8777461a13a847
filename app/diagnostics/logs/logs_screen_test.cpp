/*
 * Drives the log page through its real widgets, found by object name, and checks rows, texts,
 * clipboard and painted pixels. Most tests share a fixture that hosts the page with a theme,
 * texts, a recorded save-as and a snack bar messenger, while the model is fed line by line and a
 * manual clock stamps the lines. Lines go into the model first, then the event loop runs so that
 * the pending rebuild is done, and then the rows are compared. The tests at the end work without
 * the fixture: they grab the page in both themes and in Arabic, and inspect one painted row in a
 * right-to-left application.
 */
#include "app/diagnostics/logs/logs_screen.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/diagnostics/logs/log_rows.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/save_text_as.hpp"

namespace vexo::app::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::runPending;
using testing::runUntil;

// A few lines of every level, as the core's stream delivers them.
const std::vector<std::string> kSample = {
    "[INFO vexo::tunnel] connected to the server",  "[DEBUG dns::resolver] cache miss for a name",
    "[WARN engine::probe] delay test slow: 812 ms", "[ERROR engine::proxy] handshake failed: connection reset",
    "[TRACE netstack] packet in, 1420 bytes",       "plain text without a level",
    "[INFO vexo::tunnel] traffic flows again",
};

// The save-as the page finds in its scope: records the call, answers when
// the test says.
struct SaveCall {
  QStringList extensions;
  QString title;
  QString fileName;
  QString text;
  // The test plays the user's part through this: a path means saved, nullopt means cancelled, an
  // error means the write failed. Until one of them is set, the export stays pending.
  bridge::Promise<std::optional<QString>> answer;
};

// The member order matters. The application must exist before `host`, since a QWidget cannot be
// built without one, and `clock` must come before `model`, whose initializer uses it.
class LogsScreenTest : public ::testing::Test {
 public:
  // The comma expression runs ensureQtApp() while the members are being initialised, which is
  // earlier than SetUp() and earlier than the construction of `host`. The value true itself
  // carries nothing.
  bool qtApp = (testing::ensureQtApp(), true);

  void SetUp() override {
    // The expected stamps and file names are wall-clock texts, so the time zone is fixed:
    // 1773064931123 ms reads 2026-03-09 14:02:11.123 in UTC and would read otherwise elsewhere.
    // tzset() makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    shell::installTheme(&host, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
    scope.provide(std::make_shared<tunnels::SaveTextAsSlot>(tunnels::SaveTextAsSlot{
        [this](QWidget*, QStringList extensions, QString title, QString fileName, QString text) {
          // Shared between this call and `saves`, so the promise is still there when the test
          // answers it long after the save-as has returned its future.
          auto call = std::make_shared<SaveCall>();
          call->extensions = extensions;
          call->title = title;
          call->fileName = fileName;
          call->text = text;
          saves.push_back(call);
          return call->answer.future();
        }}));
    shell::attachScope(&host, &scope);
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    // The key takes a plain pointer to the messenger, which the fixture owns; TearDown() takes it
    // back.
    shell::appScaffoldMessengerKey().attach(messenger.get());
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    host.resize(1280, 720);
  }

  // TearDown() runs before the fixture's members are destroyed, so the key lets go of the
  // messenger while it still exists and the next test does not find a dangling one.
  void TearDown() override { shell::appScaffoldMessengerKey().attach(nullptr); }

  // The page gets `host` as its parent, so the host deletes it. The loop runs once after show() so
  // that layout and the first rebuild are done before a test measures rows or clicks on them.
  LogsScreen* open(QSize size = {1280, 720}) {
    host.resize(size);
    screen = new LogsScreen(model, &host, LogsScreen::Options{.clock = clock}, &host);
    host.layout()->addWidget(screen);
    host.show();
    runPending();
    return screen;
  }

  // All lines are appended before the loop runs, so the page sees them as one burst. Without
  // runPending() the rows would still be those from before the lines, as the model's notices only
  // schedule a rebuild.
  void add(const std::vector<std::string>& lines) {
    for (const auto& line : lines) model.appendLine(line);
    runPending();
  }

  // The shown bar's own text (a replaced bar's label is only deleted later).
  QString snack() const {
    // No bar and a bar without the named label both give an empty string, so comparing with ""
    // means that nothing is being said.
    QWidget* bar = messenger->currentWidget();
    const QLabel* text = bar ? bar->findChild<QLabel*>("snackBarContent") : nullptr;
    return text ? text->text() : QString();
  }

  // findChild() gives null for a name that does not exist, and the tests use the result directly,
  // so renaming a widget in the page must be followed here.
  QPushButton* button(const char* name) const { return screen->findChild<QPushButton*>(name); }
  QLabel* label(const char* name) const { return screen->findChild<QLabel*>(name); }
  int rows() const { return screen->list()->rowCount(); }

  QWidget host;
  shell::ProviderScope scope;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(
      common::Clock::TimePoint(std::chrono::milliseconds(1773064931123)));
  // Without sources the model receives nothing by itself: its lines are the ones a test appends.
  LogsModel model{std::vector<LogsModel::Source>{}, clock, [](const std::string&) {}};
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
  std::vector<std::shared_ptr<SaveCall>> saves;
  // Becomes null by itself when the page is deleted, which the export test does on purpose in the
  // middle of a save.
  QPointer<LogsScreen> screen;
};

TEST_F(LogsScreenTest, ALevelShowsOnlyItsLinesAndTheCountsStayOverAll) {
  open();
  add(kSample);
  EXPECT_EQ(rows(), 7);
  EXPECT_EQ(button("logs-level-error")->text(), "ERROR  1");
  EXPECT_EQ(label("logs-status-unparsed")->text(), "· 1 unparsed");
  screen->setLevel(LogLineLevel::info);
  // An assertion that stops the test, because the loop below would pass without checking anything
  // if no row were shown.
  ASSERT_EQ(rows(), 2);
  // `parsed` holds the lines of the whole buffer and `shown` the indices of those that pass the
  // filter, so a row number must go through `shown` before it is used on `parsed`.
  for (const int i : screen->view().shown) EXPECT_EQ(screen->view().parsed[i].level, LogLineLevel::info);
  EXPECT_EQ(button("logs-level-error")->text(), "ERROR  1");
  EXPECT_EQ(button("logs-level-info")->text(), "INFO  2");
  EXPECT_TRUE(button("logs-level-info")->isChecked());
  EXPECT_FALSE(button("logs-level-all")->isChecked());
  EXPECT_EQ(label("logs-status-text")->text(), "2 / 7 · buf 1000");
  // The unknown line shows under All only.
  button("logs-level-all")->click();
  EXPECT_EQ(rows(), 7);
  button("logs-level-all")->click();  // the selected chip stays selected
  EXPECT_TRUE(button("logs-level-all")->isChecked());
}

TEST_F(LogsScreenTest, TheSearchIgnoresCaseAndLooksAtMessageAndTargetOnly) {
  open();
  add(kSample);
  // "HANDSHAKE" is in one message and "Vexo::TUNNEL" is the target of two lines. "2026" occurs
  // only in the time stamps and "debug" only as a level, so both find nothing. The empty query
  // comes last and brings back all 7 rows.
  const struct {
    const char* query;
    int rows;
  } cases[] = {{"HANDSHAKE", 1}, {"Vexo::TUNNEL", 2}, {"2026", 0}, {"debug", 0}, {"", 7}};
  for (const auto& c : cases) {
    // Typing into the field tests its connection to the filter as well. The rows are read without
    // running the loop, so a filter change has to rebuild at once, unlike a notice from the model.
    screen->findChild<QLineEdit*>("logs-search")->setText(QString::fromUtf8(c.query));
    EXPECT_EQ(rows(), c.rows) << c.query;
  }
  screen->setQuery("nothing matches this");
  EXPECT_EQ(label("logs-empty")->text(), "No log lines match the current filter.");
}

TEST_F(LogsScreenTest, TappingATargetFiltersByItAndTappingAgainClearsIt) {
  open();
  add(kSample);
  // Row 0 of the sample has the target vexo::tunnel, which one more line shares, hence 2 rows
  // after the tap.
  QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, screen->list()->targetRect(0).center());
  EXPECT_EQ(screen->filter().module, std::optional<QString>("vexo::tunnel"));
  EXPECT_EQ(rows(), 2);
  auto* chip = button("logs-module-chip");
  EXPECT_TRUE(chip->isVisibleTo(screen));
  EXPECT_TRUE(chip->text().startsWith("module: vexo::tunnel"));
  // With the filter on, row 1 is the sample's last line, which has the same target; the second tap
  // therefore hits the active filter and clears it. In the unfiltered list row 1 would be
  // dns::resolver.
  QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, screen->list()->targetRect(1).center());
  EXPECT_EQ(screen->filter().module, std::nullopt);
  EXPECT_EQ(rows(), 7);
  EXPECT_FALSE(chip->isVisibleTo(screen));
  // A click on the message is no target tap.
  const QRect row = screen->list()->rowRect(0);
  QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 4, row.center().y()));
  EXPECT_EQ(screen->filter().module, std::nullopt);
}

// Gives the lines `from` to `from + count - 1`, so numbered(300, 5) continues numbered(0, 300)
// without a gap or a repeat.
std::vector<std::string> numbered(int from, int count) {
  std::vector<std::string> lines;
  for (int i = from; i < from + count; ++i) lines.push_back("[INFO core] line " + std::to_string(i));
  return lines;
}

TEST_F(LogsScreenTest, ScrollingUpBeyond60PixelsPausesAndOnlyResumingGoesLiveAgain) {
  open();
  add(numbered(0, 300));
  LogListView* list = screen->list();
  ASSERT_EQ(list->offsetFromLatest(), 0);
  // Exactly 60 equals kLatestSlack and does not count as beyond it; 61 is the first offset that
  // pauses. The 300 lines make the list taller than its viewport, without which there would be
  // nothing to scroll.
  list->scrollToOffset(60);
  EXPECT_TRUE(screen->live());
  list->scrollToOffset(61);
  EXPECT_FALSE(screen->live());
  EXPECT_TRUE(screen->hasSnapshot());
  EXPECT_TRUE(button("logs-jump")->isVisibleTo(screen));
  EXPECT_EQ(button("logs-live")->text(), "○ Paused");
  // These five lines reach the model while the page shows its snapshot of 300, so the row count
  // stays. Jumping to the latest drops the snapshot and 305 rows appear.
  add(numbered(300, 5));
  EXPECT_EQ(rows(), 300);
  list->scrollToOffset(0);  // back at the bottom: still paused
  EXPECT_FALSE(screen->live());
  EXPECT_EQ(rows(), 300);
  button("logs-jump")->click();
  EXPECT_TRUE(screen->live());
  EXPECT_FALSE(screen->hasSnapshot());
  EXPECT_EQ(rows(), 305);
  EXPECT_EQ(list->offsetFromLatest(), 0);
  // The live chip pauses and resumes too.
  button("logs-live")->click();
  EXPECT_FALSE(screen->live());
  button("logs-live")->click();
  EXPECT_TRUE(screen->live());
  // New lines keep a live list on the newest one.
  add(numbered(305, 3));
  EXPECT_EQ(rows(), 308);
  EXPECT_EQ(list->offsetFromLatest(), 0);
}

TEST_F(LogsScreenTest, ASelectionWhileLiveFreezesTheRowsUntilItIsCleared) {
  open();
  add(numbered(0, 20));
  LogListView* list = screen->list();
  // A drag across rows selects them; a click selects nothing.
  QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->rowRect(2).center());
  // The move between press and release is what makes this a drag; it ends on row 4, so rows 2, 3
  // and 4 are selected.
  QTest::mouseMove(list->viewport(), list->rowRect(4).center());
  QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->rowRect(4).center());
  ASSERT_TRUE(screen->hasSelection());
  EXPECT_TRUE(screen->hasSnapshot());
  // Freezing by selection is a state of its own: there is a snapshot, yet `live` stays true, so
  // clearing the selection is enough to go on without a resume.
  EXPECT_TRUE(screen->live());
  add(numbered(20, 4));
  EXPECT_EQ(rows(), 20);
  QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text().count('\n'), 2);
  EXPECT_TRUE(QGuiApplication::clipboard()->text().endsWith("[INFO core] line 4"));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(1).center());
  EXPECT_FALSE(screen->hasSelection());
  // The frozen rows are given up with the rebuild that follows the clearing, so the loop has to
  // run before the 4 lines that came meanwhile make 24 rows.
  runPending();
  EXPECT_FALSE(screen->hasSnapshot());
  EXPECT_EQ(rows(), 24);
  // While paused a selection leaves the snapshot alone.
  screen->pause();
  list->selectRows(0, 1);
  list->clearRowSelection();
  EXPECT_TRUE(screen->hasSnapshot());
}

TEST_F(LogsScreenTest, AnEmptyBufferOffersOnlyTheReport) {
  open();
  EXPECT_FALSE(button("logs-export")->isEnabled());
  EXPECT_FALSE(button("logs-copy")->isEnabled());
  EXPECT_FALSE(button("logs-clear")->isEnabled());
  EXPECT_TRUE(button("logs-report")->isEnabled());
  // The same label has another text when lines exist but the filter hides them, so an empty list
  // alone does not decide the wording.
  EXPECT_EQ(label("logs-empty")->text(), "No logs yet — connect a tunnel to see live output.");
  EXPECT_EQ(label("logs-status-text")->text(), "0 / 0 · buf 1000");
  EXPECT_FALSE(label("logs-status-unparsed")->isVisibleTo(screen));
  add(kSample);
  EXPECT_TRUE(button("logs-export")->isEnabled());
  button("logs-clear")->click();
  runPending();
  // Clearing empties the model's buffer, not just the list, and the buttons that need lines are
  // disabled again by the rebuild.
  EXPECT_TRUE(model.lines().empty());
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(button("logs-clear")->isEnabled());
}

TEST_F(LogsScreenTest, ExportSuggestsTheStampedNameAndSaysWhereItWent) {
  open();
  add(kSample);
  button("logs-export")->click();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0]->fileName, "vexo-logs-2026-03-09T14-02-11-123.txt");
  EXPECT_EQ(saves[0]->title, "Export logs");
  EXPECT_EQ(saves[0]->extensions, (QStringList{"txt", "log"}));
  // The buffer as it is: stamps included, filters aside.
  screen->setLevel(LogLineLevel::error);
  EXPECT_EQ(saves[0]->text, model.text());
  EXPECT_TRUE(saves[0]->text.startsWith("2026-03-09 14:02:11.123 [INFO vexo::tunnel] connected"));
  // The page speaks only after the save-as has answered, and it names the path from the answer
  // rather than the suggested file name.
  saves[0]->answer.set_value(std::optional<QString>("/home/u/vexo-logs.txt"));
  runPending();
  EXPECT_EQ(snack(), "Exported to /home/u/vexo-logs.txt");
  // The messenger was built on the manual clock, so this ages the bar without any real waiting;
  // after 3999 ms it must still be readable.
  clock->advance(3999ms);
  EXPECT_EQ(snack(), "Exported to /home/u/vexo-logs.txt");
  messenger->clearSnackBars();
  runPending();

  // Cancelled: nothing to say. Failed: the error's text.
  auto cancelled = screen->exportLogsToFile();
  // Each export adds its own entry to `saves`, so back() is the call made one line earlier. A
  // cancelled save still has to complete its future, or whoever waits for it would hang.
  saves.back()->answer.set_value(std::nullopt);
  EXPECT_TRUE(cancelled.ready());
  EXPECT_EQ(snack(), "");
  auto failed = screen->exportLogsToFile();
  saves.back()->answer.set_error(std::make_exception_ptr(std::runtime_error("disk full")));
  EXPECT_TRUE(failed.ready());
  runPending();
  EXPECT_EQ(snack(), "Export failed: disk full");

  // The page closed meanwhile: nothing shows.
  messenger->clearSnackBars();
  runPending();
  auto late = screen->exportLogsToFile();
  // The page goes while its save is still open. The later answer must complete the future without
  // touching the deleted page, and the messenger, which outlives the page, must stay silent.
  delete screen.data();
  saves.back()->answer.set_value(std::optional<QString>("/tmp/x.txt"));
  EXPECT_TRUE(late.ready());
  runPending();
  EXPECT_EQ(snack(), "");
}

// A full 123 ms gives the three digits 123. With 45 microseconds more the fraction has six digits,
// 123045, the microseconds padded with a zero to three places. No page is opened; the fixture is
// used for its UTC time zone.
TEST_F(LogsScreenTest, TheExportNameCarriesMicrosecondsOnlyWhenThereAreAny) {
  const auto at = common::Clock::TimePoint(std::chrono::milliseconds(1773064931123));
  EXPECT_EQ(logExportFileName(at), "vexo-logs-2026-03-09T14-02-11-123.txt");
  EXPECT_EQ(logExportFileName(at + std::chrono::microseconds(45)), "vexo-logs-2026-03-09T14-02-11-123045.txt");
}

TEST_F(LogsScreenTest, CopyPutsTheBufferOnTheClipboard) {
  open();
  add(kSample);
  // The filter leaves one row in the list, so a copy of the visible rows alone would differ from
  // model.text().
  screen->setLevel(LogLineLevel::warn);
  button("logs-copy")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), model.text());
  EXPECT_EQ(snack(), "Logs copied to clipboard");
}

TEST_F(LogsScreenTest, LevelsHaveTheThemesColours) {
  open();
  add(kSample);
  const shell::AppTheme& theme = shell::themeOf(&host);
  const LogRowColors colors = screen->list()->colors();
  EXPECT_EQ(logLevelColor(colors, LogLineLevel::error), theme.scheme.error);
  EXPECT_EQ(logLevelColor(colors, LogLineLevel::warn), theme.colors.status.warning);
  EXPECT_EQ(logLevelColor(colors, LogLineLevel::info), theme.colors.accentPalette.accent);
  EXPECT_EQ(logLevelColor(colors, LogLineLevel::debug), theme.colors.textSecondary);
  EXPECT_EQ(logLevelColor(colors, LogLineLevel::trace), theme.colors.textTertiary);
  // Error and warn rows carry a bar of their colour; others none.
  const QImage painted = screen->list()->viewport()->grab().toImage();
  // Samples the leftmost pixel at half the height of a row, where the bar is drawn. Rows follow
  // the sample's order: 0 is info, 2 is warn and 3 is error.
  const auto barAt = [&](int row) { return painted.pixelColor(0, screen->list()->rowRect(row).center().y()); };
  EXPECT_EQ(barAt(3), theme.scheme.error);
  EXPECT_EQ(barAt(2), theme.colors.status.warning);
  EXPECT_NE(barAt(0), theme.colors.accentPalette.accent);
  EXPECT_NE(barAt(0), theme.scheme.error);
  // The chips' labels are drawn in the level's colour.
  EXPECT_TRUE(button("logs-level-warn")->styleSheet().contains(theme.colors.status.warning.name(QColor::HexArgb)));
}

TEST_F(LogsScreenTest, TheToolbarFoldsBelow760TimesTheTextScale) {
  // Body text of 18 px: a text scale of 18/14, so the fold is at 977 px.
  shell::AppTheme large = shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {});
  large.text.bodyMedium.size = 18;
  shell::installTheme(&host, large);
  // 760 × 18 / 14 is about 977, so 990 is just above the fold and 970 just below it. At the normal
  // text size both widths would keep the wide toolbar, so the pair shows that the scale counts.
  open({990, 600});
  EXPECT_FALSE(screen->narrowToolbar());
  EXPECT_EQ(button("logs-live")->text(), "● Live · auto-scrolling");
  EXPECT_FALSE(screen->findChild<QScrollArea*>("logs-chips-scroll")->isVisibleTo(screen));
  host.resize(970, 600);
  runPending();
  EXPECT_TRUE(screen->narrowToolbar());
  // The narrow chip has room for a sign alone; the words move to its tooltip so that the state can
  // still be read.
  EXPECT_EQ(button("logs-live")->text(), "▶");
  EXPECT_EQ(button("logs-live")->toolTip(), "Live · auto-scrolling");
  EXPECT_TRUE(screen->findChild<QScrollArea*>("logs-chips-scroll")->isVisibleTo(screen));
  // The module chip joins the chips' row.
  screen->setModule(QStringLiteral("dns"));
  EXPECT_EQ(button("logs-module-chip")->parentWidget()->objectName(), "logs-chips");
  // Compact (portrait) is narrow whatever the width, and drops the level note.
  host.resize(1280, 1400);
  runPending();
  EXPECT_TRUE(screen->narrowToolbar());
  EXPECT_FALSE(label("logs-status-level-note")->isVisibleTo(screen));
}

// The sample log on a manual clock, and the screen over it in each look.
struct LogsShots {
  LogsShots() {
    testing::ensureQtApp();
    setenv("TZ", "UTC", 1);
    tzset();
    // The clock moves 137 ms after each line, so the stamps differ: the first line is at 11.123 s,
    // the second at 11.260 s, and the two long lines below share 12.082 s, after 7 steps.
    for (const auto& line : kSample) {
      model.appendLine(line);
      clock->advance(137ms);
    }
    model.appendLine(
        "[INFO vexo::routing::geo::country_database_refresh_and_slot_repair] a long target is cut after two lines");
    model.appendLine(
        "[WARN dns] the answer of the network's own DNS server came late, so the encrypted resolver answered "
        "first; this message is long enough to wrap onto a second line in the narrow window");
  }
  // The returned function runs later, once per grab, and makes a new page on the root it is given.
  // It holds its own copy of the theme but points back to this object for the model and the clock,
  // so the LogsShots must outlive its looks.
  testing::GrabLook look(const char* name, shell::AppTheme theme) {
    return {QString::fromLatin1(name), [this, theme](QWidget* root) {
              shell::installTheme(root, theme);
              root->layout()->addWidget(new LogsScreen(model, root, {.clock = clock}, root));
            }};
  }
  std::array<testing::GrabLook, 2> looks() {
    return {look("light", shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {})),
            look("dark", shell::darkAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}))};
  }

  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(
      common::Clock::TimePoint(std::chrono::milliseconds(1773064931123)));
  LogsModel model{std::vector<LogsModel::Source>{}, clock, [](const std::string&) {}};
};

TEST(LogsScreenShots, EveryLevelLightAndDark) {
  LogsShots shots;
  const QSize sizes[] = {{360, 600}, {1280, 720}};
  const QStringList files = testing::grabScreens(QStringLiteral("logs-screen"), testing::catalogueRoot, shots.looks(),
                                                 sizes);
  // Two looks in two sizes make four images. The test demands that they exist and does not compare
  // their pixels.
  EXPECT_EQ(files.size(), 4);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

// In Arabic the screen is mirrored, but a log row keeps its columns and its
// text left to right: the lines are the core's English with addresses.
TEST(LogsScreenShots, TheArabicScreenIsMirroredItsRowsAreNot) {
  LogsShots shots;
  std::vector<testing::GrabLook> looks;
  std::vector<std::array<Qt::LayoutDirection, 2>> directions;
  // Wraps each look so that the layout directions are noted right after its page is built. `apply`
  // is captured as a copy, because the looks walked over here are gone when the wrapper runs.
  for (const testing::GrabLook& look : shots.looks())
    looks.push_back(
        {look.name, [&, apply = look.apply](QWidget* root) {
           apply(root);
           // The assertion leaves just this function, not the test; the missing pair then makes
           // the comparison of `directions` fail as well.
           const auto* list = root->findChild<LogListView*>();
           ASSERT_NE(list, nullptr);
           directions.push_back({root->findChild<LogsScreen*>()->layoutDirection(), list->layoutDirection()});
         }});
  const QSize sizes[] = {{1280, 720}};
  EXPECT_EQ(
      testing::grabScreensIn(QStringLiteral("ar"), QStringLiteral("logs-screen"), testing::catalogueRoot, looks, sizes)
          .size(),
      2);
  // One pair for each of the two looks, the page's direction first and the list's second.
  EXPECT_EQ(directions, (std::vector<std::array<Qt::LayoutDirection, 2>>(2, {Qt::RightToLeft, Qt::LeftToRight})));
}

// Under a right-to-left UI a row's message still starts at its column's
// left edge: the painter would otherwise take the application's direction.
TEST(LogListViewDirection, AShortMessageIsDrawnAtTheLeftOfItsColumnInARightToLeftUi) {
  testing::ensureQtApp();
  // The direction belongs to the whole application, so it is put back before the first assertion
  // that can leave the test; otherwise a failure would mirror the tests that follow.
  const Qt::LayoutDirection before = QGuiApplication::layoutDirection();
  QGuiApplication::setLayoutDirection(Qt::RightToLeft);
  // The row refers to `line` and `stored` by pointer. Both are declared before the view and
  // therefore outlive it.
  const LogLine line = LogLine::parse(QStringLiteral("2026-03-09 14:02:11.123 [INFO vexo::tunnel] up"));
  const std::string stored = "up";
  LogListView view;
  view.setWide(true);
  view.setRows({LogListView::Row{&line, &stored}}, std::nullopt);
  view.resize(900, 120);
  view.show();
  view.settleLayout();
  const QImage image = view.viewport()->grab().toImage();
  // geometryOf() gives its rectangles relative to the row, so the row's own position is added to
  // get coordinates in the grabbed image.
  const QRect message = view.geometryOf(0).message.translated(view.rowRect(0).topLeft());
  // Taken from the top right corner of the message column, which a short text starting at the left
  // does not reach.
  const QRgb background = image.pixel(message.right() - 1, message.top() + 1);
  // Stays at -1 if nothing is drawn. The scan goes from left to right, so the last hit is the
  // rightmost column with ink.
  int inkRight = -1;
  for (int x = message.left(); x <= message.right(); ++x)
    for (int y = message.top(); y <= message.bottom() && y < image.height(); ++y)
      if (image.pixel(x, y) != background) inkRight = x;
  QGuiApplication::setLayoutDirection(before);
  ASSERT_GE(inkRight, 0) << "no message drawn";
  // The two letters of "up" end well within the first quarter of the column when they start at its
  // left edge; aligned to the right, their ink would end near the other side.
  EXPECT_LT(inkRight, message.left() + message.width() / 4)
      << "message column " << message.left() << ".." << message.right();
}

}  // namespace
}  // namespace vexo::app::diagnostics
