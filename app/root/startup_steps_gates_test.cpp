// The two gates of start-up on scripted calls: the terms app for every
// file that does not record the current version, what accepting writes,
// a failed write that stays visible, Decline's exit code; the
// administrator prompt after the first frame, its two ways on, and
// screenshots of both apps.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "app/bridge/types_settings.hpp"
#include "app/shell/admin_rights_dialog.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_gates.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/terms_acceptance.hpp"
#include "app/shell/terms_screen.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

using startup_detail::administratorGateStep;
using startup_detail::termsGateStep;

// Collects the log lines written during its lifetime. The sink captures this, so the object has to
// stay where it was constructed. lines is declared before id and is therefore ready when the sink
// is registered.
struct GateLog {
  QStringList lines;
  int id;
  GateLog() : id(addUiLogSink([this](const QString& l) { lines << l; })) {}
  ~GateLog() { removeUiLogSink(id); }
};

// Runs a gate step over a temporary folder, with host calls, exit codes and restart requests
// recorded instead of carried out. Each test gets a fresh context and starts out not elevated.
class Gates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uikit::testing::qt_test_app(); }
  void SetUp() override {
    root.resize(900, 700);
    root.show();
    c.root_view = &root;
    c.app_support = std::filesystem::path(dir.path().toStdString());
    c.locale = UiLocale{QStringLiteral("en"), {}};
    c.texts = ::vexo::app::testing::testCatalogue();
    c.invoke_host_method = [this](const std::string& channel, const std::string& method) {
      sent << QString::fromStdString(channel + " " + method);
    };
    c.exit_process = [this](int code) { exits << code; };
    // Answers with a future that is already complete. The member values are read when the step
    // calls it, so a test sets elevated or admin_error before starting the step.
    c.services.checkAdmin = [this] {
      bridge::Promise<bool> p;
      if (admin_error) p.set_error(admin_error);
      else p.set_value(elevated);
      return p.future();
    };
    // Hands out the future of a promise the test holds, so the test decides when and how a restart
    // ends.
    c.services.relaunchAsAdminNow = [this] {
      ++relaunches;
      return relaunch.future();
    };
  }
  // Ten short waits let the event loop run queued work that may cause further work, such as the
  // dialog opened after the first frame.
  void settle() {
    for (int i = 0; i < 10; ++i) QTest::qWait(2);
  }
  std::filesystem::path terms() const { return termsFile(*c.app_support); }
  // A missing file reads as an empty string, so a search in it simply finds nothing.
  std::string termsText() const {
    std::ifstream in(terms());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  template <class W = QWidget>
  W* find(const char* name) const {
    return root.findChild<W*>(QString::fromLatin1(name));
  }
  // Joins the text of all labels in the visible snack bar. Without a messenger or a bar the result
  // is empty, so a prefix check fails instead of crashing.
  QString snackText() const {
    ScaffoldMessenger* m = appScaffoldMessengerKey().currentState();
    QWidget* bar = m ? m->currentWidget() : nullptr;
    if (!bar) return {};
    QString text;
    for (QLabel* label : bar->findChildren<QLabel*>()) text += label->text();
    return text;
  }

  QTemporaryDir dir;
  QWidget root;
  StartupContext c;
  QStringList sent;
  QList<int> exits;
  bool elevated = false;
  std::exception_ptr admin_error;
  int relaunches = 0;
  bridge::Promise<void> relaunch;
  // Declared last, so it is destroyed first and its sink is removed while the other members still
  // exist.
  GateLog log;
};

