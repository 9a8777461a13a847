// The root application's frame: its layers in order around the page, the
// title, and a placeholder that names the location as plain text.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <QApplication>

#include "uikit/testing/qt_test_app.hpp"
#include "app/root/app_root.hpp"
#include "app/settings/screens/about_settings_page.hpp"
#include "app/settings/screens/appearance_settings_screen.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/settings/general_settings_page.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/common/values.hpp"
#include "app/routing/connection_failure_notice.hpp"
#include "app/routing/preset_screen.hpp"
#include "app/routing/routing_issues_card.hpp"
#include "app/routing/routing_screen.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/controller_test_support.hpp"

namespace vexo::app::shell {
namespace {

// Climbs the parent chain from the page slot up to the root, so it checks the real nesting and not
// just the lists. It must meet the seven page layers, RouterApp, then the three app layers.
TEST(AppRoot, WrapsThePageInTheLayersInnermostFirst) {
  uikit::testing::qt_test_app();
  AppRoot root;
  QStringList from_page;
  for (QWidget* w = root.pageSlot(); w && w != &root; w = w->parentWidget()) from_page << w->objectName();
  QStringList expected = pageLayerNames();
  expected << "RouterApp" << appLayerNames();
  EXPECT_EQ(from_page, expected);
  // The comparison above takes its expected names from the same lists that build the widgets, so
  // it would still pass after a reordering; these literals pin the ends.
  EXPECT_EQ(pageLayerNames().first(), "StatusItemBridge");
  EXPECT_EQ(pageLayerNames().last(), "PresetOfferHost");
  EXPECT_EQ(appLayerNames().last(), "ConnectFailureNotice");
  EXPECT_EQ(root.windowTitle(), "Vexo Zavira");
}

// No provider tree is attached here: the root must open its first route without one. A later
// location has to be reported back whole, query included.
TEST(AppRoot, StartsOnTheSplashAndKeepsTheRoutersLocation) {
  uikit::testing::qt_test_app();
  AppRoot root;
  EXPECT_EQ(root.location(), "/splash");
  root.router().go("/zavira/abc?sub=s1");
  EXPECT_EQ(root.location(), "/zavira/abc?sub=s1");
  // The router's page sits in the innermost layer.
  EXPECT_EQ(root.router().view()->parentWidget(), root.pageSlot());
}

// The key is reached through a free function and outlives any one root, so both ends are checked:
// it gives this root's messenger while the root lives and null afterwards.
TEST(AppRoot, OwnsTheMessengerTheKeyReaches) {
  uikit::testing::qt_test_app();
  {
    // The inner block ends the root's life before the final check on the key.
    AppRoot root;
    // The tunnels page below reads its texts, as under the real root view.
    provideLocalizedTexts(&root, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    root.resize(1280, 720);
    // A widget counts as visible only when its ancestors are shown too, so the root must be shown
    // for the check on the bar to hold.
    root.show();
    ASSERT_EQ(appScaffoldMessengerKey().currentState(), &root.messenger());
    SnackBar bar;
    bar.text = "hello";
    auto handle = appScaffoldMessengerKey().currentState()->showSnackBar(bar);
    QWidget* shown = root.messenger().currentWidget();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->parentWidget()->objectName(), "RouterApp");
    EXPECT_TRUE(shown->isVisible());
    root.router().go("/tunnels");
    EXPECT_TRUE(handle.isShown()) << "a bar outlives a change of page";
  }
  EXPECT_EQ(appScaffoldMessengerKey().currentState(), nullptr);
}

// For /settings/general the search is for GeneralSettingsPage although shellScreen makes a
// GeneralSettingsScreen, so the page has to be found inside that screen.
TEST(AppRoot, TheSettingsRoutesShowTheirPages) {
  uikit::testing::qt_test_app();
  const std::pair<const char*, std::function<bool(const QWidget&)>> cases[] = {
      {"/settings/general", [](const QWidget& w) { return w.findChild<settings::GeneralSettingsPage*>() != nullptr; }},
      {"/settings", [](const QWidget& w) { return w.findChild<settings::SettingsScreen*>() != nullptr; }},
      {"/settings/about", [](const QWidget& w) { return w.findChild<settings::AboutSettingsPage*>() != nullptr; }},
      {"/settings/appearance",
       [](const QWidget& w) { return w.findChild<settings::AppearanceSettingsScreen*>() != nullptr; }},
  };
  for (const auto& [location, shows] : cases) {
    SCOPED_TRACE(location);
    // Declared before the root so that it is destroyed after it. Making a new root for each case
    // also keeps findChild from matching a page opened by an earlier one.
    ProviderScope scope;
    AppRoot root;
    attachScope(&root, &scope);
    provideLocalizedTexts(&root, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    root.router().go(location);
    EXPECT_TRUE(shows(root));
  }
}

// Characters with a meaning in a location must survive the round trip: "a/b" has to stay one
// segment, and the "?" and "#" of "50% ?#" must not start a query or a fragment.
TEST(AppRoot, ThePresetRouteOpensThePresetPageByItsDecodedName) {
  uikit::testing::qt_test_app();
  AppRoot root;
  for (const char* name : {"a/b", "../settings/general", "50% ?#"}) {
    root.router().go(presetLocation(name));
    const auto entries = root.router().entries();
    ASSERT_FALSE(entries.empty());
    // Searches only the top entry, because one root serves all three names and an earlier page
    // could otherwise be found.
    auto* page = entries.back().widget->findChild<routing::PresetScreen*>();
    ASSERT_NE(page, nullptr) << name;
    EXPECT_EQ(page->presetName(), QString::fromUtf8(name));
  }
}

TEST(AppRoot, TheRoutingRouteShowsTheRoutingScreenAndTheIssuesNoticeFollowsTheModel) {
  uikit::testing::qt_test_app();
  testing::FakeCoreApi core;
  core.answer(bridge::id::list_presets, std::vector<bridge::PresetSummary>{});
  PresetsListModel presets(core.api(), [](const std::string&) {});
  auto issues = std::make_shared<routing::RoutingIssuesModel>([](const std::string&) {});
  ProviderScope scope;
  // The model lives on the stack, so its shared pointer gets a deleter that does nothing.
  scope.provide(std::shared_ptr<PresetsListModel>(&presets, [](auto*) {}));
  scope.provide(issues);
  QWidget window;
  attachScope(&window, &scope);
  provideLocalizedTexts(&window, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  // The window owns the root as a child. It is declared after the scope and the models, so it goes
  // first and takes the root with it.
  auto* root = new AppRoot(&window);
  (new QVBoxLayout(&window))->addWidget(root);
  window.resize(1000, 700);
  window.show();
  // Binds now instead of waiting for the queued call, so the notice has its model before the issue
  // is added.
  root->bindModels();
  root->router().go("/routing");
  ASSERT_TRUE(testing::runUntil([&] { return root->findChild<routing::RoutingScreen*>() != nullptr; }));
  // The notice is bound to the tree's issues: a new one starts its wait.
  issues->add(
      routing::RoutingIssue{.kind = routing::RoutingIssueKind::downloadFailed, .key = "https://lists.example/a"});
  // The wait is expected to start even with the routing page open; being on view holds back the
  // showing, not the waiting.
  EXPECT_TRUE(root->routingIssuesNotice().waiting());
}

TEST(AppRoot, FillsTheWindowAtBothSizes) {
  uikit::testing::qt_test_app();
  for (QSize size : {QSize(1280, 720), QSize(480, 800)}) {
    AppRoot root;
    root.resize(size);
    root.show();
    // Lets queued layout work run, so the size is read after the layers have settled.
    QApplication::processEvents();
    // Pass-through layers add no margins: the page gets the whole window.
    EXPECT_EQ(root.pageSlot()->size(), size);
  }
}

TEST(AppRoot, AFailedConnectShowsItsNoticeWhoseReportOpensTheProblemReport) {
  uikit::testing::qt_test_app();
  QTemporaryDir dir;
  tunnels::control_testing::ControllerRig r{std::filesystem::path(dir.path().toStdString())};
  ProviderScope scope;
  // The controller and the app state belong to the rig, hence the empty deleters.
  scope.provide(std::shared_ptr<tunnels::ActiveZaviraController>(&r.controller, [](auto*) {}));
  scope.provide(std::shared_ptr<AppStateModel>(&r.appState, [](auto*) {}));
  QWidget window;
  attachScope(&window, &scope);
  provideLocalizedTexts(&window, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  auto* root = new AppRoot(&window);
  (new QVBoxLayout(&window))->addWidget(root);
  window.resize(1280, 720);
  window.show();
  // Runs the bindModels call that the constructor queued. Without it the notice would have no
  // controller to follow when the phase changes.
  testing::runPending();
  // This message must reach the report unchanged, by way of the notice, the push and the route's
  // extra.
  r.controller.setPhase(tunnels::PhaseFailed{std::nullopt, "engine refused the configuration", nullptr});
  ASSERT_TRUE(testing::runUntil([&] { return root->connectionFailureNotice().showing(); }));
  QWidget* bar = root->messenger().currentWidget();
  ASSERT_NE(bar, nullptr);
  // Found by object name, so the test does not depend on the button's translated label.
  auto* report = bar->findChild<QPushButton*>("connection-error-report");
  ASSERT_NE(report, nullptr);
  report->click();
  ASSERT_TRUE(testing::runUntil([&] { return root->location() == "/report"; }));
  const auto* context = std::any_cast<common::ReportContext>(&root->router().currentState()->extra);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(*context, common::ReportContext::connectFailed("engine refused the configuration"));
  // Choosing the report also has to take the notice away.
  EXPECT_FALSE(root->connectionFailureNotice().showing());
}

}  // namespace
}  // namespace vexo::app::shell
