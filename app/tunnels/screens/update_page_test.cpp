/*
 * Tests the update page at two levels: its pure functions on hand-built release data, and the real
 * widget over a controller whose source, downloads and installs are fakes. The widget tests use
 * one host that brings the controller to a phase first and builds the page afterwards, so the
 * page's first build sees that state. Actions go in as button clicks found by object name, and
 * results are read from the fakes, the controller or the labels on screen. Changes reach the page
 * through queued rebuilds, so a test lets events run before it looks again. The last test takes
 * pictures of the page in seven phases.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/update_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>

#include "app/settings/update/update_controller_testing.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/update_panel.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::tunnels {
namespace {

// Fills in a single language, which lets a test ask for the other one and see the fallback. The
// first member of the notes stays empty, and every item carries the same date, Dec 1, 2026.
ReleaseNotesItem notesItem(const char* version, QStringList added, QStringList fixed, const char* lang = "en") {
  ReleaseNotesItem item;
  item.version = QString::fromLatin1(version);
  item.released = QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC);
  item.byLanguage[QString::fromLatin1(lang)] = ReleaseNotes{{}, std::move(added), std::move(fixed)};
  return item;
}

// The order of steps matters, as one view is changed from case to case. The running version is
// reported only after an `updated` resume, and both an offer and a fresh update suppress the
// "latest version" line. With no controller the page still shows that line.
TEST(UpdatePageLogic, WhichSectionsShow) {
  EXPECT_EQ(updatePageSections(nullptr), (UpdatePageSections{std::nullopt, false, true}));
  UpdateView s;
  s.runningVersion = QStringLiteral("2.3.0");
  EXPECT_EQ(updatePageSections(&s), (UpdatePageSections{std::nullopt, false, true}));
  s.resume = UpdateResumeState::updated;
  // Just updated and nothing newer: no "latest version" line.
  EXPECT_EQ(updatePageSections(&s), (UpdatePageSections{QStringLiteral("2.3.0"), false, false}));
  s.release = AvailableRelease{};
  EXPECT_EQ(updatePageSections(&s), (UpdatePageSections{QStringLiteral("2.3.0"), true, false}));
}

// Any UI language other than Russian asks for English first: "uk" gives "en", and the item holding
// just Russian notes then still yields its Russian text. An item with no notes gives empty lists
// instead of failing. Turkish capitals turn "i" into U+0130, so "fixed" becomes "FİXED" there and
// "FIXED" in English.
TEST(UpdatePageLogic, NotesLanguageFallsBackToTheOther) {
  EXPECT_EQ(notesLanguage("ru"), QStringLiteral("ru"));
  EXPECT_EQ(notesLanguage("uk"), QStringLiteral("en"));
  const auto en = notesItem("1", {"a"}, {}, "en");
  const auto ru = notesItem("1", {"б"}, {}, "ru");
  EXPECT_EQ(notesIn(en, notesLanguage("uk")).added, QStringList{"a"});
  EXPECT_EQ(notesIn(ru, notesLanguage("uk")).added, QStringList{"б"});
  EXPECT_TRUE(notesIn(ReleaseNotesItem{}, "en").added.isEmpty());
  EXPECT_EQ(sectionLabelText("fixed", "tr"), QString::fromUtf8("F\u0130XED"));
  EXPECT_EQ(sectionLabelText("fixed", "en"), QStringLiteral("FIXED"));
}

// A single item without notes produces no box at all, while next to another item the same
// emptiness keeps its box, because the heading with version and date still tells something. The
// second half checks where the date comes from.
TEST(UpdatePageLogic, NotesBoxesSkipEmptyItemsOnlyWhenAlone) {
  AvailableRelease r;
  r.version = "2.4.0";
  r.notes = {notesItem("2.4.0", {}, {})};
  EXPECT_TRUE(releaseNotesBoxes(r, {}, "en").empty());
  r.notes = {notesItem("2.4.0", {"Faster"}, {"Crash"}), notesItem("2.3.9", {}, {})};
  const auto boxes = releaseNotesBoxes(r, {}, "en");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (NotesBoxPlan{QStringLiteral("2.4.0 · Dec 1, 2026"), {"Faster"}, {"Crash"}}));
  EXPECT_EQ(boxes[1].heading, QStringLiteral("2.3.9 · Dec 1, 2026"));
  // The date: the notes item first, the build time without one.
  r.notes.clear();
  // Noon UTC keeps the local date at Nov 5 in zones up to eleven hours ahead, so the local-time
  // conversion doesn't move the expected day there.
  r.buildTime = QDateTime(QDate(2026, 11, 5), QTime(12, 0), Qt::UTC);
  EXPECT_EQ(releaseDateOf(r, {notesItem("2.4.0", {}, {})}), QDate(2026, 12, 1));
  EXPECT_EQ(releaseDateOf(r, {}), QDate(2026, 11, 5));
}

// The page over a controller on fakes; `prepare` brings it to a state.
struct UpdatePageHost {
  // `owned` has to be declared before `root`, which is bound to its widget. The reference stays
  // usable after `owned.release()`, since it refers to the widget and not to the pointer.
  std::unique_ptr<QWidget> owned = std::make_unique<QWidget>();
  QWidget& root = *owned;
  shell::ProviderScope scope;
  settings::controller_testing::Rig rig;
  QStringList opened;
  int closes = 0;
  UpdatePage* page = nullptr;

  // `hookedLinks` false: links go through the scope's URL launcher.
  explicit UpdatePageHost(const char* name, const std::function<void(settings::controller_testing::Rig&)>& prepare,
                          bool hookedLinks = true, const std::function<void(shell::ProviderScope&)>& provide = {})
      : rig(name) {
    // Set before `prepare`, because `prepare` may already run the check that reads the source.
    // Changing the address later takes another check to reach the page.
    rig.source.changelogPage = {{QStringLiteral("en"), QUrl(QStringLiteral("https://notes.test/en"))}};
    if (prepare) prepare(rig);
    scope.provide(rig.controller);
    if (provide) provide(scope);
    // The scope and the texts are attached to the root before the page is created under it, as the
    // page looks its models up from there.
    shell::attachScope(&root, &scope);
    shell::provideLocalizedTexts(&root,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    UpdatePageHooks hooks;
    if (hookedLinks)
      hooks.openLink = [this](const QString& a) {
        // Returning true reports the link as opened, so the page has no failure to tell the user
        // about.
        opened << a;
        return true;
      };
    // Both hooks capture this host by address, so it must not be moved or copied once built.
    // Keeping it behind a `unique_ptr`, as the screenshot test does, leaves the address unchanged.
    hooks.close = [this] { ++closes; };
    page = new UpdatePage(hooks, &root);
  }
};

// A critical 1.0.28 with twenty releases since the installed 1.0.8: the
// history may not reach back, so the earlier-changes link shows.
void offerCriticalRelease(settings::controller_testing::Rig& r) {
  // The size is 24 × 1048576 + 300000 = 25465824 bytes, which shows as 24.3 MB. The markup in the
  // reason is there for the plain-text check.
  r.offer(settings::controller_testing::manifestNaming(QStringLiteral("1.0.28"), QStringLiteral("2.4.0+512"),
                                                       QString(64, '0'), 24 * 1048576 + 300000, 20, true,
                                                       QStringLiteral("<b>Bold</b> routing rules")));
  r.settle(r.controller->checkOnRequest());
}

// Brings the rig's controller to the phase, the page's release critical.
void driveToPhase(settings::controller_testing::Rig& r, UpdatePhase phase) {
  // Must return void, because the ASSERT macros inside return from the function they stand in. A
  // failed one ends this helper but not the calling test, which goes on with the phase not
  // reached.
  if (phase == UpdatePhase::idle) {
    offerCriticalRelease(r);
    return;
  }
  if (phase == UpdatePhase::ready || phase == UpdatePhase::installing) {
    r.driveToReady();
    if (phase == UpdatePhase::installing) {
      // The install is held open before it is started. Otherwise it could finish at once and the
      // page would never be seen in the installing phase.
      r.installs->holdInstall = true;
      (void)r.controller->install(std::nullopt);
      ASSERT_TRUE(testing::runUntil([&] { return r.installs->heldInstall.has_value(); }));
    }
    return;
  }
  r.installs->signerAnswer.reset();
  offerCriticalRelease(r);
  (void)r.controller->startDownload();
  // The calls below act on the pending download, so it has to exist before they run.
  ASSERT_TRUE(testing::runUntil([&] { return r.downloads->pending.has_value(); }));
  // 9 of 24 MiB is a fraction of 0.375, which the panel rounds down to 37 percent.
  r.downloads->progress({9 * 1048576, 24 * 1048576});
  if (phase == UpdatePhase::waitingForNetwork) r.downloads->waiting(true);
  if (phase == UpdatePhase::verifying) r.downloads->finish(r.controller->offer()->build, "installer-bytes");
  if (phase == UpdatePhase::failed)
    r.downloads->pending->set_value(settings::DownloadResult{settings::DownloadFailure::server});
  // Lets the queued reactions run so that the controller has settled in its phase before the host
  // builds the page.
  testing::runPending();
}

TEST(UpdatePageWidget, ReleaseNotesArePlainTextAndLaterSnoozes) {
  testing::ensureQtApp();
  // The failed phase is chosen because the panel offers "remind me later" there and not among the
  // idle choices.
  UpdatePageHost host("page-notes", [](auto& r) { driveToPhase(r, UpdatePhase::failed); });
  host.root.resize(480, 800);
  host.root.show();
  QCoreApplication::processEvents();
  bool sawMarkup = false;
  for (auto* label : host.page->findChildren<QLabel*>())
    if (label->text().contains("<b>Bold</b>")) {
      sawMarkup = true;
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  // Without this the loop would also pass when no label held the reason at all.
  EXPECT_TRUE(sawMarkup);
  ASSERT_NE(host.page->findChild<QWidget*>("update-critical"), nullptr);
  EXPECT_EQ(host.page->findChild<QWidget*>("update-latest-version"), nullptr);

  host.page->findChild<QPushButton*>("update-earlier-changes")->click();
  EXPECT_EQ(host.opened, QStringList{QStringLiteral("https://notes.test/en")});
  // One press does two things: it snoozes this exact build, which stops the announcement, and it
  // closes the page.
  host.page->findChild<QPushButton*>(kUpdateRemindKey)->click();
  EXPECT_EQ(host.rig.controller->prefs().snoozedBuild, std::optional<std::string>("2.4.0+512"));
  EXPECT_FALSE(host.rig.controller->shouldAnnounce());
  EXPECT_EQ(host.closes, 1);

  // The app bar: the page's title and a back button that closes it alike.
  EXPECT_EQ(host.page->findChild<QLabel*>("update-title")->text(), QStringLiteral("Updates"));
  host.page->findChild<QPushButton*>("update-back")->click();
  EXPECT_EQ(host.closes, 2);
}

// Runs without the link hook, so addresses take the page's own route to the launcher in the scope.
// The https address arrives there and no message appears; the second address has a scheme that
// isn't for the web and ends in the snack bar instead.
TEST(UpdatePageWidget, OnlyWebAddressesOpenElseTheSnackBarTells) {
  testing::ensureQtApp();
  auto links = std::make_shared<uikit::FakeUrlLauncher>();
  UpdatePageHost host(
      "page-links", [](auto& r) { driveToPhase(r, UpdatePhase::failed); }, /*hookedLinks=*/false,
      [&](shell::ProviderScope& scope) { scope.provide(std::shared_ptr<uikit::UrlLauncher>(links)); });
  shell::ScaffoldMessenger messenger(&host.root, std::make_shared<testing::ManualClock>());
  shell::appScaffoldMessengerKey().attach(&messenger);
  host.root.resize(480, 800);
  host.root.show();
  QCoreApplication::processEvents();
  const auto pressEarlierChanges = [&] {
    auto* earlier = host.page->findChild<QPushButton*>("update-earlier-changes");
    // Returns from the lambda alone. The expectations after the call still run.
    ASSERT_NE(earlier, nullptr);
    earlier->click();
  };
  pressEarlierChanges();
  EXPECT_EQ(links->opened, std::vector<std::string>{"https://notes.test/en"});
  EXPECT_EQ(shell::shownSnackText(messenger), QString());

  host.rig.source.changelogPage = {{QStringLiteral("en"), QUrl(QStringLiteral("file:///etc/passwd"))}};
  // A new check is what brings the changed address into the controller's offer.
  offerCriticalRelease(host.rig);
  testing::runPending();  // the rebuild, and the old page parts gone
  pressEarlierChanges();
  EXPECT_EQ(links->opened.size(), 1u);  // never handed to the platform
  EXPECT_TRUE(testing::runUntil([&] { return shell::shownSnackText(messenger) == "Couldn't open the link"; }));
  // The messenger is a local object while the key is shared by the process, so it is detached
  // before it goes out of scope.
  shell::appScaffoldMessengerKey().detach(&messenger);
}

