// The administrator rights dialog: title beside or under its icon by width,
// the restart button's busy state and failure, the read-only way on.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include "app/bridge/types_settings.hpp"
#include "app/common/display_texts.hpp"
#include "app/shell/admin_rights_dialog.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

// The host widget stands in for the main window. Time and the restart result are held by the
// fixture, so a test decides when a snack bar ends and when a restart succeeds or fails, and reads
// the dialog's callbacks back from events in call order.
class AdminDialogTest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget. host is a member, built ahead of
  // SetUp(), so the application has to be ready at suite level.
  static void SetUpTestSuite() { uikit::testing::qt_test_app(); }
  void SetUp() override {
    host.resize(480, 800);
    provideLocalizedTexts(&host, catalogue);
    installTheme(&host, darkAppTheme());
    messenger = std::make_unique<ScaffoldMessenger>(&host, clock);
    appScaffoldMessengerKey().attach(messenger.get());
    host.show();
  }
  AdminRightsDialog* dialog(RestartAsAdminButton::RestartAction restart = {}) {
    // An empty restart action is replaced by one that waits on pending. The close callback just
    // records its call, so the dialog object stays usable after it; host is its parent and deletes
    // it.
    auto* d = new AdminRightsDialog(
        restart ? restart : [this] { return pending.future(); }, [this] { events << "continue"; },
        [this] { events << "close"; }, &host);
    d->show();
    return d;
  }
  QString snackText() const { return shownSnackText(*messenger); }

  std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  QWidget host;
  std::unique_ptr<ScaffoldMessenger> messenger;
  // Settled by the test to end a restart. It can be settled once, so a second attempt needs a
  // fresh promise.
  bridge::Promise<void> pending;
  QStringList events;
};

TEST_F(AdminDialogTest, ANarrowDialogPutsTheTitleUnderItsIcon) {
  AdminRightsDialog* d = dialog();
  d->resize(AdminRightsDialog::kMaxWidth, 600);
  // Lets the layout events posted by the resize run before the title's place is read.
  QCoreApplication::processEvents();
  EXPECT_TRUE(d->titleBesideIcon());
  d->resize(312 - 48, 600);  // a 360 px window less 24 px at each side, narrower still
  QCoreApplication::processEvents();
  EXPECT_FALSE(d->titleBesideIcon());
  EXPECT_EQ(d->findChild<QLabel*>("admin-title")->text(), "Administrator rights required");
  EXPECT_LE(d->maximumWidth(), 460);
}

// The administrator dialog keeps 24 px of the window free at each side;
// other centred dialogs keep 40.
TEST_F(AdminDialogTest, ItStands24PixelsFromTheWindowEdges) {
  RouterConfig config;
  config.routes.push_back({.path = "/", .builder = [](const RouteState&) { return new QWidget; }});
  Router router(std::move(config));
  router.view()->setParent(&host);
  router.view()->resize(400, 800);
  router.view()->show();
  router.go("/");
  // Both callbacks are left empty because this test measures geometry and presses nothing.
  auto* admin = new AdminRightsDialog([this] { return pending.future(); }, {}, {}, router.view());
  (void)router.showDialog(
      admin, Router::DialogOptions{.barrierDismissible = false, .sideInset = AdminRightsDialog::kWindowInset});
  QCoreApplication::processEvents();
  EXPECT_EQ(admin->geometry().left(), 24);
  // 400 px less 24 at each side leaves 352.
  EXPECT_EQ(admin->width(), 400 - 48);
  // 200 characters ask for far more than the window has, so the measured width comes from the side
  // inset and not from the text: 400 less 40 at each side is 320.
  auto* wide = new QLabel(QString(200, QLatin1Char('x')));
  (void)router.showDialog(wide);
  QCoreApplication::processEvents();
  EXPECT_EQ(wide->width(), 400 - 80);
}

TEST_F(AdminDialogTest, ContinueCallsTheActionThenCloses) {
  AdminRightsDialog* d = dialog();
  EXPECT_EQ(d->continueButton()->text(), "Continue (read-only)");
  d->continueButton()->click();
  // The list compares order as well as content: the action has to run before the dialog asks to be
  // closed.
  EXPECT_EQ(events, (QStringList{"continue", "close"}));
}

TEST_F(AdminDialogTest, RestartIsBusyOnceThenClosesOnSuccess) {
  int calls = 0;
  AdminRightsDialog* d = dialog([&] {
    ++calls;
    return pending.future();
  });
  RestartAsAdminButton* button = d->restartButton();
  EXPECT_EQ(button->text(), "Restart as Administrator");
  button->click();
  EXPECT_TRUE(button->restarting());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), "Restarting…");
  button->click();  // disabled: nothing
  EXPECT_EQ(calls, 1);
  // The list is read straight after this with no event loop turn between, so the button's reaction
  // has to run inside set_value(). It holds "close" alone, because a restart must not also take
  // the read-only way.
  pending.set_value();
  EXPECT_EQ(events, QStringList{"close"});
}

TEST_F(AdminDialogTest, AFailedRestartShowsTheErrorForFourSecondsAndCanBePressedAgain) {
  int calls = 0;
  AdminRightsDialog* d = dialog([&] {
    ++calls;
    return pending.future();
  });
  RestartAsAdminButton* button = d->restartButton();
  button->click();
  // Kept in a variable because the same error is used twice, to fail the restart and to work out
  // the expected text.
  const auto error = std::make_exception_ptr(
      bridge::WgError{bridge::WgError::KillSwitchUnavailable{"ShellExecuteW returned 5; UAC may have been declined"}});
  pending.set_error(error);
  EXPECT_FALSE(button->restarting());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Restart as Administrator");
  EXPECT_TRUE(events.isEmpty());  // the dialog stays
  EXPECT_EQ(snackText(), "Restart failed: " + common::userErrorText(*catalogue, error));
  // 3999 ms plus 1 ms makes the four seconds exactly, so the two steps catch a bar that leaves
  // early as well as one that stays too long.
  clock->advance(std::chrono::milliseconds(3999));
  EXPECT_NE(messenger->currentWidget(), nullptr);
  clock->advance(std::chrono::milliseconds(1));
  // The manual clock does not drive this part, so the test waits in real time.
  QTest::qWait(400);  // the bar's exit
  EXPECT_EQ(messenger->currentWidget(), nullptr);
  // The action captures the fixture and asks pending for a future at each press, so the second
  // click gets one from this new promise and not from the failed one.
  pending = {};
  button->click();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vexo::app::shell
