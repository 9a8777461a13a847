// The shell pages over the tunnel models: which tunnel the main page shows,
// where back leads, the compact/wide switch at 699/700 pixels, the splash
// hand-over at 500/800 ms on a manual clock, and the app-wide connection
// notices (the stale one, the late one, outside names).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/diagnostics/logs/logs_model.hpp"
#include "app/diagnostics/logs/logs_screen.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/corporate/screens/corporate_detail_screen.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/detail_pane_frame.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/root/app_root.hpp"
#include "app/root/connection_notices.hpp"
#include "app/root/splash_page.hpp"
#include "app/root/zaviras_page.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/home_page.hpp"
#include "app/tunnels/screens/navigation.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
namespace {

using namespace std::chrono_literals;
using tunnels::ZaviraEntry;

// Checks the shell from its plain rule functions up to a whole AppRoot in a shown window. The
// fixture ShellPagesWithList keeps a store in a temporary folder and hands its list model and a
// ManualClock to the widgets through a ProviderScope attached to their window. Splash delays, pane
// slides and notice times follow that clock, so tests step over their limits to the millisecond,
// while work posted to Qt is run with runPending or awaited with runUntil. Models that a test
// builds on its own locals are taken out of the fixture's scope before those locals end.
ZaviraEntry wgEntry(const std::string& id, std::optional<std::string> sub = std::nullopt) {
  tunnels::WireGuardZaviraEntry e;
  e.id = id;
  e.displayName = "wg " + id;
  e.createdAt = tunnels::EntryTime{std::chrono::seconds{1767225600}};
  e.subscriptionId = std::move(sub);
  return e;
}

// The live automatic entry that stands for entry "b" of subscription "s1".
ZaviraEntry autoEntry() {
  tunnels::ClashZaviraEntry e;
  // The id is made by the same function the test uses for its expected value, so choosing "b" of
  // "s1" can be matched to this entry.
  e.id = tunnels::balancerEntryId("s1", "b");
  e.displayName = "Auto";
  e.createdAt = tunnels::EntryTime{std::chrono::seconds{1767225600}};
  e.subscriptionId = "s1";
  e.subscriptionItemKey = std::string(tunnels::kAutoItemKey);
  return e;
}

// The tests compare whole English sentences, so the widgets below `host` get their texts from the
// test catalogue.
void giveTexts(QWidget* host) {
  provideLocalizedTexts(host, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
}

// The top page of the root's router, or the widget of that kind inside it.
template <class T>
T* topPage(AppRoot& root) {
  // A route change may replace the page, so tests ask again after each move instead of keeping the
  // old pointer. The result is null when the router has no entry or the top one holds no such
  // widget.
  const auto entries = root.router().entries();
  if (entries.empty()) return nullptr;
  QWidget* w = entries.back().widget;
  if (auto* t = qobject_cast<T*>(w)) return t;
  return w->findChild<T*>();
}

// ---- the chosen tunnel, the detail and back ----

TEST(ZavirasPageRules, ChosenTunnel) {
  // "b" belongs to subscription "s1", which also has an automatic entry; "a" stands alone. So
  // choosing "a" gives "a", while choosing "b" gives the automatic entry's id, unless "b" itself
  // is the active one. An id missing from a loaded list gives nothing, even with "a" active: the
  // choice does not fall back to the active tunnel.
  const std::vector<ZaviraEntry> entries = {wgEntry("a"), wgEntry("b", "s1"), autoEntry()};
  const std::string autoId = tunnels::balancerEntryId("s1", "b");
  struct Case {
    const char* what;
    bool loaded;
    std::optional<std::string> selected, active, expected;
  } cases[] = {
      {"nothing asked", true, std::nullopt, std::nullopt, std::nullopt},
      {"a plain entry", true, "a", std::nullopt, "a"},
      {"gone once loaded", true, "zz", "a", std::nullopt},
      {"not yet loaded keeps the id", false, "zz", std::nullopt, "zz"},
      {"a subscription entry stands for its automatic entry", true, "b", std::nullopt, autoId},
      {"the active entry stays itself", true, "b", "b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosenZavira(entries, c.loaded, c.selected, c.active), c.expected) << c.what;
}

TEST(ZavirasPageRules, DetailAndBackByLayout) {
  const std::vector<ZaviraEntry> entries = {wgEntry("a"), wgEntry("b")};
  // The default fields stand for "/": no list mode, nothing selected and no corporate pane.
  ZavirasPageFields home;
  ZavirasPageFields list;
  list.listMode = true;
  ZavirasPageFields corp;
  corp.corporatePane = "CorporateDetailScreen(c1)";
  // Keeps the corporate pane and adds an explicit back location, which must win over the
  // "/tunnels" that the pane alone would give.
  ZavirasPageFields corpSettings = corp;
  corpSettings.backLocation = "/corporate/c1";
  struct Case {
    const char* what;
    bool compact;
    ZavirasPageFields fields;
    std::optional<std::string> chosen, active, detail;
    std::optional<QString> back;
  } cases[] = {
      {"compact home shows the active", true, home, std::nullopt, "b", "b", std::nullopt},
      {"compact list never a detail", true, list, std::nullopt, "b", std::nullopt, QString("/")},
      {"compact chosen", true, home, "a", std::nullopt, "a", QString("/tunnels")},
      {"compact corporate pane", true, corp, "a", "b", std::nullopt, QString("/tunnels")},
      {"compact corporate settings", true, corpSettings, std::nullopt, std::nullopt, std::nullopt,
       QString("/corporate/c1")},
      {"wide falls back to the active", false, list, std::nullopt, "b", "b", QString("/")},
      {"wide falls back to the first", false, home, std::nullopt, std::nullopt, "a", std::nullopt},
  };
  // The two rules are checked on the same row. The layout decides the detail: with "b" active,
  // list mode shows no detail when compact but "b" when wide. The back location does not take the
  // layout at all, so list mode leads to "/" in both rows.
  for (const auto& c : cases) {
    EXPECT_EQ(detailZavira(c.compact, c.fields, c.chosen, c.active, entries), c.detail) << c.what;
    EXPECT_EQ(zavirasBackLocation(c.fields, c.chosen), c.back) << c.what;
  }
  // The wide fallback to the first entry must cope with a list that has no first entry.
  EXPECT_EQ(detailZavira(false, home, std::nullopt, std::nullopt, {}), std::nullopt) << "an empty list";
}

TEST(ZavirasPageRules, FieldsFromTheRoutesSpec) {
  testing::ensureQtApp();
  // Builds a new root for each location, so no state carries over, and returns the fields by value
  // because the page dies with the root.
  const auto fieldsAt = [](const QString& location) {
    AppRoot root;
    giveTexts(&root);
    root.router().go(location);
    const auto* page = topPage<ZavirasPage>(root);
    EXPECT_NE(page, nullptr) << location.toStdString();
    return page ? page->fields() : ZavirasPageFields{};
  };
  const auto zavira = fieldsAt("/zavira/abc?sub=s1");
  // The path gives the selected id and the "sub" query gives the list's filter; the two are
  // independent.
  EXPECT_EQ(zavira.selectedZaviraId, "abc");
  EXPECT_FALSE(zavira.listMode);
  EXPECT_EQ(zavira.subscriptionFilter, QString("s1"));
  const auto tunnelsPage = fieldsAt("/tunnels");
  EXPECT_TRUE(tunnelsPage.listMode);
  EXPECT_EQ(tunnelsPage.selectedZaviraId, std::nullopt);
  // Without a corporate controller the corporate routes land on "/tunnels".
  AppRoot root;
  root.router().go("/corporate/c1");
  EXPECT_EQ(root.location(), "/tunnels");
}

TEST(ZavirasPageRules, LeavingTheCorporateEditor) {
  testing::ensureQtApp();
  // Leaving the editor of a new profile leads to the list, as there is no id yet whose detail
  // could be shown.
  EXPECT_EQ(corporateEditorLeaveTarget(std::nullopt), "/tunnels");
  EXPECT_EQ(corporateEditorLeaveTarget("c1"), "/corporate/c1");
  // With this callback answering true the corporate locations are kept, unlike in the bare AppRoot
  // of the test above, which sends them to "/tunnels".
  const auto router = buildRouter({[] { return true; }, {}});
  router->go("/corporate/c1/settings");
  leaveCorporateEditor(*router, true, "c1");
  EXPECT_EQ(router->currentLocation(), "/corporate/c1") << "nothing to pop: goes to the detail";
  router->go("/tunnels");
  // push leaves "/tunnels" underneath, so this time there is something to pop; go, used above,
  // left nothing below the editor. The future of the push becomes ready once its page has been
  // popped.
  auto pushed = router->push("/corporate/new");
  leaveCorporateEditor(*router, true, std::nullopt);
  EXPECT_EQ(router->currentLocation(), "/tunnels") << "compact pops";
  EXPECT_TRUE(pushed.ready());
}

TEST(ZavirasPageRules, CorporateRoutesNameTheirPane) {
  testing::ensureQtApp();
  const auto router = buildRouter({[] { return true; }, {}});
  struct Case {
    const char* location;
    std::optional<CorporatePaneRef> pane;
  } cases[] = {
      {"/corporate/new", CorporatePaneRef{CorporatePaneRef::Kind::editor, std::nullopt}},
      {"/corporate/c1", CorporatePaneRef{CorporatePaneRef::Kind::detail, "c1"}},
      {"/corporate/c1/settings", CorporatePaneRef{CorporatePaneRef::Kind::editor, "c1"}},
      {"/zavira/c1", std::nullopt},
  };
  for (const auto& c : cases) {
    const MatchResult m = router->match(c.location);
    ASSERT_FALSE(m.matches.empty()) << c.location;
    PageSpec spec;
    // The argument is the same "x" in all four cases, yet "/zavira/c1" yields no pane: kind and id
    // come from the matched route, not from this text. For example "/corporate/c1/settings" gives
    // the editor of "c1", and "/corporate/new" an editor without an id.
    spec.arguments = {{"corporatePane", "x"}};
    EXPECT_EQ(ZavirasPageFields::fromSpec(spec, m.matches.back().state).corporate, c.pane) << c.location;
  }
}

TEST(ZavirasPageRules, AGoneCorporateProfileShowsZaviraNotFound) {
  testing::ensureQtApp();
  QWidget window;
  giveTexts(&window);
  auto* column = new QVBoxLayout(&window);
  // No scope is attached to the window, so there is no corporate controller to find "gone" in. The
  // page must still build and say so instead of staying blank.
  auto* screen = new corporate::screens::CorporateDetailPage("gone", true);
  column->addWidget(screen);
  window.show();
  testing::runPending();
  EXPECT_FALSE(screen->found());
  const auto* body = screen->findChild<QLabel*>("corporateDetail");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), "Zavira not found");
  EXPECT_NE(screen->findChild<QToolButton*>("corporateBack"), nullptr) << "compact has a back button";
}

TEST(ZavirasPageRules, TheCorporateEditorPaneIsTheSettingsScreen) {
  testing::ensureQtApp();
  corporate::corporate_testing::CorporateRig corp;
  corp.save(corporate::corporate_testing::officeRecord("c1"));
  ProviderScope scope;
  // A shared_ptr with an empty owner: it points at the rig's controller without keeping it alive
  // or deleting it. The rig is declared before the scope and so outlives it.
  scope.provide(std::shared_ptr<corporate::CorporateController>(std::shared_ptr<void>(), &corp.corporate));
  QWidget window;
  attachScope(&window, &scope);
  giveTexts(&window);
  auto* column = new QVBoxLayout(&window);
  window.resize(1280, 720);
  window.show();
  // The same pane kind with and without an id: without one the screen is for a new profile, with
  // "c1" it must have loaded the saved record, which the name field proves.
  for (const auto& [id, name] : std::vector<std::pair<std::optional<std::string>, QString>>{
           {std::nullopt, "corporate-settings-new"}, {"c1", "corporate-settings-c1"}}) {
    ZavirasPageFields fields;
    fields.corporatePane = QStringLiteral("pane");
    fields.corporate = CorporatePaneRef{CorporatePaneRef::Kind::editor, id};
    auto* page = new ZavirasPage(fields);
    column->addWidget(page);
    page->show();
    testing::runPending();
    const auto* screen = page->findChild<corporate::CorporateSettingsScreen*>();
    ASSERT_NE(screen, nullptr) << name.toStdString();
    EXPECT_EQ(screen->objectName(), name);
    if (id) {
      EXPECT_EQ(screen->state().nameText, QStringLiteral("Office c1"));
    }
    // Removed at the end of the round so that the next page has the window's column to itself.
    delete page;
  }
}

TEST(ZavirasPageRules, TheNextRoutesCorporatePaneSlidesOnFromTheLastOne) {
  testing::ensureQtApp();
  auto clock = std::make_shared<testing::ManualClock>();
  ProviderScope scope;
  // The slide takes its time from the scope's clock, so the test can end it by advancing 300 ms.
  scope.provide(std::static_pointer_cast<common::Clock>(clock));
  QWidget window;
  attachScope(&window, &scope);
  giveTexts(&window);
  auto* column = new QVBoxLayout(&window);
  window.resize(1280, 720);
  window.show();
  // Each route builds its own page; the window keeps the last pane.
  auto show = [&](CorporatePaneRef ref) {
    ZavirasPageFields fields;
    fields.corporatePane = QStringLiteral("pane");
    fields.corporate = ref;
    auto* page = new ZavirasPage(fields);
    column->addWidget(page);
    page->show();
    testing::runPending();
    return page;
  };
  const CorporatePaneRef detail{CorporatePaneRef::Kind::detail, "x"};
  const CorporatePaneRef settings{CorporatePaneRef::Kind::editor, "x"};
  struct Step {
    CorporatePaneRef ref;
    // The direction depends on the pane shown before: the first has none and does not slide,
    // detail to settings goes forward, and settings to detail goes in reverse.
    PaneSlide slide;
  } steps[] = {{detail, PaneSlide::none}, {settings, PaneSlide::forward}, {detail, PaneSlide::reverse}};
  for (const auto& step : steps) {
    ZavirasPage* page = show(step.ref);
    auto* transition = page->findChild<tunnels::screens::CorporatePaneTransition*>();
    ASSERT_NE(transition, nullptr);
    EXPECT_EQ(transition->lastSlide(), step.slide);
    EXPECT_EQ(transition->sliding(), step.slide != PaneSlide::none);
    // A full 300 ms ends a running slide; in the first round nothing is running and this changes
    // nothing.
    clock->advance(std::chrono::milliseconds(300));
    EXPECT_FALSE(transition->sliding());
    // The page is gone before the next one is built, so the next pane cannot learn from it what
    // was shown last; that has to be kept with the window.
    delete page;
  }
}

// ---- layouts at 699/700 ----

class ShellPagesWithList : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    // The splash remembers across instances that it was shown once. Without this reset a test's
    // result would depend on which tests ran before it in the process.
    SplashPage::resetShownOnce();
    // The process id and the test's name keep runs side by side apart; a folder left by an earlier
    // run is cleared before use.
    folder_ = std::filesystem::temp_directory_path() /
              ("vexo-pages-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const auto file = folder_ / "tunnels.json";
    store_ = std::make_unique<tunnels::ZaviraStore>([file] { return file; },
                                                    std::make_shared<uikit::FakeSecureStorage>());
    list_ = std::make_shared<tunnels::ZaviraListModel>(*store_);
    scope_.provide(list_);
    // Provided as common::Clock, the type the widgets work with, and not as the test's own
    // ManualClock.
    scope_.provide(std::static_pointer_cast<common::Clock>(clock_));
  }
  void TearDown() override {
    // The scope's share goes first, then the fixture's own, then the store, because the list model
    // works on a reference to the store. The folder is removed last, when no model is left to use
    // it.
    scope_.provide(std::shared_ptr<tunnels::ZaviraListModel>());
    list_.reset();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  // Saves "a" and "b" and then reloads, so the list counts as loaded when this returns. The splash
  // tests leave this call out, because there the moment of loading is what is tested.
  void addEntries() {
    for (const char* id : {"a", "b"}) {
      auto saved = list_->save(wgEntry(id), "[Interface]\n");
      ASSERT_TRUE(testing::runUntil([&] { return saved.ready(); }));
    }
    auto reload = list_->reload();
    ASSERT_TRUE(testing::runUntil([&] { return reload.ready(); }));
  }

  std::filesystem::path folder_;
  std::unique_ptr<tunnels::ZaviraStore> store_;
  std::shared_ptr<tunnels::ZaviraListModel> list_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  ProviderScope scope_;
};

TEST_F(ShellPagesWithList, MainPageIsCompactBelow700Pixels) {
  addEntries();
  // 699 is the widest compact window and 700 the narrowest wide one, on both sides of the same
  // limit.
  struct Case {
    int width;
    bool compact, twoPanes;
  } cases[] = {{699, true, false}, {700, false, true}};
  for (const auto& c : cases) {
    QWidget window;
    attachScope(&window, &scope_);
    giveTexts(&window);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    ZavirasPageFields fields;
    // "b" is neither active nor first, so a page showing it as the detail can only have taken it
    // from the selection and not from a fallback.
    fields.selectedZaviraId = "b";
    auto* page = new ZavirasPage(fields);
    column->addWidget(page);
    window.resize(c.width, 500);
    window.show();
    testing::runPending();
    EXPECT_EQ(page->compact(), c.compact) << c.width;
    EXPECT_EQ(page->twoPanes(), c.twoPanes) << c.width;
    EXPECT_EQ(page->shownDetail(), std::optional<std::string>("b")) << c.width;
    const auto* detail = page->findChild<tunnels::screens::ZaviraPane*>();
    ASSERT_NE(detail, nullptr) << c.width;
    EXPECT_EQ(detail->zaviraId(), "b");
    EXPECT_TRUE(detail->found());
    // Each layout has one part the other lacks: the navigation bar belongs to the compact one, the
    // divider to the two panes.
    EXPECT_EQ(page->findChild<QWidget*>("compactNavigationBar") != nullptr, c.compact) << c.width;
    EXPECT_EQ(page->findChild<QWidget*>("paneDivider") != nullptr, c.twoPanes) << c.width;
  }
}

// The list pane is the tunnel list page; its query and the "sub" filter's
// expansion survive the page's rebuilds from wide to compact.
TEST_F(ShellPagesWithList, TheListPageKeepsItsStateAcrossLayouts) {
  addEntries();
  QWidget window;
  attachScope(&window, &scope_);
  giveTexts(&window);
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  ZavirasPageFields fields;
  // The filter of the route also opens that subscription in the list, although neither saved entry
  // belongs to "s1".
  fields.subscriptionFilter = QStringLiteral("s1");
  auto* page = new ZavirasPage(fields);
  column->addWidget(page);
  window.resize(1280, 720);
  window.show();
  testing::runPending();
  auto* list = page->findChild<tunnels::screens::ZaviraListPage*>();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(page->twoPanes());
  EXPECT_TRUE(list->expandedSubscriptions().contains("s1"));
  list->setQuery(QStringLiteral("wg b"));
  ASSERT_FALSE(list->itemKeys().empty());
  // The query "wg b" matches the display name of entry "b", which must be the last key left in the
  // list.
  EXPECT_EQ(list->itemKeys().back(), tunnels::screens::list_item_keys::zaviraKey("b"));
  window.resize(480, 800);
  testing::runPending();
  EXPECT_TRUE(page->compact());
  // The same pointer: the page moves its list widget into the new layout instead of building
  // another, and that is how the query survives. Building a new list on a layout change would lose
  // what the user typed.
  EXPECT_EQ(page->findChild<tunnels::screens::ZaviraListPage*>(), list);
  EXPECT_EQ(list->query(), QStringLiteral("wg b"));
  EXPECT_FALSE(list->isHidden());
}

TEST_F(ShellPagesWithList, WidePageNarrowerThan700ShowsTheListAlone) {
  addEntries();
  QWidget window;
  attachScope(&window, &scope_);
  giveTexts(&window);
  auto* row = new QHBoxLayout(&window);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* rail = new QWidget;
  rail->setFixedWidth(200);  // the app's own wide frame
  row->addWidget(rail);
  auto* page = new ZavirasPage({});
  row->addWidget(page);
  // The window is 800 wide but the page gets 800 - 200 = 600. The window is not compact, so
  // compact() is false, yet the page itself is below 700 and has no room for two panes. The rail
  // stands in for the frame that takes this width in the app.
  window.resize(800, 500);
  window.show();
  testing::runPending();
  EXPECT_FALSE(page->compact());
  EXPECT_FALSE(page->twoPanes());
  EXPECT_EQ(page->findChild<tunnels::screens::ZaviraPane*>(), nullptr);
}

// A folder made anew for a test and removed after it.
struct FreshFolder {
  explicit FreshFolder(std::filesystem::path where) : path(std::move(where)) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~FreshFolder() { std::filesystem::remove_all(path); }
  // Not copyable, since the destructor of a copy would delete a folder that the other still uses.
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;
  std::filesystem::path path;
};

// A controller rig in a fresh folder named `prefix` and the process id,
// its list and controller provided in a scope of their own.
struct ControllerInScope {
  explicit ControllerInScope(const std::string& prefix)
      : folder(std::filesystem::temp_directory_path() / (prefix + std::to_string(QCoreApplication::applicationPid()))) {
    // The rig owns its list and controller as plain members, so the scope gets pointers that
    // delete nothing when they are released.
    const auto noDelete = [](auto*) {};
    scope.provide(std::shared_ptr<tunnels::ZaviraListModel>(&rig.list, noDelete));
    scope.provide(std::shared_ptr<tunnels::ActiveZaviraController>(&rig.controller, noDelete));
  }
  // The order matters: the rig is built from the folder's path, and the scope points into the rig.
  // Destroyed in reverse, the scope goes first and the folder is removed last.
  FreshFolder folder;
  tunnels::control_testing::ControllerRig rig{folder.path};
  ProviderScope scope;
};

// The app root in a window below the scope, with the English texts.
struct RootRig {
  explicit RootRig(ProviderScope& scope, QSize size = QSize(1280, 720)) {
    // The scope and the texts are attached before the AppRoot is made, so the pages it builds find
    // them from the start. The scope belongs to the caller and must outlive this rig.
    attachScope(&window, &scope);
    giveTexts(&window);
    root = new AppRoot(&window);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(root);
    window.resize(size);
    window.show();
    testing::runPending();
  }
  QWidget window;
  // A child of the window, which deletes it; the pointer is for access and owns nothing.
  AppRoot* root = nullptr;
};

TEST_F(ShellPagesWithList, CompactBackLeadsByTheRules) {
  RootRig rig(scope_, QSize(480, 800));
  AppRoot* root = rig.root;
  root->router().go("/tunnels");
  testing::runPending();
  auto* page = topPage<ZavirasPage>(*root);
  ASSERT_NE(page, nullptr);
  // True means that the page dealt with the back step itself; on "/" it answers false and leaves
  // the step to its caller.
  EXPECT_TRUE(page->handleBack());
  EXPECT_EQ(root->location(), "/");
  // "/" itself lets the back through.
  page = topPage<ZavirasPage>(*root);
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->handleBack());
  // A secondary page opened directly: back goes to "/".
  root->router().go("/logs");
  testing::runPending();
  SubPageFrame* frame = topPage<SubPageFrame>(*root);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->compact());
  EXPECT_TRUE(frame->handleBack());
  EXPECT_EQ(root->location(), "/");
}

