// The routing screen on the faked core: the age texts, the search, what
// the switch and the active preset show, the row pieces of read-only
// presets, activation, refresh and delete, opening presets whose names hold
// "/" and "..", and the highlight after a starter pack came back.

#include "app/routing/routing_screen.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "app/routing/routing_issues_card.hpp"
#include "app/routing/routing_screen_parts.hpp"
#include "app/routing/routing_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using testing::runUntil;
using namespace std::chrono_literals;

// Leaves the subscription id, catalogue id, source and update time unset, so a test that wants a
// read-only or refreshable row sets those fields itself. The description follows from the id:
// "Home" gives "About Home", which the active card test relies on.
bridge::PresetSummary storedPreset(std::string presetId) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  // Built from s.id because presetId was moved from on the line before.
  s.description = "About " + s.id;
  s.block_rules = 3;
  s.direct_rules = 12;
  s.proxy_rules = 40;
  return s;
}

// The cases sit on both sides of the unit edges: 59 s is still "just now" and 60 s is "1m ago"; 59
// min 59 s stays "59m ago"; 3 h 59 min rounds down to "3h ago"; 25 h becomes "1d ago".
TEST(RelativeAgeText, ReadsWholeUnitsAndTheFutureAsJustNow) {
  const auto l = ::vexo::app::testing::testCatalogue();
  const testing::ManualClock clock;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  const struct {
    std::optional<std::int64_t> ago;
    const char* text;
  } cases[] = {
      {std::nullopt, "never"}, {0, "just now"},           {59, "just now"},
      {60, "1m ago"},          {59 * 60 + 59, "59m ago"}, {3 * 3600 + 59 * 60, "3h ago"},
      {25 * 3600, "1d ago"},   {9 * 86400, "9d ago"},     {-100, "just now"},
  };
  for (const auto& c : cases) {
    // The subtraction is signed, so an ago of -100 gives now + 100, a time ahead of the clock. The
    // nullopt case stays without a value and must read "never", while an ago of 0 is a real time
    // and reads "just now".
    const std::optional<std::uint64_t> at =
        c.ago ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - *c.ago))
              : std::nullopt;
    // In the failure message -1 stands for the case without a time; the time ahead of the clock
    // prints as -100.
    EXPECT_EQ(relativeAgeText(*l, at, clock.now()), QString::fromUtf8(c.text)) << (c.ago ? *c.ago : -1);
  }
}

class RoutingScreenTest : public test_support::RoutedPageTest {
 public:
  // The application before any widget member.
  bool qtApp = (testing::ensureQtApp(), true);
  void SetUp() override {
    shell::provideLocalizedTexts(&host, ::vexo::app::testing::testCatalogue());
    host.resize(1000, 800);
    shell::RouterConfig config;
    config.routes.push_back(
        shell::RouteDef{.path = QStringLiteral("/routing"), .builder = [this](const shell::RouteState&) {
                          RoutingScreenModels models;
                          models.presets = &presets;
                          models.appState = &appState;
                          models.issues = issues;
                          models.clock = clock;
                          // Knows the one subscription "s1" and answers nullopt for other ids. The
                          // name holds a line break on purpose, so the row test can see it turned
                          // into a space.
                          models.subscriptionName = [](const std::string& sub) {
                            return sub == "s1" ? std::optional<QString>(QStringLiteral("My\nProvider")) : std::nullopt;
                          };
                          // The QPointer goes null when the page is deleted, so showScreen can
                          // wait on it without touching a dead widget.
                          screen = new RoutingScreen(std::move(models), &host);
                          return screen.data();
                        }});
    // The targets of navigation are plain labels with the location as text; the tests look at
    // where the router went, not at those pages. ":name" takes one path segment, which the slash
    // test depends on.
    for (const char* path : {"/preset/:name", "/preset-catalog", "/preset-import-clash"}) {
      config.routes.push_back(
          shell::RouteDef{.path = QString::fromLatin1(path),
                          .builder = [](const shell::RouteState& s) { return new QLabel(s.location); }});
    }
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<shell::Router>(std::move(config));
    router->view()->setParent(&host);
    router->view()->resize(1000, 800);
    shell::setPageRouter(router->view(), router.get());
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    // Attached to the app-wide key so that a snack bar raised by a row action can be read back
    // from this messenger, as the refresh test does with "Updated Pack".
    shell::appScaffoldMessengerKey().attach(messenger.get());
    // Routing starts switched on, since the active preset card is not shown without it; the test
    // of that card sets the flag for each of its cases.
    appState.routingEnabled = true;
    host.show();
  }
  // The answer has to be in place before reload(), which asks the core for the list; settle then
  // waits for that request to end.
  void stored(const std::vector<bridge::PresetSummary>& list) {
    core.answer(id::list_presets, list);
    settle(presets.reload());
  }
  // Returns void because gtest's ASSERT macros need a void function. The closing rebuild() makes
  // the screen take up model fields that a test assigned directly before the call, such as
  // activePresetId.
  void showScreen() {
    router->go(QStringLiteral("/routing"));
    ASSERT_TRUE(runUntil([&] { return screen != nullptr && screen->isVisible(); }));
    screen->rebuild();
  }
  // Searches the screen's present rows at each call, so a test holds no row pointer across a
  // rebuild. Answers nullptr when no row has the id, for example while a query filters it out.
  PresetRow* row(const std::string& presetId) const {
    for (auto* r : screen->rows()) {
      if (r->presetId() == presetId) return r;
    }
    return nullptr;
  }
  // Keeps the order of the screen's rows, so comparing with a vector checks the order as well as
  // the set.
  std::vector<std::string> rowIds() const {
    std::vector<std::string> out;
    for (auto* r : screen->rows()) out.push_back(r->presetId());
    return out;
  }

