// The catalogue page and its pack install on a small host: a router with
// the catalogue pushed over the routing page, the core faked, the notices
// read from the messenger.

#include "app/routing/preset_catalog.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/routing/routing_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;

// A summary with just the fields the catalogue compares. Without a `catalogId` it stands for a
// preset that came from no pack, even if its name equals a pack's name.
bridge::PresetSummary packSummary(std::string presetId, std::optional<std::string> catalogId = std::nullopt) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  s.catalog_id = std::move(catalogId);
  return s;
}

// Every test gets a host with texts, a router on "/routing" and a messenger; answers of the core
// are set per test, before the page or the model asks for them.
class PresetCatalogTest : public test_support::RoutedPageTest {
 public:
  // The application before any widget member.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    testing::ensureQtApp();
    host.resize(900, 700);
    // Provided before the first page is built, since the pages look up their texts through their
    // parents or through the host.
    shell::provideLocalizedTexts(&host, catalogue);
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/routing"), .builder = [](const shell::RouteState& s) {
                          return new PresetCatalogueOpener(new QLabel(s.location));
                        }});
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/preset/:name"),
                        .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/preset-catalog"), .builder = [this](const shell::RouteState&) {
                          // `page` is a `QPointer`: it becomes non-null when the route is built,
                          // which the tests wait for, and null again once the screen is destroyed.
                          page = new PresetCatalogScreen(presets, &host);
                          return page;
                        }});
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->setParent(&host);
    router->view()->resize(900, 700);
    // Makes the router reachable by `pageRouter` for the pages below its view; without it
    // `openCataloguePreset` and the back button would do nothing.
    shell::setPageRouter(router->view(), router.get());
    router->go(QStringLiteral("/routing"));
    // A bare widget beside the router's view, enough to act as the caller's `screen`: the helpers
    // ask it for a router and for being alive, not for being on top.
    routingScreen = new QWidget(&host);
    shell::setPageRouter(routingScreen, router.get());
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    // The code under test sends its notices through this shared key, so the messenger has to be
    // attached before any of them is shown.
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.show();
  }
  // Opens the catalogue over the routing page; `chosen` gets its answer.
  bridge::Future<void> openCatalogue() {
    auto opening = openPresetCatalogue(routingScreen, [this](const std::string& presetId) { chosen = presetId; });
    // The push is answered only when the page closes, so the wait is for the page itself. The
    // unfinished future goes back to the test, which settles it after choosing or leaving.
    EXPECT_TRUE(runUntil([&] { return page != nullptr; }))
        << router->currentLocation().toStdString() << " " << router->entries().size() << " " << opening.ready() << " "
        << opening.failed();
    return opening;
  }
  StarterPackCard* card(std::string_view packId) const {
    for (auto* c : page->cards()) {
      // Matches the object name the card gives itself, so "streaming" finds "catalog-streaming"; a
      // pack that is not listed gives null.
      if (c->objectName() == QStringLiteral("catalog-") + QString::fromUtf8(packId.data(), packId.size())) return c;
    }
    return nullptr;
  }
  QString snack() const { return shell::shownSnackText(*messenger); }

  std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  FakeCoreApi core;
  std::vector<std::string> assetsRead;
  // The asset reader is replaced: it notes each requested path and answers with a fixed text, so a
  // test can check both what was read and what was passed to the core.
  shell::PresetsListModel presets{core.api(), [](const std::string&) {},
                                  [this](const std::string& path) {
                                    assetsRead.push_back(path);
                                    return test_support::settledWith(std::string("name: pack\n"));
                                  }};
  // Declared after `presets` and so destroyed before it: the cards under the host go before the
  // model they refer to.
  QWidget host;
  QWidget* routingScreen = nullptr;
  QPointer<PresetCatalogScreen> page;
  std::optional<std::string> chosen;
};

TEST(StarterPacks, ListsTheTableInOrderWithoutTheUnlistedPack) {
  std::vector<std::string> ids;
  for (const auto& p : listedStarterPacks()) ids.emplace_back(p.id);
  // The order is that of the table with "roscomvpn" left out between the first and the second
  // entry.
  EXPECT_EQ(
      ids, (std::vector<std::string>{"russian-default-all", "ai-services", "streaming", "social-unblock", "ad-block"}));
  const auto l = ::vexo::app::testing::testCatalogue();
  EXPECT_EQ(starterPackTitle(*l, "roscomvpn"), "RoscomVPN");
  EXPECT_TRUE(starterPackDescription(*l, "roscomvpn").startsWith("The RoscomVPN routing profile"));
  // An id outside the table falls through to itself as the title and to an empty description.
  EXPECT_EQ(starterPackTitle(*l, "other"), "other");
  EXPECT_EQ(starterPackDescription(*l, "other"), "");
}