// "/logs" shows the viewer over the tree's buffer; its report button opens
// "/report" above it, and its back button returns.
TEST_F(ShellPagesWithList, TheLogsRouteShowsTheTreesBuffer) {
  // A model without sources, so the buffer holds just the one line the test appends below.
  auto logs = std::make_shared<diagnostics::LogsModel>(std::vector<diagnostics::LogsModel::Source>{}, clock_,
                                                       [](const std::string&) {});
  logs->appendLine("[WARN dns] slow answer");
  scope_.provide(logs);
  RootRig rig(scope_);
  AppRoot* root = rig.root;
  // "/" first and then a push, so that the viewer has a page below it for its back button to
  // return to.
  root->router().go("/");
  testing::runPending();
  root->router().push("/logs");
  ASSERT_TRUE(testing::runUntil([&] { return root->findChild<diagnostics::LogsScreen*>() != nullptr; }));
  auto* screen = root->findChild<diagnostics::LogsScreen*>();
  ASSERT_TRUE(testing::runUntil([&] { return screen->isVisible(); }));
  EXPECT_EQ(screen->view().parsed.size(), 1u);
  // The target is the word after the level inside the brackets: "[WARN dns] slow answer" gives
  // "dns".
  EXPECT_EQ(screen->view().parsed[0].target, std::optional<QString>("dns"));
  screen->findChild<QPushButton*>("logs-report")->click();
  testing::runPending();
  EXPECT_EQ(root->location(), "/report");
  root->router().pop();
  testing::runPending();
  EXPECT_EQ(root->location(), "/logs");
  // The pointer found earlier still holds: "/report" was pushed above the viewer, which stayed
  // alive underneath.
  screen->findChild<QPushButton*>("logs-back")->click();
  testing::runPending();
  EXPECT_EQ(root->location(), "/");
}