// Only the version field decides. The file without acceptedAt passes, while the list holding the
// right version string and the plain text containing it still bring up the terms.
TEST_F(Gates, EveryFileButTheCurrentVersionShowsTheTermsApp) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool shown;
  };
  const Case cases[] = {
      {"current version", R"({"version": "2026-11-25", "acceptedAt": "2026-11-30T08:00:00.000Z"})", false},
      {"without acceptedAt", R"({"version": "2026-11-25"})", false},
      {"no file", nullptr, true},
      {"older version", R"({"version": "2025-06-01"})", true},
      {"a list", R"(["2026-11-25"])", true},
      {"not JSON", "version 2026-11-25", true},
  };
  for (const Case& k : cases) {
    std::filesystem::remove(terms());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // step reads it.
    if (k.text) std::ofstream(terms()) << k.text;
    sent.clear();
    auto step = termsGateStep(c);
    settle();
    EXPECT_EQ(step.ready(), !k.shown) << k.name;
    EXPECT_EQ(find("TermsApp") != nullptr, k.shown) << k.name;
    EXPECT_EQ(sent, k.shown ? QStringList{"vexo/status_item show"} : QStringList{}) << k.name;
    // An empty widget replaces the gate, so the next case does not find the terms app of this one.
    setRootContent(&root, new QWidget);
    settle();
  }
}

TEST_F(Gates, AcceptingWritesTheCurrentVersionAndLetsStartUpOnOnce) {
  auto step = termsGateStep(c);
  settle();
  ASSERT_FALSE(step.ready());
  EXPECT_EQ(root.window()->windowTitle(), "Vexo Zavira");
  auto* accept = find<QPushButton>("terms-accept");
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(find<QLabel>("terms-title")->text(), "Terms of use");
  EXPECT_NE(find("terms-text"), nullptr);  // the bundled English text
  accept->click();
  accept->click();  // twice quickly: written twice, completed once
  settle();
  EXPECT_TRUE(step.ready());
  EXPECT_FALSE(step.failed());
  EXPECT_NE(termsText().find(R"("version": "2026-11-25")"), std::string::npos) << termsText();
  EXPECT_NE(termsText().find(R"("acceptedAt": ")"), std::string::npos) << termsText();
  // A new TermsAcceptance over the same path has to agree, which shows that the file itself counts
  // and not state kept by the first object.
  EXPECT_TRUE(TermsAcceptance([f = terms()] { return f; }).termsAccepted().get());
  // Each click starts its own write and each write logs one line, hence two lines for one
  // completed step.
  EXPECT_EQ(log.lines.count("terms: version 2026-11-25 accepted"), 2);
}

TEST_F(Gates, AFailedWriteShowsTheErrorAndKeepsTheButtonUsable) {
  // The state folder's place is taken by a file: nothing can be written.
  const auto blocked = std::filesystem::path(dir.path().toStdString()) / "blocked";
  std::ofstream(blocked) << "x";
  // Must be set before the step starts, because the step captures the path at that point.
  c.app_support = blocked;
  auto step = termsGateStep(c);
  settle();
  auto* accept = find<QPushButton>("terms-accept");
  ASSERT_NE(accept, nullptr);
  accept->click();
  settle();
  EXPECT_FALSE(step.ready());
  EXPECT_TRUE(snackText().startsWith("Couldn't save: ")) << snackText().toStdString();
  // The same pointer means the page was kept and not rebuilt after the failure.
  EXPECT_EQ(find<QPushButton>("terms-accept"), accept);
  EXPECT_TRUE(accept->isEnabled());
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                          [](const QString& l) { return l.startsWith("terms: saving the acceptance failed: "); }));
  // Once the folder can be written, the same button goes on.
  std::filesystem::remove(blocked);
  // The folder takes the exact name of the file just removed, since the waiting step still writes
  // to the path it captured.
  std::filesystem::create_directory(blocked);
  accept->click();
  settle();
  EXPECT_TRUE(step.ready());
}

TEST_F(Gates, DeclineEndsTheProcessWithExitCodeZero) {
  auto step = termsGateStep(c);
  settle();
  find<QPushButton>("terms-decline")->click();
  // The recorder returns where a real exit would not, so the test can go on to check that the step
  // is still pending and no file was written.
  EXPECT_EQ(exits, QList<int>{0});
  EXPECT_FALSE(step.ready());
  EXPECT_FALSE(std::filesystem::exists(terms()));
}

