/*
 * Runs the diagnostics dialog on a test router with real temporary folders, and judges the switch
 * by the marker file it leaves on disk. The switch looks up and changes the marker after the call
 * that starts it has returned, so the tests wait with runUntil before they check. A table of path
 * sources then decides whether the dialog opens from a page at all, and the last test grabs this
 * dialog and the administrator one.
 */
#include "app/shell/diagnostics_dialog.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <stdexcept>

#include "app/common/connection_pool_marker.hpp"
#include "app/shell/admin_rights_dialog.hpp"
#include "app/shell/connection_pool_switch.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/router_screen_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using testing::runUntil;

TEST(DiagnosticsDialog, TheMarkerGoesDirectlyInsideTheFolderAndCloseLeaves) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  // Only the path is made, not the folder: the switch has to read a missing folder as no marker
  // and create it when the pool is turned off.
  const QString folder = dir.filePath("diagnostics");
  RouterTestScreen screen(true);
  QCoreApplication::processEvents();
  auto closed = openDiagnosticsDialog(*screen.router, folder, &screen);
  auto* dialog = screen.findChild<DiagnosticsDialog*>("diagnostics-dialog");
  ASSERT_NE(dialog, nullptr);
  QCheckBox* box = dialog->poolSwitch()->control();
  // An empty area until the first look.
  EXPECT_FALSE(dialog->poolSwitch()->markerKnown());
  EXPECT_TRUE(box->isHidden());
  ASSERT_TRUE(runUntil([&] { return dialog->poolSwitch()->markerKnown(); }));
  EXPECT_TRUE(box->isChecked());  // no folder yet: the pool is on
  // The marker stands for "off", so clearing the box writes the file and checking it again deletes
  // it.
  box->click();
  ASSERT_TRUE(runUntil([&] { return !dialog->poolSwitch()->busy(); }));
  EXPECT_FALSE(box->isChecked());
  // One file, in the folder itself: never a name joined with a backslash
  // beside it, which the core would not look for.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"connection-pool-off"});
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{});
  EXPECT_EQ(common::connectionPoolMarkerPath(folder), folder + QDir::separator() + "connection-pool-off");

  // The caption works the switch like a check box's own text.
  auto* caption = dialog->findChild<QLabel*>("connection-pool-switch-caption");
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(box->accessibleName(), caption->text());
  QTest::mouseClick(caption, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return !dialog->poolSwitch()->busy(); }));
  EXPECT_TRUE(box->isChecked());
  EXPECT_FALSE(QFile::exists(common::connectionPoolMarkerPath(folder)));

  dialog->closeButton()->click();
  ASSERT_TRUE(runUntil([&] { return closed.ready(); }));
  // The one entry left is the page that was under the dialog.
  EXPECT_EQ(screen.router->entries().size(), 1u);
}

TEST(DiagnosticsDialog, TheCoresPanicLogDecidesTheFolderOrThatNothingOpens) {
  testing::ensureQtApp();
  EXPECT_EQ(connectionPoolMarkerFolder("/data/vexo/engine/logs/panic.log"), "/data/vexo/engine");
  EXPECT_EQ(connectionPoolMarkerFolder(""), "");
  struct Case {
    std::function<std::optional<std::string>()> read;
    bool opens;
  };
  QTemporaryDir dir;
  const std::string log = dir.filePath("core/logs/panic.log").toStdString();
  // No path, a call that throws, and a real path: the first two must end alike, with false and no
  // dialog.
  const std::vector<Case> cases = {
      {[] { return std::optional<std::string>(); }, false},
      {[]() -> std::optional<std::string> { throw std::runtime_error("the bridge is not running"); }, false},
      {[log] { return std::optional<std::string>(log); }, true},
  };
  for (const Case& c : cases) {
    // Declared before the screen and so destroyed after it, since the screen is attached to this
    // scope.
    ProviderScope scope;
    scope.provide(std::make_shared<PanicLogPathSource>(PanicLogPathSource{c.read}));
    RouterTestScreen screen(true);
    attachScope(&screen, &scope);
    QWidget* page = screen.router->entries().back().widget;
    // openDiagnosticsDialogFrom looks the router up from the page, so the page has to be tied to
    // it first.
    setPageRouter(page, screen.router.get());
    screen.show();
    // A page that is not visible is answered with false, which would make the case with a path
    // fail.
    ASSERT_TRUE(runUntil([&] { return page->isVisible(); }));
    auto opened = openDiagnosticsDialogFrom(page);
    auto* dialog = screen.findChild<DiagnosticsDialog*>("diagnostics-dialog");
    EXPECT_EQ(dialog != nullptr, c.opens);
    if (!dialog) {
      // With nothing to open the coroutine never waits, so its future is ready without a turn of
      // the event loop.
      ASSERT_TRUE(opened.ready());
      EXPECT_FALSE(opened.get());
      continue;
    }
    ASSERT_TRUE(runUntil([&] { return dialog->poolSwitch()->markerKnown(); }));
    dialog->poolSwitch()->control()->click();
    ASSERT_TRUE(runUntil([&] { return !dialog->poolSwitch()->busy(); }));
    // The log is core/logs/panic.log, two levels below core, so the marker belongs in core and not
    // beside the log.
    EXPECT_TRUE(QFile::exists(dir.filePath("core/connection-pool-off")));
    dialog->closeButton()->click();
    ASSERT_TRUE(runUntil([&] { return opened.ready(); }));
    // The result turns true only now, after the close button has ended the dialog.
    EXPECT_TRUE(opened.get());
  }
}

TEST(DiagnosticsDialog, ScreenshotsOfTheDiagnosticsAndAdministratorDialogs) {
  testing::ensureQtApp();
  // Static, so the lambda below can use it without a capture and the folder stays for as long as
  // the program runs.
  static QTemporaryDir dir;
  const auto looks = themeGrabLooks();
  const QStringList diagnostics = testing::grabScreens(
      QStringLiteral("diagnostics-dialog"),
      [] {
        auto* screen = new RouterTestScreen(true);
        QCoreApplication::processEvents();
        (void)openDiagnosticsDialog(*screen->router, dir.filePath("diag"), screen);
        return static_cast<QWidget*>(screen);
      },
      looks);
  EXPECT_EQ(diagnostics.size(), 4);
  const QStringList admin = testing::grabScreens(
      QStringLiteral("admin-rights-dialog"),
      [] {
        auto* screen = new RouterTestScreen(true);
        QCoreApplication::processEvents();
        // The screen owns the router, so the plain pointer in the dialog's callback holds while
        // the screen does.
        Router* router = screen->router.get();
        (void)router->showDialog(new AdminRightsDialog([]() -> bridge::Future<void> { co_return; }, [] {},
                                                       [router] { router->pop(); }, screen),
                                 Router::DialogOptions{.barrierDismissible = false});
        return static_cast<QWidget*>(screen);
      },
      looks);
  EXPECT_EQ(admin.size(), 4);
}

}  // namespace
}  // namespace vexo::app::shell