TEST_F(ShellPagesWithList, ThePanesBackButtonGoesToTunnelsWithNothingToPop) {
  addEntries();
  RootRig rig(scope_, QSize(480, 800));
  // Opened with go as by a direct link, so there is nothing to pop, which the check on canPop
  // below makes sure of. The button must then go to "/tunnels" by itself.
  rig.root->router().go("/zavira/a");
  testing::runPending();
  auto* pane = topPage<tunnels::screens::ZaviraPane>(*rig.root);
  ASSERT_NE(pane, nullptr);
  auto* back = pane->findChild<QToolButton*>("zaviraPaneBack");
  ASSERT_NE(back, nullptr);
  ASSERT_FALSE(rig.root->router().canPop());
  back->click();
  testing::runPending();
  EXPECT_EQ(rig.root->location(), "/tunnels");
  // Once the pane has slid out and gone.
  clock_->advance(300ms);
  // Qt keeps a deleteLater for the event loop's own turn, and running pending events from a test
  // need not carry it out. Sending these events by hand makes sure the old pane is really gone
  // before it is looked for.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  testing::runPending();
  EXPECT_EQ(topPage<tunnels::screens::ZaviraPane>(*rig.root), nullptr) << "compact \"/tunnels\" shows the list";
}

// ---- every route at a narrow and a wide size ----