// The panel's tunnel and kill-switch note come from the tunnel controller
// and the app state: the page follows either when it notifies.
TEST(UpdatePageWidget, ThePanelFollowsTheRunningTunnelAndTheKillSwitch) {
  testing::ensureQtApp();
  // The process id in the name keeps test processes running side by side apart. Leftovers of an
  // earlier process with the same id are removed first.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vexo-update-page-follows-" + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The block ends the life of the rig and the host before the directory is removed below.
    control_testing::ControllerRig rig(dir);
    rig.appState.stateRead = true;
    UpdatePageHost host(
        "page-follows", [](settings::controller_testing::Rig& r) { r.driveToReady(); }, true,
        [&](shell::ProviderScope& scope) {
          // The rig owns the controller and the app state, so the shared pointers given to the
          // scope get a deleter that does nothing. With the default one they would be deleted
          // twice.
          const auto keep = [](auto*) {};
          scope.provide(std::shared_ptr<ActiveZaviraController>(&rig.controller, keep));
          scope.provide(std::shared_ptr<shell::AppStateModel>(&rig.appState, keep));
        });
    host.root.resize(480, 800);
    host.root.show();
    QCoreApplication::processEvents();
    const auto texts = [&] {
      QStringList out;
      for (auto* label : host.page->findChildren<QLabel*>()) out << label->text();
      return out.join('\n');
    };
    EXPECT_TRUE(texts().contains("Vexo Zavira closes for about a minute"));

    rig.connectSaved("a");
    ASSERT_TRUE(testing::runUntil([&] { return texts().contains("reconnects to «wg a»"); }));
    EXPECT_EQ(host.page->findChild<QWidget*>("update-kill-switch-warning"), nullptr);
    // The answer is prepared before the call that asks for it. The warning then appears without
    // any change in the update controller, which shows that the page listens to the app state too.
    rig.core.answer(bridge::id::set_kill_switch_enabled, bridge::KillSwitchState{true, {}, {}});
    auto switching = rig.appState.setKillSwitchEnabled(true);
    rig.settle(switching);
    ASSERT_TRUE(
        testing::runUntil([&] { return host.page->findChild<QWidget*>("update-kill-switch-warning") != nullptr; }));

    host.page->findChild<QPushButton*>(kUpdateInstallKey)->click();
    ASSERT_TRUE(testing::runUntil([&] { return !host.rig.installs->installs.empty(); }));
    // The title «wg a» is for the reader, while the install receives the saved id "a" to
    // reconnect.
    EXPECT_EQ(host.rig.installs->installs[0].zaviraId, std::optional<std::string>("a"));
  }
  std::filesystem::remove_all(dir);
}

