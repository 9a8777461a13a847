/*
 * Checks the one-time notice at two levels. The fixture tests run it over a real lineup file in a
 * temporary directory with a scripted host, then compare the number of showings, handled() and the
 * exact text left in the file. The later tests use the router's host and the real dialog on a test
 * screen, following an OK click through to the future the host returned and passing the dialog to
 * the grab helper.
 */
#include "app/shell/preset_replaced_notice.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/preset_migrations.hpp"
#include "app/shell/router.hpp"
#include "app/shell/router_screen_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

class ReplacedNoticeTest : public ::testing::Test {
 protected:
  ReplacedNoticeTest() {
    testing::ensureQtApp();
    file = fs::path(dir.path().toStdString()) / "preset_lineup.json";
  }
  // The lambdas read the fixture's members when they are called, so a test can flip `ready` or
  // `closed` between two calls on the same notice. They hold `this`, so the host must not outlive
  // the fixture.
  PresetReplacedNotice::Host host() {
    PresetReplacedNotice::Host h;
    h.alive = [this] { return alive; };
    h.navigatorReady = [this] { return ready; };
    // The promise is settled before its future is returned, so a showing ends at once: true stands
    // for a closed dialog, false for a host that went away first.
    h.show = [this] {
      ++shown;
      bridge::Promise<bool> p;
      p.set_value(closed);
      return p.future();
    };
    return h;
  }
  // Drives the notice until its future is ready. A failed ASSERT here leaves only this helper and
  // the calling test goes on, which is why the tests check their counters themselves.
  void showOnce(PresetReplacedNotice& notice) {
    auto run = notice.showOnce();
    ASSERT_TRUE(runUntil([&] { return run.ready(); }));
    EXPECT_FALSE(run.failed());
  }
  // The stream is a temporary destroyed at the end of the statement, so the text is flushed and
  // the file closed before a notice opens it.
  void writeRaw(const std::string& text) { std::ofstream(file) << text; }
  std::string raw() {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  QTemporaryDir dir;
  fs::path file;
  bool alive = true;
  bool ready = true;
  bool closed = true;
  int shown = 0;
  std::vector<std::string> logs;
};

TEST_F(ReplacedNoticeTest, OnlyARetiredPresetWithThePendingFlagShowsTheNoticeAndADamagedFileStaysAsItIs) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    int shown;
  };
  // Both keys must be true in a JSON object for the notice to come. The array is valid JSON of the
  // wrong kind, and the broken text stops in the middle of a value; both count as nothing to show.
  const Case cases[] = {
      {"no file", std::nullopt, 0},
      {"retired, told", R"({"russiaDefaultRetired":true,"replacedNoticePending":false})", 0},
      {"pending only", R"({"replacedNoticePending":true})", 0},
      {"a JSON array", "[true,true]", 0},
      {"broken JSON", R"({"russiaDefaultRetired":tr)", 0},
      {"retired and pending", R"({"russiaDefaultRetired":true,"replacedNoticePending":true})", 1},
  };
  for (const Case& c : cases) {
    // Drops the file of the previous round. On the first round there is none, and remove then just
    // returns false.
    fs::remove(file);
    if (c.text) writeRaw(*c.text);
    shown = 0;
    PresetReplacedNotice notice(file, host(), [this](const std::string& l) { logs.push_back(l); });
    showOnce(notice);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_TRUE(notice.handled()) << c.what;
    // Only the unshown cases must leave the disk as it was, which includes creating no file where
    // there was none. In the last case the scripted close rewrites the flag, so its text would
    // differ.
    if (c.shown == 0) {
      EXPECT_EQ(fs::exists(file), c.text.has_value()) << c.what;
      if (c.text) {
        EXPECT_EQ(raw(), *c.text) << c.what;
      }
    }
  }
}

TEST_F(ReplacedNoticeTest, AClosedNoticeClearsItsFlagAndComesOncePerRun) {
  writeRaw(R"({"russiaDefaultRetired":true,"replacedNoticePending":true})");
  PresetReplacedNotice notice(file, host());
  showOnce(notice);
  // The second call finds the notice already handled, so the count stays at 1. The comparison
  // below is exact, which also pins the key order and the absence of spaces in the rewritten file.
  showOnce(notice);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(raw(), R"({"russiaDefaultRetired":true,"replacedNoticePending":false})");
}

TEST_F(ReplacedNoticeTest, AHostGoneOrNotReadyLeavesTheFlagForTheNextTrigger) {
  const std::string pending = R"({"russiaDefaultRetired":true,"replacedNoticePending":true})";
  writeRaw(pending);
  // A host that is not ready is no showing at all: the count stays 0 and handled() stays false, so
  // the same object may try again once `ready` turns true.
  ready = false;
  PresetReplacedNotice notice(file, host());
  showOnce(notice);
  EXPECT_EQ(shown, 0);
  EXPECT_FALSE(notice.handled());
  ready = true;
  closed = false;  // the host goes away while the dialog is up
  showOnce(notice);
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(notice.handled());
  EXPECT_EQ(raw(), pending);
}

using NoticeScreen = RouterTestScreen;

QString englishNotice() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return texts::russiaDefaultPreset(*l);
}

TEST(PresetReplacedDialog, TheOkButtonClosesTheRoutersEntry) {
  testing::ensureQtApp();
  NoticeScreen screen;
  screen.show();
  auto host = routerPresetReplacedHost(
      *screen.router, [] { return true; }, &englishNotice);
  EXPECT_TRUE(host.navigatorReady());
  // Another dialog open: the notice waits for the next trigger.
  (void)screen.router->showDialog(new QWidget, Router::DialogOptions{});
  EXPECT_FALSE(host.navigatorReady());
  // Readiness follows the router's present state and is not remembered: it is lost while the other
  // dialog is open and comes back with the pop.
  screen.router->pop();
  EXPECT_TRUE(host.navigatorReady());
  auto closing = host.show();
  auto* dialog = screen.router->view()->findChild<QWidget*>("preset-replaced-notice");
  ASSERT_NE(dialog, nullptr);
  auto* text = dialog->findChild<QLabel*>("preset-replaced-notice-text");
  // Plain text keeps the label from reading markup characters in the notice as formatting.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);
  EXPECT_TRUE(text->text().startsWith("The \"Russia Default\" preset is no longer shipped."));
  dialog->findChild<QPushButton*>("preset-replaced-notice-ok")->click();
  ASSERT_TRUE(runUntil([&] { return closing.ready(); }));
  EXPECT_TRUE(closing.get());
}

TEST(PresetReplacedDialogGrab, TheNoticeInBothLooks) {
  testing::ensureQtApp();
  expectDialogGrabs(QStringLiteral("preset-replaced-notice"), [] {
    auto* screen = new NoticeScreen;
    QCoreApplication::processEvents();
    (void)screen->router->showDialog(makePresetReplacedDialog(englishNotice(), [] {}),
                                     Router::DialogOptions{.barrierDismissible = false});
    return static_cast<QWidget*>(screen);
  });
}

}  // namespace
}  // namespace vexo::app::shell