// Every route through the root app: its screen, never the placeholder page,
// no empty slot on view, and the navigation bar (never a blank strip) at
// the bottom of each compact main or secondary page, none when wide.
TEST_F(ShellPagesWithList, EveryRouteShowsItsScreenAtANarrowAndAWideSize) {
  addEntries();
  // The app state and the presets work on this local core, while scope_ belongs to the fixture and
  // lives longer. That is why the three models are taken out of the scope at the end of the test.
  testing::FakeCoreApi core;
  auto appState = std::make_shared<AppStateModel>(core.api(), tunnels::control_testing::quietAppStateOptions(clock_));
  auto presets = std::make_shared<PresetsListModel>(core.api(), [](const std::string&) {});
  auto logs = std::make_shared<diagnostics::LogsModel>(std::vector<diagnostics::LogsModel::Source>{}, clock_,
                                                       [](const std::string&) {});
  scope_.provide(appState);
  scope_.provide(presets);
  scope_.provide(logs);
  struct Route {
    const char* location;
    // Says whether the bar is expected in the compact layout; in the wide one it must be missing
    // for all routes. "/import" and "/terms" go without it in both.
    bool navigationBar;  // when compact
  } routes[] = {
      {"/", true},
      {"/tunnels", true},
      {"/zavira/a", true},
      {"/routing", true},
      {"/settings", true},
      {"/settings/general", true},
      {"/settings/appearance", true},
      {"/settings/about", true},
      {"/logs", true},
      {"/telemetry", true},
      {"/report", true},
      {"/preset/Work", true},
      {"/preset-catalog", true},
      {"/preset-import-clash", true},
      {"/update", true},
      {"/corporate/new", true},  // not offered here: the tunnel list
      {"/import", false},
      {"/terms", false},
  };
  const auto shownName = [](const QWidget* w) { return w->objectName().toStdString(); };
  for (const QSize size : {QSize(480, 800), QSize(1280, 800)}) {
    // The same limit of 700 as the page's own: 480 counts as narrow, 1280 as wide.
    const bool compact = size.width() < 700;
    RootRig rig(scope_, size);
    for (const Route& route : routes) {
      const std::string where = std::string(route.location) + (compact ? " narrow" : " wide");
      rig.root->router().go(QString::fromLatin1(route.location));
      // While a transition runs, the page being left may still be on view, so the checks wait
      // until the new page stands alone.
      ASSERT_TRUE(testing::runUntil([&] { return !rig.root->router().transitionRunning(); })) << where;
      testing::runPending();
      const RouteState* state = rig.root->router().currentState();
      ASSERT_NE(state, nullptr) << where;
      // A location that no route matches would put its error here; without this check an error
      // page could pass as the screen.
      EXPECT_TRUE(state->error.isEmpty()) << where;
      QWidget* page = rig.root->router().entries().back().widget;
      ASSERT_NE(page, nullptr) << where;
      EXPECT_TRUE(page->isVisible()) << where;
      for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible()) continue;
        const QString name = w->objectName();
        EXPECT_FALSE(name == "routePlaceholder" || name.startsWith("placeholder")) << where << ": " << shownName(w);
        // A slot is a container that the page fills later. One that is visible and takes up height
        // must hold something visible; a slot of height 0 leaves no gap and passes.
        if (name.contains("slot", Qt::CaseInsensitive) && w->height() > 0) {
          bool filled = false;
          for (const QWidget* inner : w->findChildren<QWidget*>()) filled = filled || inner->isVisible();
          EXPECT_TRUE(filled) << where << ": the empty slot " << shownName(w);
        }
        if (name == "compactNavigationBar") {
          // The name alone is not enough: a plain widget under that name would be an empty strip,
          // so its class and its four labelled buttons are checked as well.
          auto* bar = qobject_cast<tunnels::screens::MainTabBar*>(w);
          EXPECT_NE(bar, nullptr) << where << ": a blank strip";
          for (const char* item : {"nav-home", "nav-routing", "nav-logs", "nav-settings"}) {
            const auto* button = w->findChild<QToolButton*>(item);
            EXPECT_TRUE(button != nullptr && button->isVisible() && !button->text().isEmpty()) << where << " " << item;
          }
        }
      }
      std::vector<QWidget*> bars;
      // Only visible bars are counted, since a page may hold a hidden one from its other layout.
      for (QWidget* w : page->findChildren<QWidget*>("compactNavigationBar"))
        if (w->isVisible()) bars.push_back(w);
      if (!compact || !route.navigationBar) {
        // A wide window, or a route without a bar, ends here; the position checks below need
        // exactly one bar.
        EXPECT_TRUE(bars.empty()) << where;
        continue;
      }
      EXPECT_EQ(bars.size(), 1u) << where;
      if (bars.size() != 1u) continue;
      // The bar's lower edge in window coordinates. At 480×800 it must be 800, so neither a gap
      // below the bar nor a bar pushed out of view gets through.
      const QPoint bottom = bars.front()->mapTo(&rig.window, QPoint(0, bars.front()->height()));
      EXPECT_EQ(bottom.y(), rig.window.height()) << where << ": the bar sits at the bottom";
      EXPECT_GE(bars.front()->height(), tunnels::screens::MainTabBar::kMinHeight) << where;
    }
  }
  // Providing an empty pointer takes a model out of the scope, which drops its share while the
  // core is still alive.
  scope_.provide(std::shared_ptr<diagnostics::LogsModel>());
  scope_.provide(std::shared_ptr<PresetsListModel>());
  scope_.provide(std::shared_ptr<AppStateModel>());
}