// The outcome has to survive while "/update" is open and is dismissed after the pop, with exactly
// one change notification. The second round passes no controller and must still complete without
// an error.
TEST(UpdatePageLogic, TheJustUpdatedNoticeGoesOnceThePageWasClosed) {
  testing::ensureQtApp();
  shell::RouterConfig config;
  config.routes.push_back({.path = "/", .builder = [](const shell::RouteState&) { return new QLabel("Home"); }});
  config.routes.push_back(
      {.path = "/update", .builder = [](const shell::RouteState&) { return new QLabel("Update"); }});
  shell::Router router(std::move(config));
  router.go("/");
  settings::controller_testing::Rig rig("page-notice", settings::ResumeOutcome::updated);
  int changes = 0;
  QObject::connect(rig.controller.get(), &settings::UpdateController::changed, [&] { ++changes; });

  auto opened = openUpdatePageFromNotice(router, rig.controller.get());
  ASSERT_TRUE(testing::runUntil([&] { return router.currentLocation() == "/update"; }));
  EXPECT_EQ(rig.controller->outcome(), settings::ResumeOutcome::updated);  // not while it is shown
  router.pop();
  ASSERT_TRUE(testing::runUntil([&] { return opened.ready(); }));
  EXPECT_EQ(rig.controller->outcome(), settings::ResumeOutcome::none);
  EXPECT_EQ(changes, 1);

  // A controller gone meanwhile is left alone.
  auto again = openUpdatePageFromNotice(router, nullptr);
  ASSERT_TRUE(testing::runUntil([&] { return router.currentLocation() == "/update"; }));
  router.pop();
  ASSERT_TRUE(testing::runUntil([&] { return again.ready(); }));
  EXPECT_FALSE(again.failed());
}