TEST_F(PresetCatalogTest, InstallsAPackUnderItsOwnNameAndAnswersItsId) {
  // "Mine" carries no pack id, so the streaming card starts out as not installed.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Mine")});
  core.answer(id::install_yaml_as_preset, packSummary("Streaming Bundle", "streaming"));
  auto opening = openCatalogue();
  StarterPackCard* streaming = card("streaming");
  ASSERT_NE(streaming, nullptr);
  EXPECT_EQ(streaming->actionButton()->objectName(), "catalog-streaming-install");
  EXPECT_EQ(streaming->actionButton()->text(), "Install");
  streaming->actionButton()->click();
  // Checked without running the event loop: the install has to mark the button within the click
  // itself.
  EXPECT_EQ(streaming->actionButton()->text(), "Installing…");
  EXPECT_FALSE(streaming->actionButton()->isEnabled());
  // Settles only when the page has closed, so from here on the install, the notice and the pop
  // have all happened.
  settle(opening);
  EXPECT_EQ(assetsRead, std::vector<std::string>{"assets/presets/starter-packs/streaming.yaml"});
  // The arguments are the text read, the name and the pack id. The name is empty because
  // "Streaming Bundle" is still free; only a taken name makes the model send another one.
  EXPECT_EQ(
      (core.lastArgs<std::string, std::optional<std::string>, std::optional<std::string>>(id::install_yaml_as_preset)),
      (std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>("name: pack\n", std::nullopt,
                                                                                       std::string("streaming"))));
  // This is the id from the core's answer, carried back through the router and
  // `openPresetCatalogue`.
  EXPECT_EQ(chosen, "Streaming Bundle");
  EXPECT_EQ(snack(), "Installed \"Streaming Bundle\"");
  EXPECT_EQ(router->currentLocation(), "/routing");
}

TEST_F(PresetCatalogTest, AnInstalledPackOpensWithoutACoreCall) {
  // Two presets of the pack: the one named like the pack counts.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Ad-block Lite 2", "ad-block"),
                                                                   packSummary("Ad-block Lite", "ad-block")});
  // The list is loaded before the page exists, so the card finds its preset already in the
  // constructor.
  settle(presets.reload());
  auto opening = openCatalogue();
  StarterPackCard* adBlock = card("ad-block");
  ASSERT_NE(adBlock, nullptr);
  EXPECT_EQ(adBlock->actionButton()->objectName(), "catalog-ad-block-installed");
  EXPECT_EQ(adBlock->actionButton()->text(), "Installed");
  adBlock->actionButton()->click();
  settle(opening);
  // "Ad-block Lite 2" comes first in the list but loses to the preset whose id equals the pack's
  // name.
  EXPECT_EQ(chosen, "Ad-block Lite");
  // Neither the core's install nor an asset is touched when the preset is there already.
  EXPECT_EQ(core.calls(id::install_yaml_as_preset), 0);
  EXPECT_TRUE(assetsRead.empty());
}

TEST_F(PresetCatalogTest, ATakenTitleWithoutThePackIdInstallsUnderANumberedName) {
  // The title is taken by a preset without the pack id: it does not count as installed, so the
  // pack is installed after all, but needs another name.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Russian Default All")});
  core.answer(id::install_yaml_as_preset, packSummary("Russian Default All 2", "russian-default-all"));
  auto opening = openCatalogue();
  card("russian-default-all")->actionButton()->click();
  settle(opening);
  const auto args = core.lastArgs<std::string, std::optional<std::string>, std::optional<std::string>>(
      id::install_yaml_as_preset);
  // The second argument is the name: this time it is sent, with the first free number, 2, added.
  EXPECT_EQ(std::get<1>(args), std::optional<std::string>("Russian Default All 2"));
  EXPECT_EQ(chosen, "Russian Default All 2");
}

TEST_F(PresetCatalogTest, AFailedInstallTellsTheReasonAndKeepsThePageUsable) {
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
  core.fail(id::install_yaml_as_preset, bridge::WgError{bridge::WgError::PresetParse{"line 3"}});
  auto opening = openCatalogue();
  StarterPackCard* ai = card("ai-services");
  ai->actionButton()->click();
  // `opening` cannot be awaited here, because a failed install leaves the page open; the end of
  // the busy state is the sign that it is over.
  ASSERT_TRUE(runUntil([&] { return !ai->installRunning(); }));
  EXPECT_TRUE(snack().startsWith("Install failed: ")) << snack().toStdString();
  // The card offers the install again, so the user can retry on the same page.
  EXPECT_TRUE(ai->actionButton()->isEnabled());
  EXPECT_EQ(router->currentLocation(), "/preset-catalog");
  page->backButton()->click();
  settle(opening);
  // The back button pops without a value, so the callback was not called.
  EXPECT_EQ(chosen, std::nullopt);  // closed without choosing: nothing selected
}