// ---- the compact detail's slide ----

// Moving between the list and a tunnel on a narrow window slides the
// tunnel's pane in over 300 ms, and back out (the last pane staying until
// the slide ends); a direct open shows it at once.
TEST_F(ShellPagesWithList, TheCompactDetailSlidesInAndOut) {
  addEntries();
  RootRig rig(scope_, QSize(480, 800));
  Router& router = rig.root->router();
  router.go("/zavira/a");
  testing::runPending();
  // Opened by go as the first page after the splash, the pane has no list to slide over and must
  // stand fully open at once.
  auto* page = topPage<ZavirasPage>(*rig.root);
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->detailFrame(), nullptr);
  EXPECT_TRUE(page->detailFrame()->fullyOpen()) << "opened directly: at once";

  router.go("/tunnels");
  testing::runPending();
  page = topPage<ZavirasPage>(*rig.root);
  ASSERT_NE(page, nullptr);
  DetailPaneFrame* frame = page->detailFrame();
  ASSERT_NE(frame, nullptr);
  // detail() is the pane the route asks for and is already null on "/tunnels"; shownDetail() is
  // the pane still on view while it slides out.
  EXPECT_EQ(frame->detail(), nullptr);
  ASSERT_NE(frame->shownDetail(), nullptr) << "the last pane slides out";
  EXPECT_EQ(qobject_cast<tunnels::screens::ZaviraPane*>(frame->shownDetail())->zaviraId(), "a");
  // Half of the 300 ms: whatever the curve, the value must lie strictly between closed and open.
  clock_->advance(150ms);
  EXPECT_GT(frame->value(), 0.0);
  EXPECT_LT(frame->value(), 1.0);
  clock_->advance(150ms);
  // The clock ends the slide; the pending work is run as well before the old pane is expected to
  // be gone.
  testing::runPending();
  EXPECT_EQ(frame->shownDetail(), nullptr);
  EXPECT_TRUE(frame->list()->isVisible());

  router.go("/zavira/b");
  testing::runPending();
  page = topPage<ZavirasPage>(*rig.root);
  ASSERT_NE(page, nullptr);
  frame = page->detailFrame();
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(frame->detail(), nullptr);
  EXPECT_TRUE(frame->running());
  // A slide that has just begun stands at 0, fully closed, and is already marked as running.
  EXPECT_DOUBLE_EQ(frame->value(), 0.0);
  EXPECT_TRUE(frame->detail()->testAttribute(Qt::WA_TransparentForMouseEvents)) << "no input while it slides";
  // 299 ms is not yet open and one more is, so the slide lasts exactly 300 ms and does not round
  // early.
  clock_->advance(299ms);
  EXPECT_FALSE(frame->fullyOpen());
  clock_->advance(1ms);
  EXPECT_TRUE(frame->fullyOpen());
  EXPECT_FALSE(frame->list()->isVisible()) << "nothing to paint under a fully open pane";
  EXPECT_EQ(qobject_cast<tunnels::screens::ZaviraPane*>(frame->detail())->zaviraId(), "b");
}

// ---- splash ----

TEST(SplashHandOver, RemainingDelay) {
  struct Case {
    // What is left of 500 ms, held between 0 and 800. 100 ms gone leaves 400, and 501 gone leaves
    // 0 and not -1. A negative elapsed time, from a clock set back, would lengthen the wait: -299
    // gives 799 and -300 gives 800, while -301 would give 801 and is cut to 800.
    std::chrono::milliseconds elapsed, left;
  } cases[] = {{0ms, 500ms},    {100ms, 400ms},  {500ms, 0ms},   {501ms, 0ms},
               {-300ms, 800ms}, {-301ms, 800ms}, {-299ms, 799ms}};
  for (const auto& c : cases) EXPECT_EQ(splashRemainingDelay(c.elapsed), c.left) << c.elapsed.count();
}