  QWidget host;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  // Declared ahead of presets and appState: members are initialised in declaration order, and both
  // of those take core.api() in their initialisers.
  testing::FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  shell::AppStateModel appState{core.api()};
  std::shared_ptr<RoutingIssuesModel> issues = std::make_shared<RoutingIssuesModel>([](const std::string&) {});
  QPointer<RoutingScreen> screen;
};

// "work" finds "Work 2" and "my-WORK" in their stored order, while the count stays at 3 because it
// tells the total and not the matches.
TEST_F(RoutingScreenTest, TheSearchMatchesIdsInAnyCaseAndTheCountStaysTheTotal) {
  stored({storedPreset("Work 2"), storedPreset("my-WORK"), storedPreset("Home")});
  showScreen();
  screen->header()->searchField()->setText(QStringLiteral("work"));
  EXPECT_EQ(rowIds(), (std::vector<std::string>{"Work 2", "my-WORK"}));
  EXPECT_EQ(screen->header()->countLabel()->text(), "3");
  screen->header()->searchField()->setText(QStringLiteral("zzz"));
  ASSERT_NE(screen->emptyView(), nullptr);
  EXPECT_EQ(static_cast<PresetsEmptyView*>(screen->emptyView())->text(), "No presets match \"zzz\".");
  // Both the list and the query are emptied here, because the empty view words a search without
  // matches and a list without presets differently.
  stored({});
  screen->setQuery({});
  screen->rebuild();
  EXPECT_EQ(static_cast<PresetsEmptyView*>(screen->emptyView())->text(),
            "No presets yet — add one from URL or import a Happ file.");
}

// Three cases: routing on with a stored preset shows the card; routing off hides the card, yet the
// "Home" row keeps its mark; an active id that is not in the list ("Gone") gives neither card nor
// mark and reads as no active preset.
TEST_F(RoutingScreenTest, TheActivePresetShowsOnlyWithRoutingOnAndAStoredPreset) {
  stored({storedPreset("Home"), storedPreset("Work")});
  showScreen();
  const struct {
    bool routing;
    std::optional<std::string> active;
    bool card;
    std::optional<std::string> marked;
    const char* subtitle;
  } cases[] = {
      {true, "Home", true, "Home",
       "Active preset rules apply to tunnel traffic. Toggle off to send everything through the proxy."},
      {false, "Home", false, "Home", "All traffic goes through the active outbound. Per-domain rules disabled."},
      {true, "Gone", false, std::nullopt, "No active preset — all traffic goes through the proxy."},
  };
  for (const auto& c : cases) {
    appState.routingEnabled = c.routing;
    appState.activePresetId = c.active;
    // The two fields above are assigned directly, so the screen is rebuilt by hand before it is
    // checked.
    screen->rebuild();
    EXPECT_EQ(screen->activePresetCard() != nullptr, c.card) << c.subtitle;
    // The cast gives null when there is no card, so the name and description are checked in the
    // first case alone.
    if (const auto* card = dynamic_cast<const ActivePresetCard*>(screen->activePresetCard())) {
      // The id is the name; the summary's description goes under it.
      EXPECT_EQ(card->presetName(), QString::fromStdString(*c.active));
      EXPECT_EQ(card->presetDescription(), QString::fromStdString("About " + *c.active));
    }
    EXPECT_EQ(screen->switchCard()->subtitle(), QString::fromUtf8(c.subtitle));
    EXPECT_EQ(screen->switchCard()->toggle()->isChecked(), c.routing);
    // Compares an optional with a string: an empty optional equals no id, so in the "Gone" case
    // every row has to be unmarked.
    for (const auto* r : screen->rows()) EXPECT_EQ(r->look().isActive, c.marked == r->presetId()) << r->presetId();
  }
}

