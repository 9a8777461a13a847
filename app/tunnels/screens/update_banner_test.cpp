/*
 * Checks the strip at three levels: the percentage text, the plan computed from a controller
 * driven by a test rig, and the real widget inside a small host window. The plan tests build no
 * widget; they move the rig from state to state and read the plan anew each time. The widget tests
 * need the Qt application first, and a host that supplies the provider scope and texts before the
 * strip looks for them.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/update_banner.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/settings/update/update_controller_testing.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels {
namespace {

using settings::controller_testing::manifestNaming;
using settings::controller_testing::Rig;

// The static keeps the catalogue alive for the whole run, as callers hold only a reference into
// it.
const texts::AppLocalizations& english() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

TEST(UpdateBanner, PercentRoundsDownWithoutLosingAHundredth) {
  // In doubles 0.29 * 100 comes out just below 29, so plain truncation would print 28%.
  EXPECT_EQ(updatePercentText({29, 100}, QStringLiteral("en")), QStringLiteral("29%"));
  EXPECT_EQ(updatePercentText({999, 1000}, QStringLiteral("en")), QStringLiteral("99%"));
  EXPECT_EQ(updatePercentText({0, 0}, QStringLiteral("en")), QStringLiteral("0%"));
  // Bytes without a known size must still read 0% and not divide by zero.
  EXPECT_EQ(updatePercentText({5, 0}, QStringLiteral("en")), QStringLiteral("0%"));
}

TEST(UpdateBanner, TheFirstCaseThatAppliesIsShown) {
  // Computes a new plan at each call, so it follows the rig as its state moves on.
  const auto message = [](const Rig& r) { return updateBannerPlan(*r.controller, english()).message; };
  {
    Rig r("banner-updated", settings::ResumeOutcome::updated);
    // An offer is set up as well, so that both cases apply and the order between them is what gets
    // tested.
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
    r.settle(r.controller->start());
    // The just-installed outcome wins over the offer until dismissed.
    const auto plan = updateBannerPlan(*r.controller, english());
    EXPECT_EQ(plan.message, QStringLiteral("Updated to 1.0.8"));
    EXPECT_EQ(plan.tone, UpdateBannerTone::success);
    EXPECT_EQ(plan.tap, UpdateBannerTap::openUpdatePageThenDismiss);
    EXPECT_TRUE(plan.closable);
    r.controller->dismissResumeOutcome();
    EXPECT_EQ(message(r), QStringLiteral("New version 1.0.9"));
    EXPECT_EQ(updateBannerPlan(*r.controller, english()).action, QStringLiteral("Details"));
  }
  {
    Rig r("banner-not-installed", settings::ResumeOutcome::notInstalled);
    // Neither an offer nor a start is needed: the failed outcome alone is enough for a notice.
    const auto plan = updateBannerPlan(*r.controller, english());
    EXPECT_EQ(plan.message, QStringLiteral("Update didn't install"));
    EXPECT_EQ(plan.tap, UpdateBannerTap::openSite);
  }
  {
    Rig r("banner-none");
    EXPECT_EQ(updateBannerPlan(*r.controller, english()).kind, UpdateBannerKind::none);
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2"), QString(64, '0'), 5, 1, true));
    r.settle(r.controller->checkOnRequest());
    EXPECT_EQ(message(r), QStringLiteral("Critical update 1.0.9"));
    EXPECT_EQ(updateBannerPlan(*r.controller, english()).tone, UpdateBannerTone::warning);
  }
  {
    Rig r("banner-download");
    // Leaves the signer check unanswered, which holds the controller in its verifying phase until
    // the test answers it further down.
    r.installs->signerAnswer.reset();
    r.offerAndDownload("installer-bytes");
    r.downloads->progress({29, 100});
    EXPECT_EQ(message(r), QStringLiteral("Downloading 1.0.9 · 29%"));
    // Exact comparison works because 29.0 / 100.0 rounds to the same double as the literal 0.29.
    EXPECT_EQ(updateBannerPlan(*r.controller, english()).fraction, std::optional<double>(0.29));
    r.downloads->waiting(true);
    EXPECT_EQ(message(r), QStringLiteral("Downloading 1.0.9 · 29% · waiting for network"));
    r.downloads->waiting(false);
    r.downloads->finish(r.controller->offer()->build, "installer-bytes");
    // The check is requested asynchronously, so the event loop has to run until it shows up.
    ASSERT_TRUE(testing::runUntil([&] { return !r.installs->signerChecks.empty(); }));
    EXPECT_EQ(message(r), QStringLiteral("Checking the file…"));
    EXPECT_FALSE(updateBannerPlan(*r.controller, english()).fraction);
    r.installs->signerChecks.back().set_value(true);
    ASSERT_TRUE(testing::runUntil([&] { return r.controller->phase() == settings::DownloadPhase::ready; }));
    EXPECT_EQ(message(r), QStringLiteral("1.0.9 downloaded and checked"));
    EXPECT_EQ(updateBannerPlan(*r.controller, english()).kind, UpdateBannerKind::ready);
  }
}

struct BannerHost {
  std::unique_ptr<QWidget> owned = std::make_unique<QWidget>();
  shell::ProviderScope scope;
  UpdateBanner* banner = nullptr;
  explicit BannerHost(std::shared_ptr<settings::UpdateController> c, int width = 360) {
    // Without a controller the scope stays empty, which is how the case with nothing to show is
    // set up. Scope and texts are attached before the strip exists, because it searches upwards
    // for them.
    if (c) scope.provide(std::move(c));
    shell::attachScope(owned.get(), &scope);
    shell::provideLocalizedTexts(owned.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    auto* column = new QVBoxLayout(owned.get());
    column->setContentsMargins(0, 0, 0, 0);
    owned->resize(width, 120);
    banner = new UpdateBanner(QMargins(18, 0, 18, 10), owned.get());
    column->addWidget(banner);
    column->addStretch(1);
  }
};

TEST(UpdateBanner, TakesNoSpaceWithNothingToTellAndInstallsWithoutATunnel) {
  testing::ensureQtApp();
  BannerHost empty(nullptr);
  empty.owned->show();
  // Showing the window gives the strip the events on which it tries to bind; the loop must run
  // before heights are measured.
  QCoreApplication::processEvents();
  EXPECT_EQ(empty.banner->height(), 0);

  Rig r("banner-install");
  r.driveToReady();
  BannerHost host(r.controller);
  host.owned->show();
  QCoreApplication::processEvents();
  EXPECT_GT(host.banner->height(), 0);
  auto* install = host.banner->findChild<QPushButton*>(kUpdateBannerInstallKey);
  ASSERT_NE(install, nullptr);
  install->click();
  // The click only starts the install, so the test waits until the rig has recorded it.
  ASSERT_TRUE(testing::runUntil([&] { return r.installs->installs.size() == 1; }));
  // The host's scope provides no tunnel controller, so no id may be passed.
  EXPECT_EQ(r.installs->installs[0].zaviraId, std::nullopt);
}

TEST(UpdateBanner, Screenshots) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // Both lists live to the end of the test, because the grabbed widgets go on using the scope and
  // controller held in them.
  std::vector<std::unique_ptr<Rig>> rigs;
  std::vector<std::unique_ptr<BannerHost>> hosts;
  const auto shot = [&](const char* name, const std::function<void(Rig&)>& prepare,
                        settings::ResumeOutcome outcome = settings::ResumeOutcome::none) {
    const QStringList files = testing::grabScreens(
        name,
        [&] {
          rigs.push_back(std::make_unique<Rig>(name, outcome));
          // The state is prepared before the host is built, so the first drawing already shows it.
          prepare(*rigs.back());
          hosts.push_back(std::make_unique<BannerHost>(rigs.back()->controller));
          // Gives up ownership of the window alone; its scope stays in the host.
          return hosts.back()->owned.release();
        },
        looks);
    EXPECT_EQ(files.size(), 4) << name;
  };
  shot("update-banner-offer", [](Rig& r) {
    r.offer(manifestNaming(QStringLiteral("1.0.9"), QStringLiteral("b2")));
    r.settle(r.controller->checkOnRequest());
  });
  shot("update-banner-ready", [](Rig& r) { r.driveToReady(); });
  shot(
      "update-banner-updated", [](Rig& r) { r.settle(r.controller->start()); }, settings::ResumeOutcome::updated);
}

}  // namespace
}  // namespace vexo::app::tunnels