TEST_F(ShellPagesWithList, SplashLeavesAt500WhenTheListLoadsAt100) {
  RootRig rig(scope_);
  ASSERT_EQ(rig.root->location(), "/splash");
  auto* splash = topPage<SplashPage>(*rig.root);
  ASSERT_NE(splash, nullptr);
  // The fixture reset the splash's memory, so this one counts as the first show and keeps its
  // minimum time.
  EXPECT_TRUE(splash->firstShow());
  clock_->advance(100ms);
  auto reload = list_->reload();
  ASSERT_TRUE(testing::runUntil([&] { return reload.ready(); }));
  // Loaded at 100 ms, the list leaves 400 ms to wait: 100 + 399 = 499 still shows the splash, and
  // one more millisecond reaches 500.
  clock_->advance(399ms);
  EXPECT_EQ(rig.root->location(), "/splash");
  clock_->advance(1ms);
  EXPECT_EQ(rig.root->location(), "/");
}

TEST_F(ShellPagesWithList, SplashLeavesAt800WhenTheListIsLate) {
  RootRig rig(scope_);
  // No list has loaded, so passing 500 ms is not enough to leave; 700 + 100 reaches the fallback
  // at 800.
  clock_->advance(700ms);
  EXPECT_EQ(rig.root->location(), "/splash");
  clock_->advance(100ms);
  EXPECT_EQ(rig.root->location(), "/") << "the fallback hands over";
  // The list now loads after the hand-over. It must not start a second one, and the empty timer
  // count below shows that the splash left no timer behind.
  auto reload = list_->reload();
  ASSERT_TRUE(testing::runUntil([&] { return reload.ready(); }));
  clock_->advance(1s);
  EXPECT_EQ(rig.root->location(), "/") << "the late list changes nothing visible";
  EXPECT_EQ(clock_->pendingCount(), 0u);
}

TEST_F(ShellPagesWithList, SplashWithoutListModelWaits800AndASecondSplashLeavesAfterAFrame) {
  // A scope with the clock but no list model: there is nothing whose loading could end the wait
  // early, so the fallback of 800 ms decides.
  ProviderScope bare;
  bare.provide(std::static_pointer_cast<common::Clock>(clock_));
  RootRig rig(bare);
  clock_->advance(799ms);
  EXPECT_EQ(rig.root->location(), "/splash");
  clock_->advance(1ms);
  ASSERT_EQ(rig.root->location(), "/");
  rig.root->router().go("/splash");
  auto* again = topPage<SplashPage>(*rig.root);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->firstShow());
  EXPECT_EQ(again->fadeOpacity(), 0.0) << "no intro";
  EXPECT_EQ(clock_->pendingCount(), 0u) << "no waiting on a second show";
  // The second splash leaves after a frame of Qt and not after a time on the manual clock, so the
  // test runs the event loop instead of advancing the clock.
  ASSERT_TRUE(testing::runUntil([&] { return rig.root->location() == "/"; }));
}

// ---- notices ----

tunnels::MemberSwitchEvent switchAt(common::Clock::TimePoint at, tunnels::AutoSwitchReason reason,
                                    std::optional<std::string> from = "Old") {
  tunnels::MemberSwitchEvent e;
  e.at = at;
  e.fromTitle = std::move(from);
  e.to = "new";
  e.toTitle = "New";
  e.reason = reason;
  // The notice's "Details" action hands this key to the listener's callback, where the test below
  // expects it.
  e.key = "auto-s1";
  return e;
}

TEST(ConnectionNotices, SwitchNoticeTexts) {
  const auto l = ::vexo::app::testing::testCatalogue();
  // The text does not depend on the time, so one fixed moment serves all cases; how late a notice
  // may come is tested on its own further down.
  const auto at = common::Clock::TimePoint{};
  using R = tunnels::AutoSwitchReason;
  struct Case {
    R reason;
    std::optional<std::string> from;
    std::optional<QString> text;
  } cases[] = {
      {R::paused, "Old", QString("Server Old is not answering. Switched to New")},
      {R::slow, "Old", QString("Server Old turned slow. Switched to New")},
      {R::suspect, "Old", QString("Server Old has not proved it works. Switched to New")},
      {R::connect, "Old", std::nullopt},
      {R::marked, "Old", std::nullopt},
      {R::paused, std::nullopt, std::nullopt},
      // Outside names lose their line breaks and controls.
      {R::slow, "Evil\nline\u202E", QString("Server Evil line turned slow. Switched to New")},
  };
  // In the last case the line break turns into a space and the direction control U+202E is
  // dropped, so a server's name cannot break up the notice or turn its text around.
  for (const auto& c : cases) EXPECT_EQ(switchNoticeText(*l, switchAt(at, c.reason, c.from)), c.text);
}