// The first click is accepted by the core and moves the active id from "Home" to "Work"; the
// second is refused, and the id has to stay "Work".
TEST_F(RoutingScreenTest, TheActiveMarkActivatesThroughTheCoreAndARefusalChangesNothing) {
  stored({storedPreset("Home"), storedPreset("Work")});
  appState.activePresetId = "Home";
  showScreen();
  row("Work")->activeMark()->click();
  ASSERT_TRUE(runUntil([&] { return appState.activePresetId == std::optional<std::string>("Work"); }));
  EXPECT_EQ(core.lastArgs<std::optional<std::string>>(id::set_active_preset),
            std::tuple<std::optional<std::string>>("Work"));
  // Waited for separately, since the row's look may follow the model's change later. The null
  // check covers a moment in which the rows are being replaced.
  ASSERT_TRUE(runUntil([&] { return row("Work") != nullptr && row("Work")->look().isActive; }));
  core.fail(id::set_active_preset, bridge::WgError{bridge::WgError::Clash{"refused"}});
  row("Home")->activeMark()->click();
  // Waiting for the second call proves that the click reached the core. The pending events are
  // then run so that the refusal is handled before the id is checked; otherwise the check could
  // pass merely because the answer had not arrived.
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_active_preset) == 2; }));
  testing::runPending();
  EXPECT_EQ(appState.activePresetId, std::optional<std::string>("Work"));
}

// "Local" has no subscription, catalogue id or source and so gets neither lock nor refresh button.
// "From sub" and "Pack" are both locked, but the subscription line belongs to "From sub" alone, as
// a catalogue id names no subscription.
TEST_F(RoutingScreenTest, ReadOnlyRowsShowTheLockAndOnlySourcedRowsRefresh) {
  auto local = storedPreset("Local");
  auto fromSub = storedPreset("From sub");
  fromSub.subscription_id = "s1";
  fromSub.source_url = "https://provider.example/routing?token=secret";
  auto pack = storedPreset("Pack");
  pack.catalog_id = "streaming";
  pack.source_url = "https://packs.example/streaming.yaml";
  stored({local, fromSub, pack});
  showScreen();
  EXPECT_EQ(row("Local")->refreshButton(), nullptr);
  EXPECT_EQ(row("Local")->lockIcon(), nullptr);
  ASSERT_NE(row("From sub")->lockIcon(), nullptr);
  EXPECT_EQ(row("From sub")->lockIcon()->objectName(), "preset-row-lock");
  ASSERT_NE(row("From sub")->subscriptionLine(), nullptr);
  // The provider's name on one line: its line break is cleaned away.
  EXPECT_EQ(row("From sub")->subscriptionLine()->text(), "From subscription “My Provider”");
  EXPECT_NE(row("Pack")->lockIcon(), nullptr);
  EXPECT_EQ(row("Pack")->subscriptionLine(), nullptr);
  ASSERT_NE(row("Pack")->refreshButton(), nullptr);

  // The core's answer to the update is set before the click. The snack bar is awaited first, as it
  // comes at the end of the refresh; the arguments then show that the id was sent.
  core.answer(id::update_preset, pack);
  row("Pack")->refreshButton()->click();
  ASSERT_TRUE(runUntil([&] { return shell::shownSnackText(*messenger) == "Updated Pack"; }));
  EXPECT_EQ(core.lastArgs<std::string>(id::update_preset), std::tuple<std::string>("Pack"));
}