TEST_F(Gates, AnElevatedRunPassesWithoutThePrompt) {
  // Set before the step starts, because the check is answered during the call.
  elevated = true;
  auto step = administratorGateStep(c);
  settle();
  EXPECT_TRUE(step.ready());
  EXPECT_EQ(c.elevated, true);
  EXPECT_EQ(find("AdministratorPrompt"), nullptr);
}

TEST_F(Gates, ContinueReadOnlyLetsStartUpOn) {
  auto step = administratorGateStep(c);
  // The check was already complete, so the step ran as far as the prompt without the event loop.
  // The gate is therefore in place now, while its dialog is not.
  EXPECT_EQ(c.elevated, false);
  auto* prompt = find("AdministratorPrompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(root.window()->windowTitle(), "");
  settle();  // the dialog opens after the first frame
  auto* dialog = find<AdminRightsDialog>("admin-dialog");
  ASSERT_NE(dialog, nullptr);
  // The cast relies on the object name: the step gives AdministratorPrompt to a GateApp, but the
  // lookup returns a plain QWidget.
  auto& router = static_cast<GateApp*>(prompt)->router();
  // One entry is the blank page, the other the dialog over it. Continuing pops the dialog and
  // leaves one.
  ASSERT_EQ(router.entries().size(), 2u);
  EXPECT_TRUE(router.entries().back().dialog);
  // A click beside the dialog does nothing.
  QTest::mouseClick(router.view(), Qt::LeftButton, {}, QPoint(3, 3));
  settle();
  EXPECT_EQ(router.entries().size(), 2u);
  dialog->continueButton()->click();
  settle();
  EXPECT_TRUE(step.ready());
  EXPECT_EQ(router.entries().size(), 1u);
  EXPECT_EQ(relaunches, 0);
}

TEST_F(Gates, ARestartRequestHoldsStartUpAndAFailureIsShown) {
  auto step = administratorGateStep(c);
  settle();
  auto* dialog = find<AdminRightsDialog>("admin-dialog");
  ASSERT_NE(dialog, nullptr);
  dialog->restartButton()->click();
  // Counted right after the click, without settling: the request goes out synchronously.
  EXPECT_EQ(relaunches, 1);
  const auto error = std::make_exception_ptr(bridge::WgError{bridge::WgError::KillSwitchUnavailable{"declined"}});
  // Fails the future the dialog received with the click; the dialog then shows the error and
  // enables its button again.
  relaunch.set_error(error);
  settle();
  EXPECT_TRUE(snackText().startsWith("Restart failed: ")) << snackText().toStdString();
  EXPECT_TRUE(dialog->restartButton()->isEnabled());
  EXPECT_FALSE(step.ready());
  // A restart the core carried out closes the dialog; this process stays put.
  relaunch = {};
  // The first promise is spent, so a new one was put in its place before this click. The click
  // takes the new future, and only then is it completed.
  dialog->restartButton()->click();
  relaunch.set_value();
  settle();
  EXPECT_EQ(find("admin-dialog"), nullptr);
  // A successful restart closes the dialog but leaves the gate's promise alone, so start-up in
  // this process does not go on.
  EXPECT_FALSE(step.ready());
}

TEST_F(Gates, AFailingAdminCheckStopsStartUp) {
  admin_error = std::make_exception_ptr(std::runtime_error("no answer"));
  auto step = administratorGateStep(c);
  // A failed future also counts as ready, so failed() is needed to tell an error from a pass.
  ASSERT_TRUE(step.ready());
  EXPECT_TRUE(step.failed());
}

// The terms app's answer bar is drawn in the theme's ground, whatever the
// application's palette was before the gate (at start-up: the style's
// light default).
TEST_F(Gates, TheTermsAnswerBarFollowsTheTheme) {
  // The palette belongs to the whole application and the gate changes it, so it is saved here and
  // put back at the end.
  const QPalette before = QApplication::palette();
  struct Look {
    const char* name;
    AppTheme theme;
  };
  const Look looks[] = {{"dark", darkAppTheme()}, {"light", lightAppTheme(AppAccent::mint, AppDensity::standard, {})}};
  for (const Look& look : looks) {
    // Reset for each look, since the gate of the previous round has installed its own palette.
    QApplication::setPalette(QApplication::style()->standardPalette());
    QWidget host;
    // Lets the widget lay out and paint as if visible without opening a window on the screen.
    host.setAttribute(Qt::WA_DontShowOnScreen);
    host.resize(1280, 720);
    auto catalogue = c.texts;
    auto* gate = new GateApp(QStringLiteral("Look"), look.theme, catalogue, [catalogue]() -> QWidget* {
      return new TermsScreen({.onAccept = [] {}, .onDecline = [] {}}, catalogue);
    });
    setRootContent(&host, gate);
    host.show();
    for (int i = 0; i < 5; ++i) QTest::qWait(5);
    auto* answers = gate->findChild<QWidget*>(QStringLiteral("terms-answers"));
    ASSERT_NE(answers, nullptr) << look.name;
    // Left of the buttons, in the middle of the bar's height.
    const QPoint spot = answers->mapTo(&host, QPoint(8, answers->height() / 2));
    // Compared as colour names, so a mismatch prints readable values such as #rrggbb.
    EXPECT_EQ(host.grab().toImage().pixelColor(spot).name().toStdString(),
              look.theme.colors.background.name().toStdString())
        << look.name;
  }
  QApplication::setPalette(before);
}

// The two apps in the light and the dark look, the dialog also 360 px wide.
TEST_F(Gates, ScreenshotsOfTheTermsAppAndTheAdministratorDialog) {
  const QString folder = testing::screenshotFolder();
  ASSERT_TRUE(QDir().mkpath(folder));
  struct Look {
    const char* name;
    AppTheme theme;
  };
  const Look looks[] = {{"light", lightAppTheme(AppAccent::mint, AppDensity::standard, {})}, {"dark", darkAppTheme()}};
  int written = 0;
  for (const Look& look : looks) {
    for (const QSize size : {QSize(1280, 720), QSize(480, 800), QSize(360, 720)}) {
      for (const char* app : {"terms-app", "admin-dialog"}) {
        const bool terms = std::string(app) == "terms-app";
        // The terms app is not taken at the narrow width. Each look thus gives two terms images
        // and three dialog images.
        if (terms && size.width() == 360) continue;
        QWidget host;
        host.setAttribute(Qt::WA_DontShowOnScreen);
        host.resize(size);
        auto catalogue = c.texts;
        auto* gate = new GateApp(QStringLiteral("Look"), look.theme, catalogue, [catalogue, terms]() -> QWidget* {
          if (terms) return new TermsScreen({.onAccept = [] {}, .onDecline = [] {}}, catalogue);
          // The dialog needs only an empty page beneath it, as in the real prompt.
          return new QWidget;
        });
        setRootContent(&host, gate);
        host.show();
        if (!terms) {
          // Nothing is clicked here, so the callbacks are placeholders. The dialog is opened
          // directly and does not wait for a frame as the real prompt does.
          auto* dialog = new AdminRightsDialog([] { return bridge::Future<void>(bridge::Promise<void>().future()); },
                                               [] {}, [] {}, gate->router().view());
          (void)gate->router().showDialog(dialog, Router::DialogOptions{.barrierDismissible = false});
        }
        for (int i = 0; i < 5; ++i) QTest::qWait(5);
        // The first call fills three places at once, the next two the size, for example
        // terms-app-light-1280x720.png.
        const QString path = QStringLiteral("%1/%2-%3-%4x%5.png")
                                 .arg(folder, QString::fromLatin1(app), QString::fromLatin1(look.name))
                                 .arg(size.width())
                                 .arg(size.height());
        // Only saved images are counted, so a failed save shows up in the total below.
        if (host.grab().save(path, "PNG")) ++written;
      }
    }
  }
  // Two looks times five images: three sizes for each of two apps make six, less the skipped
  // narrow terms app.
  EXPECT_EQ(written, 10);
}

}  // namespace
}  // namespace vexo::app::shell