TEST_F(PresetCatalogTest, TheRoutingPagesButtonOpensTheCatalogueAndThenTheChosenPreset) {
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Ad-block Lite", "ad-block")});
  settle(presets.reload());
  auto* open = router->view()->findChild<QPushButton*>(QStringLiteral("routing-open-catalog"));
  ASSERT_NE(open, nullptr);
  // The button gets its text in the opener's show event, so the text is read only once it is
  // visible.
  ASSERT_TRUE(runUntil([&] { return open->isVisible(); }));
  EXPECT_EQ(open->text(), QStringLiteral("Starter packs"));
  open->click();
  ASSERT_TRUE(runUntil([&] { return page != nullptr; }));
  EXPECT_EQ(router->currentLocation(), QStringLiteral("/preset-catalog"));
  card("ad-block")->actionButton()->click();
  // Two steps are awaited in one: the catalogue pops with the id, then the opener goes to the
  // preset's location, where the space is written as %20.
  EXPECT_TRUE(runUntil([&] { return router->currentLocation() == QStringLiteral("/preset/Ad-block%20Lite"); }))
      << router->currentLocation().toStdString();
}

TEST_F(PresetCatalogTest, ACatalogueOpenedDirectlyGoesBackToRouting) {
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
  // Reached with `go` and not with a push, so no opener waits for an answer and the back button
  // has to lead to "/routing" by itself.
  router->go(QStringLiteral("/preset-catalog"));
  ASSERT_TRUE(runUntil([&] { return page != nullptr; }));
  page->backButton()->click();
  EXPECT_EQ(router->currentLocation(), "/routing");
}

TEST_F(PresetCatalogTest, RemovalRunsOnlyOnYes) {
  // "No" comes first, then "yes", each with its own dialog and a counter starting at 0.
  for (const bool yes : {false, true}) {
    int removed = 0;
    auto asking = confirmCatalogueRemoval(routingScreen, "Streaming Bundle", [&] { ++removed; });
    // The dialog is expected right after the call, with no wait in between.
    const auto entries = router->entries();
    ASSERT_TRUE(entries.back().dialog);
    auto* dialog = entries.back().widget->findChild<shell::PresetDeleteDialog*>();
    // The dialog can be a child of the entry's widget or that widget itself; `findChild` does not
    // look at the widget it starts from.
    if (dialog == nullptr) dialog = qobject_cast<shell::PresetDeleteDialog*>(entries.back().widget);
    ASSERT_NE(dialog, nullptr);
    (yes ? dialog->deleteButton() : dialog->cancelButton())->click();
    settle(asking);
    EXPECT_EQ(removed, yes ? 1 : 0);
  }
}

TEST_F(PresetCatalogTest, AnEntryUpdateTellsTheUpdatedIdOrTheFailure) {
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Streaming Bundle", "streaming")});
  core.answer(id::update_preset, packSummary("Streaming Bundle", "streaming"));
  std::vector<std::string> stored;
  // Records the ids the model reports as stored, to show that a successful update passes through
  // this hook exactly once.
  presets.storedPresetHook = [&](const std::string& presetId) { stored.push_back(presetId); };
  settle(updateCatalogueEntry(routingScreen, presets, "Streaming Bundle"));
  EXPECT_EQ(core.lastArgs<std::string>(id::update_preset), std::tuple<std::string>("Streaming Bundle"));
  EXPECT_EQ(stored, std::vector<std::string>{"Streaming Bundle"});
  EXPECT_TRUE(snack().contains("Streaming Bundle")) << snack().toStdString();
}

TEST_F(PresetCatalogTest, ThePageBuildsItsScreenFromTheProvidedPresetsOnceShown) {
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{packSummary("Social Unblock", "social-unblock")});
  shell::ProviderScope scope;
  // A model of its own, handed over through the scope, so the card's id below can only come from
  // the lookup the page makes.
  auto shared = std::make_shared<shell::PresetsListModel>(core.api());
  scope.provide(shared);
  shell::attachScope(&host, &scope);
  settle(shared->reload());
  auto* bare = new PresetCatalogPage;
  // A page without a parent has no way to the scope, so the screen must not be built yet.
  EXPECT_EQ(bare->screen(), nullptr);  // not in the tree yet
  bare->setParent(&host);
  bare->show();
  ASSERT_NE(bare->screen(), nullptr);
  const auto cards = bare->screen()->cards();
  ASSERT_EQ(cards.size(), 5U);
  // Index 3 is "social-unblock", counted from 0 over the listed packs only.
  EXPECT_EQ(cards[3]->installedId(), "Social Unblock");
  // The page goes first: its cards refer to `shared`, and the scope is a local that the host must
  // not keep after the test.
  delete bare;
  shell::attachScope(&host, nullptr);
}

}  // namespace
}  // namespace vexo::app::routing