TEST_F(RoutingScreenTest, DeleteAsksFirstAndOnlyYesDeletes) {
  stored({storedPreset("Home"), storedPreset("Work")});
  showScreen();
  // Answers the topmost router entry if it is the delete dialog, else nullptr. It is looked up at
  // each use because the second click on delete opens a new dialog.
  const auto dialog = [&]() -> shell::PresetDeleteDialog* {
    const auto entries = router->entries();
    return entries.back().dialog ? qobject_cast<shell::PresetDeleteDialog*>(entries.back().widget) : nullptr;
  };
  row("Work")->deleteButton()->click();
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
  dialog()->cancelButton()->click();
  // Lets queued work run first, so a delete call wrongly started by Cancel would be counted by the
  // next check.
  testing::runPending();
  EXPECT_EQ(core.calls(id::delete_preset), 0);
  row("Work")->deleteButton()->click();
  ASSERT_TRUE(runUntil([&] { return dialog() != nullptr; }));
  // The fake gives prepared answers, so the shorter list is set before the delete is confirmed; a
  // reload after the deletion then finds "Home" alone.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{storedPreset("Home")});
  dialog()->deleteButton()->click();
  ASSERT_TRUE(runUntil([&] { return rowIds() == std::vector<std::string>{"Home"}; }));
  EXPECT_EQ(core.lastArgs<std::string>(id::delete_preset), std::tuple<std::string>("Work"));
}

// An unescaped "/" would split the name into more segments than ":name" takes, and ".." could lead
// out of "/preset/". "a/b" therefore travels as "a%2Fb" and must come back as "a/b" from the path
// parameter; the third name does the same for "%", "#" and "?".
TEST_F(RoutingScreenTest, NamesWithSlashesAndDotsOpenAsOneSegment) {
  stored({storedPreset("a/b"), storedPreset("../settings/general"), storedPreset("50% #1?")});
  for (const std::string name : {"a/b", "../settings/general", "50% #1?"}) {
    // Goes back to "/routing" before each name, so the wait below can't be met by the location
    // left from the previous one.
    showScreen();
    screen->open(name);
    ASSERT_TRUE(runUntil([&] { return router->currentLocation().startsWith("/preset/"); })) << name;
    EXPECT_EQ(router->currentLocation(), shell::presetLocation(name));
    const shell::RouteState* top = router->currentState();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->fullPath, "/preset/:name") << name;
    EXPECT_EQ(top->pathParameter(QStringLiteral("name")), QString::fromStdString(name));
  }
  EXPECT_EQ(shell::presetLocation("a/b"), "/preset/a%2Fb");
}

// Closing the catalogue without a result must leave the query "home" and highlight nothing.
// Closing it with an id must clear the query, because "home" would filter the "Streaming Bundle"
// row out and leave nothing to highlight.
TEST_F(RoutingScreenTest, AStarterPackAnswerClearsTheSearchAndHighlightsTheRowFourSeconds) {
  stored({storedPreset("Home"), storedPreset("Streaming Bundle")});
  showScreen();
  screen->header()->searchField()->setText(QStringLiteral("home"));
  screen->header()->starterPacksButton()->click();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/preset-catalog"; }));
  router->pop();  // closed without a choice
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/routing"; }));
  testing::runPending();
  EXPECT_EQ(screen->query(), "home");
  EXPECT_FALSE(screen->highlightedPresetId());

  screen->header()->starterPacksButton()->click();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/preset-catalog"; }));
  // Wrapped as a std::string explicitly: std::any gives back its value only under the exact type
  // it holds, and a bare literal would be stored as const char*.
  router->pop(std::any(std::string("Streaming Bundle")));
  // The clock is advanced only once the timer runs; time that passes before its start would not
  // count towards the four seconds.
  ASSERT_TRUE(runUntil([&] { return screen->highlightTimerRunning(); }));
  EXPECT_EQ(screen->query(), "");
  EXPECT_EQ(screen->header()->searchField()->text(), "");
  ASSERT_NE(row("Streaming Bundle"), nullptr);
  EXPECT_EQ(row("Streaming Bundle")->objectName(), "preset-row-highlighted");
  EXPECT_EQ(row("Home")->objectName(), "preset-row");
  // 3900 ms leaves the highlight on, and the further 100 ms bring the total to 4000 ms, where it
  // has to end.
  clock->advance(3900ms);
  EXPECT_TRUE(screen->highlightedPresetId());
  clock->advance(100ms);
  EXPECT_FALSE(screen->highlightedPresetId());
  EXPECT_EQ(row("Streaming Bundle")->objectName(), "preset-row");
}

// The timer must start even if the row never gets to show itself; otherwise the highlight would
// stay on for good once the page is covered.
TEST_F(RoutingScreenTest, AHighlightWhosePageIsCoveredBeforeTheFrameStillEndsAfterFourSeconds) {
  stored({storedPreset("Home"), storedPreset("Streaming Bundle")});
  showScreen();
  screen->selectInstalled("Streaming Bundle");
  screen->hide();  // covered before the row's reveal step runs
  ASSERT_TRUE(runUntil([&] { return screen->highlightTimerRunning(); }));
  clock->advance(kPresetHighlightFor);
  EXPECT_FALSE(screen->highlightedPresetId());
}

