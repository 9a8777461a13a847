/*
 * Checks the update panel on two levels: first the pure functions that turn an input into pieces
 * and figures, then a real widget wired to a controller with scripted downloads and installs. The
 * table test starts each case from the same ready input, lets the case edit it and compares the
 * pieces, flattened to strings, in order. The widget test takes one controller through checking,
 * installing and a permission request, and a second through a failed download. A click changes the
 * controller at once, while the panel catches up on the next loop turn.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/update_panel.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QPushButton>

#include "app/settings/update/update_controller_testing.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels {
namespace {

using K = UpdatePieceKind;

// The static keeps the catalogue alive for the whole run, so the returned reference stays valid
// between cases.
const texts::AppLocalizations& updatePanelEnglish() {
  static const auto l = ::vexo::app::testing::testCatalogue();
  return *l;
}

// The common start for the table: 10 MiB on offer and both optional buttons allowed, so a case has
// to switch off what it doesn't want. The expected byte count stays 0 and the install state stays
// `other`, which means no installer failure is recorded.
UpdatePanelInput panelInput(UpdatePhase phase) {
  UpdatePanelInput in;
  in.snapshot.phase = phase;
  in.snapshot.release = AvailableRelease{};
  in.snapshot.release->version = QStringLiteral("2.4.0");
  in.snapshot.release->sizeBytes = 10 * 1048576;
  in.hasClose = true;
  in.hasRemindLater = true;
  return in;
}

// The pieces as "kind:text|key" for a readable table.
QStringList shown(const std::vector<UpdatePiece>& pieces) {
  QStringList out;
  for (const auto& p : pieces) {
    QString kind;
    switch (p.kind) {
      case K::idle:
        kind = "idle";
        break;
      case K::text:
        kind = "text";
        break;
      case K::warningText:
        kind = "warn";
        break;
      case K::titleText:
        kind = "title";
        break;
      case K::progress:
        // The number is printed with six significant digits, so 0.28000002 comes out as 0.28 and 0
        // as plain 0.
        kind = QStringLiteral("bar %1").arg(p.fraction);
        break;
      case K::indeterminate:
        kind = "spin-bar";
        break;
      case K::spinnerText:
        kind = "spinner";
        break;
      case K::warningBox:
        kind = "box";
        break;
      case K::killSwitchBox:
        kind = "shield";
        break;
      case K::permissionPanel:
        kind = "permission";
        break;
      case K::filledButton:
        kind = "filled";
        break;
      case K::textButton:
        kind = "button";
        break;
    }
    // Text and key appear only when set: a cancel button gives "button:Cancel|update-cancel", a
    // moving bar just "spin-bar". The gap after a piece is not printed, so the table says nothing
    // about spacing.
    out << (p.text.isEmpty() ? kind : kind + ":" + p.text) + (p.key.isEmpty() ? QString() : "|" + p.key);
  }
  return out;
}

struct PanelCase {
  const char* name;
  std::function<void(UpdatePanelInput&)> set;
  QStringList expected;
};

TEST(UpdatePanelPieces, EachPhaseShowsItsPiecesAndButtons) {
  const std::vector<PanelCase> cases = {
      {"idle: only the site without a downloader",
       [](UpdatePanelInput& in) { in.snapshot.phase = UpdatePhase::idle; },
       {"filled:Download from the site|update-download-from-site",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"idle: the automatic update first, the tunnel named",
       [](UpdatePanelInput& in) {
         // Being able to update itself gives the filled style to the automatic button and moves
         // the site down to a text button. The tunnel adds the reconnect line, which uses its
         // title and not its id.
         in.snapshot.phase = UpdatePhase::idle;
         in.snapshot.canUpdateItself = true;
         in.tunnel = ReconnectTunnel{"wg-1", QStringLiteral("Office")};
       },
       {"filled:Update automatically|update-automatically", "button:Download from the site|update-download-from-site",
        "text:The connection drops for about a minute. After the update Vexo Zavira reconnects to «Office».",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"idle without an offer",
       [](UpdatePanelInput& in) {
         in.snapshot.phase = UpdatePhase::idle;
         in.snapshot.release.reset();
       },
       {"idle"}},
      {"downloading a quarter",
       [](UpdatePanelInput& in) {
         // 1048576 ÷ 4194304 = 0.25. The expected count from the download wins over the release's
         // 10 MiB, hence "of 4.0 MB".
         in.snapshot.phase = UpdatePhase::downloading;
         in.snapshot.receivedBytes = 1048576;
         in.snapshot.expectedBytes = 4 * 1048576;
       },
       {"bar 0.25", "text:1.0 of 4.0 MB", "button:Cancel|update-cancel"}},
      {"waiting, size from the release",
       [](UpdatePanelInput& in) {
         // With no expected count the release's 10485760 bytes are the total. One byte less,
         // 2936012, would be 0.27999992 and round down to 27%.
         in.snapshot.phase = UpdatePhase::waitingForNetwork;
         in.snapshot.receivedBytes = 2936013;  // 0.28000002…: 28 %, not 27 %
       },
       {"warn:Downloading 2.4.0 · 28% · waiting for network", "bar 0.28", "text:2.8 of 10.0 MB",
        "button:Cancel|update-cancel"}},
      {"nothing expected yet",
       [](UpdatePanelInput& in) {
         // Both totals are 0 here, so the fraction must come out as 0 without a division by zero.
         // 5000 bytes are about 0.005 MB and print as 0.0.
         in.snapshot.phase = UpdatePhase::waitingForNetwork;
         in.snapshot.release->sizeBytes = 0;
         in.snapshot.receivedBytes = 5000;
       },
       {"warn:Downloading 2.4.0 · 0% · waiting for network", "bar 0", "text:0.0 of 0.0 MB",
        "button:Cancel|update-cancel"}},
      {"verifying",
       [](UpdatePanelInput& in) { in.snapshot.phase = UpdatePhase::verifying; },
       {"spin-bar", "text:Checking the file…"}},
      {"ready, no tunnel, kill switch on but nothing to warn of",
       [](UpdatePanelInput& in) { in.killSwitchOn = true; },
       {"title:Ready to install", "text:The file is checked: its checksum and signature match.",
        "text:Vexo Zavira closes for about a minute while the new version installs.",
        "filled:Install now|update-install-now", "button:Later|update-later"}},
      {"ready with a tunnel and the kill switch, installer failed before",
       [](UpdatePanelInput& in) {
         // The shield needs both a tunnel and the kill switch; the earlier ready case has the
         // switch alone and gets no warning. `notStarted` adds the failure box and the way to the
         // site, and without a close action there is no Later button.
         in.tunnel = ReconnectTunnel{"t1", QStringLiteral("Home")};
         in.killSwitchOn = true;
         in.snapshot.installState = UpdateInstallState::notStarted;
         in.hasClose = false;
       },
       {"title:Ready to install", "text:The file is checked: its checksum and signature match.",
        "text:The connection drops for about a minute. After the update Vexo Zavira reconnects to «Home».",
        "shield:The kill switch is off for that minute: traffic goes without the VPN.",
        "box:Couldn't start the installer.", "filled:Install now|update-install-now",
        "button:Download from the site|update-download-from-site"}},
      {"ready, permission needed",
       [](UpdatePanelInput& in) { in.snapshot.installState = UpdateInstallState::permissionNeeded; },
       {"title:Ready to install", "text:The file is checked: its checksum and signature match.",
        "text:Vexo Zavira closes for about a minute while the new version installs.", "permission",
        "button:Later|update-later"}},
      {"installing",
       [](UpdatePanelInput& in) { in.snapshot.phase = UpdatePhase::installing; },
       {"spinner:Installing 2.4.0", "text:Vexo Zavira closes and opens again by itself."}},
      {"disk full, can update itself: automatic first",
       [](UpdatePanelInput& in) {
         in.snapshot.phase = UpdatePhase::failed;
         in.snapshot.failure = UpdateFailureKind::diskFull;
         in.snapshot.canUpdateItself = true;
       },
       {"box:Not enough disk space for the update.", "filled:Update automatically|update-automatically",
        "button:Download from the site|update-download-from-site", "button:Remind me later|update-remind-later",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"signature: only the site",
       [](UpdatePanelInput& in) {
         // Self-update is possible here and still isn't offered: after a wrong signature the site
         // is the one way left.
         in.snapshot.phase = UpdatePhase::failed;
         in.snapshot.failure = UpdateFailureKind::signature;
         in.snapshot.canUpdateItself = true;
         in.hasRemindLater = false;
       },
       {"box:This file is signed by someone else — download it from the site.",
        "filled:Download from the site|update-download-from-site",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"network without self-update",
       [](UpdatePanelInput& in) {
         in.snapshot.phase = UpdatePhase::failed;
         in.snapshot.failure = UpdateFailureKind::network;
       },
       {"box:The site did not give the file.", "filled:Download from the site|update-download-from-site",
        "button:Remind me later|update-remind-later",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"damaged",
       [](UpdatePanelInput& in) {
         in.snapshot.phase = UpdatePhase::failed;
         in.snapshot.failure = UpdateFailureKind::damaged;
         in.hasRemindLater = false;
       },
       {"box:The file is damaged or not ours — download it from the site.",
        "filled:Download from the site|update-download-from-site",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
      {"an unlisted failure shows the idle layout",
       [](UpdatePanelInput& in) {
         // The start input allows the reminder, but the idle layout has no place for it, so its
         // absence shows that the failure layout was not used.
         in.snapshot.phase = UpdatePhase::failed;
         in.snapshot.failure = UpdateFailureKind::other;
       },
       {"filled:Download from the site|update-download-from-site",
        "text:The site has the file and step-by-step update instructions. Your tunnels and settings stay."}},
  };
  for (const auto& c : cases) {
    UpdatePanelInput in = panelInput(UpdatePhase::ready);
    c.set(in);
    EXPECT_EQ(shown(updatePanelPieces(in, updatePanelEnglish())), c.expected) << c.name;
  }
}

TEST(UpdatePanelPieces, FractionsAndFigures) {
  EXPECT_EQ(downloadFraction(5, 0), 0);
  EXPECT_EQ(downloadFraction(-5, 10), 0);
  EXPECT_EQ(downloadFraction(20, 10), 1);
  // Rounded down, in each language's own percent pattern.
  const struct {
    double fraction;
    const char* locale;
    QString shown;
  } percents[] = {
      {0.29, "en", QStringLiteral("29%")},      {0.999, "en", QStringLiteral("99%")},
      {0.5, "tr", QStringLiteral("%50")},       {0.5, "de", QStringLiteral("50\u00A0%")},
      {0.5, "ru", QStringLiteral("50\u00A0%")}, {0.5, "fr", QStringLiteral("50\u202F%")},
      {0.5, "ja", QStringLiteral("50%")},
  };
  // 0.29 × 100 is 28.999999999999996 in binary floating point, so a plain floor would give 28; the
  // expected 29% requires allowing for that error. 0.999 must stay at 99%, so that 100% isn't
  // shown early. The locales differ in the sign's position and in the space: none, no-break or
  // narrow no-break.
  for (const auto& c : percents) EXPECT_EQ(percentText(c.fraction, c.locale), c.shown) << c.locale;
  // A megabyte is 1048576 bytes here, so 1572864 is 1.5; counted in millions it would round to
  // 1.6.
  EXPECT_EQ(megabytesText(1572864, "en"), QStringLiteral("1.5"));
  EXPECT_EQ(megabytesText(1572864, "ru"), QStringLiteral("1,5"));
}

TEST(UpdatePanelWidget, ButtonsReachTheControllerAndTheRebuildFollowsIt) {
  testing::ensureQtApp();
  settings::controller_testing::Rig rig("panel-buttons");
  // With no preset answer a signer check waits for the test to fulfil its promise, which lets the
  // test look at the panel in the middle of a check.
  rig.installs->signerAnswer.reset();
  rig.offerAndDownload("installer-bytes");
  rig.downloads->finish(rig.controller->offer()->build, "installer-bytes");
  // The check may start only after some loop turns, and `back()` on an empty list is undefined.
  ASSERT_TRUE(testing::runUntil([&] { return !rig.installs->signerChecks.empty(); }));
  rig.installs->signerChecks.back().set_value(true);
  ASSERT_TRUE(testing::runUntil([&] { return rig.controller->phase() == settings::DownloadPhase::ready; }));

  int site = 0, closes = 0, reminds = 0;
  QWidget host;
  shell::provideLocalizedTexts(host.window(),
                               std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  auto* panel = new UpdatePanel(rig.controller.get(), ReconnectTunnel{"wg-1", QStringLiteral("Office")}, false,
                                {[&] { ++site; }, [&] { ++closes; }, [&] { ++reminds; }}, &host);
  // Found without running the event loop, so the constructor has to build the first set of pieces
  // itself.
  auto* install = panel->findChild<QPushButton*>(kUpdateInstallKey);
  ASSERT_NE(install, nullptr);
  install->click();
  // The controller checks the file again: the panel follows one turn later.
  EXPECT_EQ(rig.controller->phase(), settings::DownloadPhase::verifying);
  // Runs the queued rebuild; until then `pieces()` still describes the ready phase.
  QCoreApplication::processEvents();
  EXPECT_EQ(panel->pieces().front().kind, K::indeterminate);
  // A second press while verifying reaches nothing.
  (void)rig.controller->install("wg-1");
  // Passes the check that the click started. One recorded install in spite of two requests shows
  // that the second was dropped.
  rig.installs->signerChecks.back().set_value(true);
  ASSERT_TRUE(testing::runUntil([&] { return rig.installs->installs.size() == 1; }));
  EXPECT_EQ(rig.installs->installs[0].zaviraId, std::optional<std::string>("wg-1"));

  // The installer asks for a permission: the panel's retry installs again
  // with the same tunnel; its other way is the site.
  rig.installs->installAnswer = settings::InstallFailure::permissionNeeded;
  // From here on the signer checks take this preset answer, so the remaining installs need no
  // promise.
  rig.installs->signerAnswer = true;
  (void)rig.controller->install("wg-1");
  // The count shows that the installer was called, the phase that its answer has been handled; the
  // permission card can be expected only after both.
  ASSERT_TRUE(testing::runUntil(
      [&] { return rig.installs->installs.size() == 2 && rig.controller->phase() == settings::DownloadPhase::ready; }));
  QCoreApplication::processEvents();
  // The permission card takes the place of the install button. Buttons are looked up again after a
  // rebuild, since pointers from before it may be stale.
  EXPECT_EQ(panel->findChild<QPushButton*>(kUpdateInstallKey), nullptr);
  panel->findChild<QPushButton*>("install-permission-open")->click();
  ASSERT_TRUE(testing::runUntil([&] { return rig.installs->installs.size() == 3; }));
  EXPECT_EQ(rig.installs->installs[2].zaviraId, std::optional<std::string>("wg-1"));
  QCoreApplication::processEvents();
  panel->findChild<QPushButton*>("install-permission-site")->click();
  EXPECT_EQ(site, 1);

  // A failed download: again, the site and later.
  settings::controller_testing::Rig failing("panel-failed");
  failing.offerAndDownload("installer-bytes");
  failing.downloads->pending->set_value(settings::DownloadResult{settings::DownloadFailure::server});
  ASSERT_TRUE(testing::runUntil([&] { return failing.controller->phase() == settings::DownloadPhase::failed; }));
  auto* failedPanel = new UpdatePanel(failing.controller.get(), std::nullopt, false,
                                      {[&] { ++site; }, [&] { ++closes; }, [&] { ++reminds; }}, &host);
  // The order matters: the automatic update goes last because it starts a new download and leaves
  // the failed phase. No loop turn runs between the clicks, so no queued rebuild replaces the
  // buttons midway.
  for (const char* key : {kUpdateSiteKey, kUpdateRemindKey, kUpdateAgainKey}) {
    auto* b = failedPanel->findChild<QPushButton*>(key);
    ASSERT_NE(b, nullptr) << key;
    b->click();
  }
  // One call from the permission card and one from this panel: both share the counter.
  EXPECT_EQ(site, 2);
  EXPECT_EQ(reminds, 1);
  EXPECT_EQ(failing.controller->phase(), settings::DownloadPhase::downloading);
  EXPECT_EQ(failing.downloads->downloaded.size(), 2u);
  // Answers the retry too, so that no download is left open, then runs what that answer has
  // queued.
  failing.downloads->pending->set_value(settings::DownloadResult{settings::DownloadFailure::cancelled});
  testing::runPending();
}

}  // namespace
}  // namespace vexo::app::tunnels