TEST(UpdatePageWidget, ScreenshotsPerPhase) {
  testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  struct Shot {
    const char* name;
    UpdatePhase phase;
  };
  const std::vector<Shot> shots = {{"update-page-idle", UpdatePhase::idle},
                                   {"update-page-downloading", UpdatePhase::downloading},
                                   {"update-page-waiting", UpdatePhase::waitingForNetwork},
                                   {"update-page-verifying", UpdatePhase::verifying},
                                   {"update-page-ready", UpdatePhase::ready},
                                   {"update-page-installing", UpdatePhase::installing},
                                   {"update-page-failed", UpdatePhase::failed}};
  // Declared outside the loop so that the hosts, with their scopes and controllers, live until the
  // test ends, longer than the grabs that use them.
  std::vector<std::unique_ptr<UpdatePageHost>> hosts;
  for (const auto& shot : shots) {
    const QStringList files = testing::grabScreens(
        shot.name,
        [&] {
          // The grab owns the page's root; the scope outlives it here.
          auto host = std::make_unique<UpdatePageHost>(
              shot.name, [&](settings::controller_testing::Rig& r) { driveToPhase(r, shot.phase); });
          // Ownership of the root passes to the grab. `host->page` stays valid, as it is a child
          // of that root, and the layout makes it fill the whole picture.
          QWidget* root = host->owned.release();
          auto* layout = new QVBoxLayout(root);
          layout->setContentsMargins(0, 0, 0, 0);
          layout->addWidget(host->page);
          hosts.push_back(std::move(host));
          return root;
        },
        looks);
    EXPECT_EQ(files.size(), 4) << shot.name;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels
