/*
 * Tests the about screen inside a settings root with a hand-driven clock, so the tap window is
 * measured without real waiting. AboutHost puts the screen into the root, answers its version
 * request and records calls to the licence page and the hidden dialog. The tests then click the
 * screen's widgets and compare its accessors with those records. The screenshot test lays out its
 * own screens and uses the host just for the root.
 */
#include "app/settings/screens/about_screen.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/settings/settings_test_support.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"

namespace vexo::app::settings {
namespace {

using app::testing::runUntil;
using namespace std::chrono_literals;

// The about screen in a settings root; the version, the licence page and
// the hidden dialog are the test's.
class AboutHost : public testing_support::SettingsHost {
 public:
  // The base is initialised first, so it receives the clock before the parameter is moved into
  // clock_.
  AboutHost(app::testing::FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock)
      : SettingsHost(core, clock), clock_(std::move(clock)) {}

  // Call this once per host, since it installs the root's layout. The controller is provided
  // before the screen exists, because the screen looks for it when it binds. Without one, the
  // screen has no update block to show. The call returns after waiting for the screen to be
  // visible.
  AboutScreen* screen(std::shared_ptr<UpdateController> controller = nullptr, bool versionFails = false) {
    if (controller) scope.provide(controller);
    AboutScreenOptions options;
    options.versionText = [versionFails] {
      return versionFails ? bridge::Future<QString>::failure(std::make_exception_ptr(std::runtime_error("no")))
                          : shell::readyFuture(QStringLiteral("1.0.8 (build 14)"));
    };
    options.openLicences = [this](QWidget*, const QString& version) { licences.push_back(version); };
    options.openDiagnostics = [this](QWidget*) {
      ++dialogs;
      return shell::settledFuture();
    };
    options.clock = clock_;
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    screen_ = new AboutScreen(std::move(options), root, log());
    column->addWidget(screen_);
    root->resize(360, 600);
    root->show();
    runUntil([&] { return screen_->isVisible(); });
    return screen_;
  }

  QStringList licences;
  int dialogs = 0;

 private:
  std::shared_ptr<app::testing::ManualClock> clock_;
  AboutScreen* screen_ = nullptr;
};

class AboutScreenTest : public ::testing::Test {
 protected:
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

// Six taps 1.9 s apart stay within the 2 s window. Then 1.9 s plus 0.2 s passes after the sixth,
// so the count drops to 0 and the next tap counts as 1. Six more at 1.5 s bring it to seven, which
// opens the dialog once and clears the count.
TEST_F(AboutScreenTest, SevenQuickTapsOpenTheDialogAndAPauseStartsOver) {
  AboutHost host(core, clock);
  AboutScreen* about = host.screen();
  for (int i = 0; i < 6; ++i) {
    QTest::mouseClick(about->versionLine(), Qt::LeftButton);
    clock->advance(1900ms);
  }
  clock->advance(200ms);  // more than 2 s after the sixth
  EXPECT_EQ(about->tapCount(), 0);
  QTest::mouseClick(about->versionLine(), Qt::LeftButton);
  EXPECT_EQ(host.dialogs, 0);
  EXPECT_EQ(about->tapCount(), 1);
  for (int i = 0; i < 6; ++i) {
    clock->advance(1500ms);
    about->tapVersion();
  }
  EXPECT_EQ(host.dialogs, 1);
  EXPECT_EQ(about->tapCount(), 0);
}

TEST_F(AboutScreenTest, TheVersionLineAndTheLicencePageShareOneText) {
  {
    AboutHost host(core, clock);
    AboutScreen* about = host.screen();
    EXPECT_EQ(about->versionLine()->text(), "Version 1.0.8 (build 14)");
    host.find<QPushButton>("about-licenses")->click();
    EXPECT_EQ(host.licences, QStringList{"1.0.8 (build 14)"});
  }
  AboutHost host(core, clock);
  // With the version failing, the line falls back to a fixed text and a click on the licences
  // opens no page.
  AboutScreen* about = host.screen(nullptr, true);
  EXPECT_EQ(about->versionLine()->text(), "Version unknown");
  host.find<QPushButton>("about-licenses")->click();
  EXPECT_TRUE(host.licences.isEmpty());
}

TEST_F(AboutScreenTest, TheDisclaimerFollowsTheRegionAndWithoutAControllerNoUpdateBlock) {
  for (const bool withheld : {false, true}) {
    // The region flag outlives a host, so it is set before each host is built and put back to
    // false at the end. The checks in the loop are EXPECT, which lets a failing run still reach
    // that reset.
    shell::setRegionBlocksCorporate(withheld);
    AboutHost host(core, clock);
    AboutScreen* about = host.screen();
    EXPECT_EQ(host.find<QLabel>("about-disclaimer") != nullptr, !withheld);
    EXPECT_EQ(about->checkButton(), nullptr);
    EXPECT_EQ(host.find<QWidget>("about-update"), nullptr);
    QStringList chips;
    for (QLabel* chip : host.root->findChildren<QLabel*>("about-protocol")) chips << chip->text();
    EXPECT_EQ(chips, supportedProtocolNames());
    for (int i = 0; i < 3; ++i) QTest::qWait(1);  // the layout settles
    // The chips flow within the narrow window.
    for (QLabel* chip : host.root->findChildren<QLabel*>("about-protocol"))
      EXPECT_LE(chip->mapTo(host.root, QPoint(chip->width(), 0)).x(), 360);
  }
  shell::setRegionBlocksCorporate(false);
}

TEST_F(AboutScreenTest, TheUpdateBlockFollowsTheController) {
  // The promise is never answered, which holds the controller in the checking state while the
  // button and status line are read.
  bridge::Promise<ManifestFetchResult> answer;
  UpdateControllerOptions options;
  options.fetchManifest = [&answer] { return answer.future(); };
  options.clock = clock;
  options.log = [](const std::string&) {};
  auto controller = std::make_shared<UpdateController>(std::move(options));
  AboutHost host(core, clock);
  AboutScreen* about = host.screen(controller);
  ASSERT_NE(about->checkButton(), nullptr);
  EXPECT_TRUE(about->statusLine()->isHidden());
  about->checkButton()->click();
  ASSERT_TRUE(runUntil([&] { return controller->checkState() == UpdateCheckState::checking; }));
  EXPECT_FALSE(about->checkButton()->isEnabled());
  EXPECT_EQ(about->statusLine()->text(), "Checking…");
}

TEST_F(AboutScreenTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  // Keeps each host alive until the whole grab is done, not just until its root has been handed
  // over.
  std::vector<std::unique_ptr<AboutHost>> hosts;
  const QStringList files = app::testing::grabScreens(
      "about-screen",
      [&]() -> QWidget* {
        hosts.push_back(std::make_unique<AboutHost>(core, clock));
        AboutHost& one = *hosts.back();
        AboutScreenOptions options;
        options.versionText = [] { return shell::readyFuture(QStringLiteral("1.0.8 (build 14)")); };
        options.clock = clock;
        auto* column = new QVBoxLayout(one.root);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new AboutScreen(std::move(options), one.root));
        return one.release();
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::settings