TEST_F(RoutingScreenTest, TheHeaderButtonsOpenTheirDialogsAndPages) {
  stored({storedPreset("Home")});
  showScreen();
  screen->header()->fromClashButton()->click();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/preset-import-clash"; }));
  router->pop();
  ASSERT_TRUE(runUntil([&] { return router->currentLocation() == "/routing"; }));
  // These two buttons open dialogs, recognised by the flag of the top router entry. Each dialog is
  // popped and the pending events run before the next click, so the wait can't be met by the
  // dialog before it.
  for (QPushButton* button : {screen->header()->addFromUrlButton(), screen->header()->importHappButton()}) {
    button->click();
    ASSERT_TRUE(runUntil([&] { return router->entries().back().dialog; })) << button->objectName().toStdString();
    router->pop();
    testing::runPending();
  }
}

// ---- screenshots ----

struct ShotRig {
  // Stands first so that the Qt application exists before the members below are built; the comma
  // expression makes it and then yields true.
  bool qtApp = (testing::ensureQtApp(), true);
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  shell::AppStateModel appState{core.api()};
  std::shared_ptr<RoutingIssuesModel> issues = std::make_shared<RoutingIssuesModel>([](const std::string&) {});
};

// Grabs the screen in two issue states, at two sizes and in the theme looks. The total of 8 files
// holds for two looks: 2 states x 2 sizes x 2 looks.
TEST(RoutingScreenShots, BothLooksWithTheIssuesFoldedAndOpen) {
  ShotRig rig;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(rig.clock->now().time_since_epoch()).count());
  auto home = storedPreset("Russian Default All");
  home.catalog_id = "russian-default-all";
  home.source_url = "https://packs.example/rda.yaml";
  // The update times give the rows differing ages: two days, three hours and, for 30 seconds,
  // "just now". The fourth preset has no time and reads "never".
  home.last_updated = now - 2 * 86400;
  auto work = storedPreset("Work");
  work.last_updated = now - 3 * 3600;
  auto sub = storedPreset("Provider routing");
  sub.subscription_id = "s1";
  sub.source_url = "https://provider.example/r";
  sub.last_updated = now - 30;
  rig.core.answer(id::list_presets,
                  std::vector<bridge::PresetSummary>{home, work, sub, storedPreset("Films and series")});
  // The lambda owns the future through its init capture, so it stays alive for the whole wait.
  ASSERT_TRUE(runUntil([f = rig.presets.reload()] { return f.ready(); }));
  rig.appState.activePresetId = "Russian Default All";
  for (int i = 0; i < 6; ++i) {
    auto issue = test_support::routingIssue(RoutingIssueKind::downloadFailed,
                                            "https://lists.example/" + std::to_string(i) + ".txt");
    issue.subject = "lists.example";
    issue.role = bridge::SourceRole::list;
    rig.issues->add(issue);
  }
  const std::array<QSize, 2> sizes = {QSize(1280, 800), QSize(640, 900)};
  QStringList files;
  for (const bool expanded : {false, true}) {
    // The first pass acknowledges the six issues, which folds the card; the second adds a new,
    // unacknowledged one, which opens it.
    if (expanded) rig.issues->add(test_support::routingIssue(RoutingIssueKind::entrySkipped, "rule 12"));
    else rig.issues->acknowledgeAll();
    std::vector<testing::GrabLook> looks;
    for (const auto& look : shell::themeGrabLooks()) {
      // The look's function is copied into the lambda because the lambdas run after this loop has
      // ended; rig outlives them and is taken by reference. The look is applied before the screen
      // is built, so the widgets are created under it.
      looks.push_back({look.name, [&rig, apply = look.apply](QWidget* root) {
                         apply(root);
                         RoutingScreenModels models;
                         models.presets = &rig.presets;
                         models.appState = &rig.appState;
                         models.issues = rig.issues;
                         models.clock = rig.clock;
                         models.subscriptionName = [](const std::string&) { return QStringLiteral("Provider"); };
                         root->layout()->addWidget(new RoutingScreen(std::move(models), root, root));
                       }});
    }
    files += testing::grabScreens(expanded ? QStringLiteral("routing-screen-issues-open")
                                           : QStringLiteral("routing-screen-issues-folded"),
                                  testing::catalogueRoot, looks, sizes);
  }
  EXPECT_EQ(files.size(), 8);
  for (const QString& file : files) EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
}

}  // namespace
}  // namespace vexo::app::routing