struct NoticeRig {
  NoticeRig() {
    testing::ensureQtApp();
    giveTexts(&root);
    // The root is a window of its own here, without a scope above it; the clock goes straight to
    // the listener under test.
    root.resize(1280, 720);
    root.show();
    testing::runPending();
  }
  AppRoot root;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

TEST(ConnectionNotices, AStaleSwitchNoticeLeavesAfterOneFrameAndTheNewestStays) {
  NoticeRig rig;
  // Leaves the splash, so that the notices have a real page to appear on.
  rig.root.router().go("/");
  std::vector<std::string> opened;
  AutoGroupNoticeListener listener(
      appScaffoldMessengerKey(), &rig.root, [&](const std::string& id) { opened.push_back(id); }, rig.clock);
  ScaffoldMessenger& m = rig.root.messenger();
  // Another bar is on screen: both notices queue behind it.
  SnackBar other;
  other.text = "other";
  const auto otherHandle = m.showSnackBar(other);
  listener.onSwitch(switchAt(rig.clock->now(), tunnels::AutoSwitchReason::paused));
  listener.onSwitch(switchAt(rig.clock->now(), tunnels::AutoSwitchReason::slow));
  // The counter numbers the notices as they are made, not as they are shown: both have a number
  // while the other bar is still on screen.
  EXPECT_EQ(listener.noticeCounter(), 2);
  // Closing the other bar brings notice 1 forward. Its number is below the newest, 2, so it is
  // retired without being read, and notice 2 follows.
  otherHandle.close();
  // Notice 1 reaches the screen stale: retired, removed after the frame.
  EXPECT_EQ(listener.retiredNotice(), 1);
  // The stale bar leaves after its frame; on a busy machine that frame may
  // come after the newest notice was counted as shown.
  const auto currentText = [&m]() -> QString {
    const QWidget* current = m.currentWidget();
    // Between two bars there may be no current widget, so a missing bar reads as an empty text
    // instead of being dereferenced.
    const auto* label = current ? current->findChild<QLabel*>("noticeText") : nullptr;
    return label ? label->text() : QString();
  };
  ASSERT_TRUE(testing::runUntil([&] {
    return listener.shownNotice() == 2 && currentText() == "Server Old turned slow. Switched to New";
  })) << currentText().toStdString();
  // Nothing may stay in the queue: a bar left waiting would appear later with news that is out of
  // date.
  EXPECT_EQ(m.waitingCount(), 0);
  // A third notice hides the shown one at once.
  listener.onSwitch(switchAt(rig.clock->now(), tunnels::AutoSwitchReason::suspect));
  ASSERT_TRUE(testing::runUntil([&] { return listener.shownNotice() == 3; }));
  // 8 s on screen.
  rig.clock->advance(7999ms);
  // At 7999 ms the notice still stands and the next millisecond ends it. The bar itself leaves
  // through Qt's loop, hence the wait after the second advance.
  EXPECT_EQ(listener.shownNotice(), 3);
  rig.clock->advance(1ms);
  ASSERT_TRUE(testing::runUntil([&] { return !listener.shownNotice(); }));
  // Its action opens the group's tunnel entry.
  listener.onSwitch(switchAt(rig.clock->now(), tunnels::AutoSwitchReason::paused));
  ASSERT_TRUE(testing::runUntil([&] { return listener.shownNotice() == 4; }));
  QPushButton* details = nullptr;
  for (auto* button : m.currentWidget()->findChildren<QPushButton*>())
    if (button->text() == "Details") details = button;
  ASSERT_NE(details, nullptr);
  details->click();
  // Exactly one entry: the click ran the callback once, with the switch event's key. The action
  // also closes the bar, which the wait below checks.
  EXPECT_EQ(opened, std::vector<std::string>{"auto-s1"});
  ASSERT_TRUE(testing::runUntil([&] { return !listener.shownNotice(); }));
}

TEST(ConnectionNotices, ASwitchNotice11SecondsLateShowsNothing) {
  NoticeRig rig;
  AutoGroupNoticeListener listener(appScaffoldMessengerKey(), &rig.root, {}, rig.clock);
  // Two limits meet here: a switch 10 s old still gets a notice, one 11 s old does not. The third
  // switch is fresh, but its reason has no text, so it takes no number either and the counter
  // stays at 1.
  listener.onSwitch(switchAt(rig.clock->now() - 10s, tunnels::AutoSwitchReason::paused));
  EXPECT_EQ(listener.noticeCounter(), 1) << "exactly 10 s is still shown";
  listener.onSwitch(switchAt(rig.clock->now() - 11s, tunnels::AutoSwitchReason::paused));
  listener.onSwitch(switchAt(rig.clock->now(), tunnels::AutoSwitchReason::connect));
  EXPECT_EQ(listener.noticeCounter(), 1);
}

TEST(ConnectionNotices, AnEndedCorporateSessionOffersToSignInAgain) {
  NoticeRig rig;
  rig.root.router().go("/");
  corporate::corporate_testing::CorporateRig corp;
  corp.save(corporate::corporate_testing::officeRecord("c1"));
  CorporateNoticeListener listener(appScaffoldMessengerKey(), rig.root.router(), &rig.root);
  listener.setModel(&corp.corporate);
  std::vector<Router*> places;
  auto presenter = std::make_shared<corporate::corporate_testing::ScriptedPresenter>();
  // Notes which router the sign-in is started for, so the test can see that the notice passes on
  // the root's own one. The same scripted presenter serves both sign-ins.
  corp.corporate.setPresenterFactory([&](Router* place) {
    places.push_back(place);
    return presenter;
  });
  corp.runtimeComesUp();
  corp.core.answer(bridge::id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  corp.settle(corp.corporate.switchOn("c1", presenter));
  // Connected comes first, so that the SignInRequired after it means a session that has ended and
  // not a first sign-in still to be done.
  corp.corporate.onCorpEvent({"c1", bridge::CorpState{bridge::CorpState::Connected{}}});
  corp.corporate.onCorpEvent({"c1", bridge::CorpState{bridge::CorpState::SignInRequired{}}});
  ScaffoldMessenger& m = rig.root.messenger();
  ASSERT_NE(m.currentWidget(), nullptr);
  const auto* label = m.currentWidget()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Office c1: the session has ended. Sign in again to reach the corporate network.");
  QPushButton* signIn = nullptr;
  for (auto* button : m.currentWidget()->findChildren<QPushButton*>())
    if (button->text() == "Sign in") signIn = button;
  ASSERT_NE(signIn, nullptr);
  signIn->click();
  // One place noted: the first switchOn was given its presenter directly, so the factory ran just
  // for the click on the notice.
  EXPECT_EQ(places, std::vector<Router*>{&rig.root.router()});
  ASSERT_TRUE(testing::runUntil([&] { return !corp.corporate.isSwitchingOn("c1"); }));
  // One login from the first switchOn and one from the notice's button.
  EXPECT_EQ(corp.core.calls(bridge::id::corp_login), 2);
}

// A stand-in of the start-up hold record with changed().
class HoldRecord final : public QObject {
  Q_OBJECT
 public:
  HeldAtStart held;
  void set(HeldAtStart value) {
    held = std::move(value);
    emit changed();
  }
  void clear() {
    // Clearing an empty record emits nothing. A listener that clears the record from within
    // changed() therefore gets one more signal at most and cannot go round in a loop.
    if (held.empty()) return;
    set({});
  }
 signals:
  void changed();
};

TEST_F(ShellPagesWithList, HeldConnectionsNoticeWaitsForARealPageAndOpensTheTunnel) {
  addEntries();
  RootRig rig(scope_);
  AppRoot* root = rig.root;
  HoldRecord hold;
  // The root gets the record in three parts: the object whose changed() it follows, a way to read
  // the value and a way to clear it.
  root->setHeldRecord({&hold, [&] { return hold.held; }, [&] { hold.clear(); }});
  ASSERT_EQ(root->location(), "/splash");
  // The record arrives while the splash is still up. The notice has to keep it and appear once a
  // real page is reached, not drop it.
  hold.set({"b", {}, {"wg0\nfake", "tun1"}});
  EXPECT_FALSE(root->heldConnectionsNotice().showing()) << "never over the splash";
  root->router().go("/");
  ASSERT_TRUE(root->heldConnectionsNotice().showing());
  auto* label = root->messenger().currentWidget()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  // The tunnel is named by its display name, "wg b", and not by its id. The line break in the
  // outside name "wg0\nfake" has become a space.
  EXPECT_EQ(label->text(),
            "wg b: not connected at start, another VPN is on (wg0 fake, tun1). Turn it off, or connect anyway.");
  // Opening does three things: it empties the record, goes to the held tunnel's page and, through
  // the emptied record, closes the notice.
  root->heldConnectionsNotice().open();
  EXPECT_TRUE(hold.held.empty());
  EXPECT_EQ(root->location(), "/zavira/b");
  ASSERT_TRUE(testing::runUntil([&] { return !root->heldConnectionsNotice().showing(); }))
      << "the emptied record closes the notice";
}

TEST(ConnectionNotices, ConnectingATunnelClosesTheHeldNotice) {
  testing::ensureQtApp();
  {
    ControllerInScope held("vexo-pages-held-connect-");
    auto& rig = held.rig;
    RootRig root(held.scope);
    HoldRecord hold;
    root.root->setHeldRecord({&hold, [&] { return hold.held; }, [&] { hold.clear(); }});
    root.root->router().go("/");
    // "a" is the held tunnel, but "b" is connected below: connecting another tunnel must settle
    // the record as well.
    hold.set({"a", {}, {"tun0"}});
    ASSERT_TRUE(root.root->heldConnectionsNotice().showing());
    auto connect = rig.controller.connect(tunnels::store_testing::wireGuard("b"), &rig.appState, false);
    rig.settle(connect);
    EXPECT_TRUE(hold.held.empty()) << "the controller's connecting phase clears the record";
    EXPECT_FALSE(root.root->heldConnectionsNotice().showing());
  }
}

TEST_F(ShellPagesWithList, HeldNoticeReadsTheTreesHoldRecord) {
  addEntries();
  auto hold = std::make_shared<OtherVpnStartHold>();
  // Provided before the root is built, and without setHeldRecord: the root has to find the app's
  // own hold record in the tree by itself.
  scope_.provide(hold);
  RootRig rig(scope_);
  rig.root->router().go("/");
  // The tunnel's id comes last here, while HeldAtStart in the tests above names it first.
  hold->hold({"wg-corp"}, {}, "a");
  ASSERT_TRUE(rig.root->heldConnectionsNotice().showing());
  rig.root->heldConnectionsNotice().open();
  EXPECT_TRUE(hold->empty());
  EXPECT_EQ(rig.root->location(), "/zavira/a");
}

// ---- screenshots ----

TEST_F(ShellPagesWithList, MainPageScreenshots) {
  addEntries();
  const auto looks = themeGrabLooks();
  const QStringList files = testing::grabScreens(
      "main-page",
      [&]() -> QWidget* {
        auto* window = new QWidget;
        attachScope(window, &scope_);
        giveTexts(window);
        auto* column = new QVBoxLayout(window);
        column->setContentsMargins(0, 0, 0, 0);
        ZavirasPageFields fields;
        fields.selectedZaviraId = "a";
        column->addWidget(new ZavirasPage(fields));
        return window;
      },
      looks);
  // Two looks at the two default sizes give four files.
  EXPECT_EQ(files.size(), 4);
  for (const auto& f : files) EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
}

// The app navigation bar under the narrow pages, and the tunnel pane with
// its title row (the local proxy address chip last) on a wide window.
TEST_F(ShellPagesWithList, NarrowNavigationScreenshots) {
  addEntries();
  testing::FakeCoreApi core;
  auto appState = std::make_shared<AppStateModel>(core.api(), tunnels::control_testing::quietAppStateOptions(clock_));
  auto presets = std::make_shared<PresetsListModel>(core.api(), [](const std::string&) {});
  scope_.provide(appState);
  scope_.provide(presets);
  const auto looks = themeGrabLooks();
  QStringList files;
  // The look goes on first: the pages take the theme they are built in.
  const auto shoot = [&](const QString& name, const char* location, QSize size) {
    for (const auto& look : looks) {
      QWidget window;
      attachScope(&window, &scope_);
      giveTexts(&window);
      look.apply(&window);
      auto* column = new QVBoxLayout(&window);
      column->setContentsMargins(0, 0, 0, 0);
      auto* root = new AppRoot(&window);
      column->addWidget(root);
      window.resize(size);
      window.show();
      testing::runPending();
      root->router().go(QString::fromLatin1(location));
      // A grab during the transition would show two pages at once, so the picture is taken after
      // it has ended.
      ASSERT_TRUE(testing::runUntil([&] { return !root->router().transitionRunning(); })) << location;
      testing::runPending();
      const QString path = QStringLiteral("%1/%2-%3-%4x%5.png")
                               .arg(testing::screenshotFolder(), name, look.name)
                               .arg(size.width())
                               .arg(size.height());
      QDir().mkpath(testing::screenshotFolder());
      // Only a picture that was really saved is listed, so the count below also fails when a write
      // did.
      if (window.grab().save(path, "PNG")) files << path;
    }
  };
  shoot("narrow-nav-routing", "/routing", QSize(480, 800));
  shoot("narrow-nav-settings-general", "/settings/general", QSize(480, 800));
  shoot("narrow-nav-logs", "/logs", QSize(480, 800));
  shoot("narrow-nav-tunnels", "/tunnels", QSize(480, 800));
  shoot("wide-pane-address-chip", "/zavira/a", QSize(1280, 800));
  // Five calls with two looks each.
  EXPECT_EQ(files.size(), 10);
  for (const auto& f : files) EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();
  // As in the test of the routes: the models work on the local core and must leave the fixture's
  // scope before it ends.
  scope_.provide(std::shared_ptr<PresetsListModel>());
  scope_.provide(std::shared_ptr<AppStateModel>());
}

// The home screen with a connected WireGuard tunnel: the list alone at
// 480×800, then its pane (over the list at 480×800, beside it at 1280×720).
TEST(HomeScreenshots, ListThenAConnectedWireGuardPane) {
  testing::ensureQtApp();
  {
    ControllerInScope shots("vexo-pages-home-shots-");
    auto& rig = shots.rig;
    auto& scope = shots.scope;
    rig.core.setReply(bridge::id::ZaviraHandle_backend_kind, {0, 1, 0, 0, 0});  // WireGuard over the engine
    auto connect = rig.controller.connect(tunnels::store_testing::wireGuard("a"), &rig.appState, false);
    rig.settle(connect);
    ASSERT_EQ(rig.controller.activeZaviraId(), std::optional<std::string>("a"));
    const auto looks = themeGrabLooks();
    auto build = [&](ZavirasPageFields fields) {
      // The factory runs after build has returned, so it keeps its own copy of the fields; the
      // scope is held by reference and outlives it.
      return [&scope, fields]() -> QWidget* {
        auto* window = new QWidget;
        attachScope(window, &scope);
        giveTexts(window);
        auto* column = new QVBoxLayout(window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new ZavirasPage(fields));
        return window;
      };
    };
    ZavirasPageFields list;
    list.listMode = true;
    ZavirasPageFields pane;
    pane.selectedZaviraId = "a";
    const QSize compact[] = {QSize(480, 800)};
    QStringList files = testing::grabScreens("home-list", build(list), looks, compact);
    files += testing::grabScreens("home-connected-wireguard", build(pane), looks);
    // The list at one size in two looks gives 2 files, the pane at the two default sizes in two
    // looks gives 4.
    EXPECT_EQ(files.size(), 6);
    for (const auto& f : files) EXPECT_TRUE(QFileInfo::exists(f)) << f.toStdString();

    // A link to another tunnel only selects it: its pane shows, nothing
    // connects.
    const int connects = rig.core.calls(bridge::id::ZaviraHandle_connect_via_clash_passthrough);
    RootRig root(scope);
    root.root->router().go("/zavira/b");
    testing::runPending();
    auto* shown = topPage<tunnels::screens::ZaviraPane>(*root.root);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->zaviraId(), "b");
    // "b" is shown but not active, and "a" stays the controller's tunnel: choosing a page and
    // connecting are separate steps.
    EXPECT_FALSE(shown->isActive());
    EXPECT_EQ(rig.controller.activeZaviraId(), std::optional<std::string>("a"));
    EXPECT_EQ(rig.core.calls(bridge::id::ZaviraHandle_connect_via_clash_passthrough), connects);
  }
}

}  // namespace
}  // namespace vexo::app::shell

#include "shell_pages_test.moc"
