// The preset page's loader, frame and header controls on a small root: the
// core faked, the page opened through the router by the preset's location.

#include "app/routing/preset_screen.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "app/routing/preset_dns_tab.hpp"
#include "app/routing/preset_editor_model.hpp"
#include "app/routing/preset_metadata_tab.hpp"
#include "app/routing/preset_page_frame.hpp"
#include "app/routing/preset_page_header.hpp"
#include "app/routing/preset_page_test_support.hpp"
#include "app/routing/route_check_model.hpp"
#include "app/routing/rule_list_section.hpp"
#include "app/routing/rule_list_preview_model.hpp"
#include "app/shell/preset_actions.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using test_support::editablePreset;
using test_support::PresetPageRoot;
using test_support::starterPackPreset;
using testing::runUntil;

// Runs at the fixture's default 1280 x 800, where the header has room for its labels; tests of the
// narrow layout resize the root themselves.
class PresetScreenTest : public test_support::PresetPageTest {
 public:
  // Opens `preset` as the core would read it.
  void openPreset(const bridge::Preset& preset) { (void)openOnTab<QWidget>(preset, 0); }
  QString location() const { return root->router->currentLocation(); }
};

TEST_F(PresetScreenTest, AReadPresetShowsTheFrameWithItsModelsAndThreeTabs) {
  // The slash in the name checks the way through the route: the location has to carry it as one
  // path segment, and the core must still be asked for "a/b".
  openPreset(editablePreset("a/b"));
  ASSERT_EQ(root->page->phase(), PresetScreen::Phase::loaded);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::read_preset)), "a/b");
  PresetPageFrame* frame = root->frame();
  ASSERT_NE(frame, nullptr);
  // The page's models are found from below the frame.
  EXPECT_EQ(shell::findModel<PresetEditorModel>(frame->dnsTab()), root->editor());
  EXPECT_NE(shell::findModel<RuleListPreviewModel>(frame->dnsTab()), nullptr);
  EXPECT_NE(shell::findModel<RouteCheckModel>(frame->dnsTab()), nullptr);
  // Compares addresses, because the rules section and the Save button must share one object; with
  // a separate copy, an edit begun in the list would not enable the button.
  EXPECT_EQ(shell::findModel<PresetPageUiState>(frame->rulesTab()), &frame->uiState());
  EXPECT_EQ(root->editor()->name(), "a/b");
  auto* rules = dynamic_cast<RuleListSection*>(frame->rulesTab());
  ASSERT_NE(rules, nullptr);
  EXPECT_TRUE(rules->bound());
  EXPECT_EQ(rules->shownRuleIds().size(), 3u);
  EXPECT_EQ(frame->title()->label()->toolTip().contains("a/b"), true);
  ASSERT_EQ(frame->tabBar()->count(), 3);
  EXPECT_EQ(frame->tabLabel(0)->title(), "Rules");
  EXPECT_EQ(frame->tabLabel(0)->countText(), "3");
  EXPECT_EQ(frame->tabLabel(1)->title(), "DNS");
  // The DNS tab shows no count even though this preset has one host entry and two servers.
  EXPECT_EQ(frame->tabLabel(1)->countText(), "");
  EXPECT_EQ(frame->tabLabel(2)->title(), "Metadata");
  // A new rule counts at once.
  root->editor()->addRule("example.org", RuleAction::proxy);
  testing::runPending();
  EXPECT_EQ(frame->tabLabel(0)->countText(), "4");
  frame->tabBar()->setCurrentIndex(2);
  EXPECT_EQ(frame->views()->currentWidget(), frame->metadataTab());
}

TEST_F(PresetScreenTest, AFailedReadShowsTheErrorViewAndBackStillWorks) {
  // Scripts a parse error for the read, so the page takes its failure path without an editor ever
  // being made.
  core.fail(id::read_preset, bridge::WgError{bridge::WgError::PresetParse{"line 3: bad indentation"}});
  ASSERT_TRUE(root->open("missing"));
  EXPECT_EQ(root->page->phase(), PresetScreen::Phase::failed);
  EXPECT_EQ(root->frame(), nullptr);
  auto* title = root->find<QLabel>("preset-load-error-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "Couldn't open the preset");
  EXPECT_FALSE(root->page->errorText().isEmpty());
  // The title is the name from the route, since no preset was read that could supply one.
  EXPECT_EQ(root->page->shellPage()->title()->text(), "missing");
  root->page->shellPage()->backButton()->click();
  // The location is polled because the router may finish leaving the page only after further
  // events.
  ASSERT_TRUE(runUntil([&] { return location() == "/routing"; }));
}

TEST_F(PresetScreenTest, APresetWithAnActionOfAnotherNameIsNotOpened) {
  bridge::Preset unknownDefault = editablePreset("odd default");
  // The default action and a rule's action are tried in separate presets, so each has to be
  // refused on its own.
  unknownDefault.default_action = "reject";
  bridge::Preset unknownRule = editablePreset("odd rule");
  unknownRule.rules.push_back({"example.net", "REJECT"});
  for (const bridge::Preset& preset : {unknownDefault, unknownRule}) {
    SCOPED_TRACE(preset.id);
    openPreset(preset);
    EXPECT_EQ(root->page->phase(), PresetScreen::Phase::failed);
    EXPECT_EQ(root->frame(), nullptr);
    EXPECT_EQ(root->editor(), nullptr);
    auto* title = root->find<QLabel>("preset-load-error-title");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "Couldn't open the preset");
    // Going back to "/routing" lets the second round open its page from the same starting point as
    // the first.
    root->router->pop();
    ASSERT_TRUE(runUntil([&] { return location() == "/routing"; }));
  }
  // Checked after both rounds: refusing a preset must not write anything back to the core.
  EXPECT_EQ(core.calls(id::save_preset), 0);
}

TEST_F(PresetScreenTest, AReadAnsweredAfterThePageClosedChangesNothing) {
  // Keeps the read unanswered until releaseWith(), which lets the test close the page in between.
  auto held = core.hold(id::read_preset);
  root->router->push(shell::presetLocation("late"));
  // Waits until the read has reached the core; popping earlier could close a page that had not
  // asked for anything yet.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(root->page->phase(), PresetScreen::Phase::loading);
  root->router->pop();
  // The QPointer is null only once the page object is really destroyed, which is the state the
  // late answer has to meet.
  ASSERT_TRUE(runUntil([&] { return root->page.isNull(); }));
  // The answer now reaches a callback whose page pointer is null, so it must return without
  // touching the page or the router.
  held.releaseWith(editablePreset("late"));
  testing::runPending();
  EXPECT_EQ(location(), "/routing");
}

TEST_F(PresetScreenTest, APageOpenedDirectlyGoesBackToRouting) {
  core.answer(id::read_preset, editablePreset("direct"));
  // go() leaves nothing below the page, unlike push() in open(). The canPop() check confirms it,
  // so the back button has to take its fallback to "/routing".
  root->router->go(shell::presetLocation("direct"));
  ASSERT_TRUE(runUntil([&] { return root->frame() != nullptr; }));
  ASSERT_FALSE(root->router->canPop());
  root->frame()->backButton()->click();
  ASSERT_TRUE(runUntil([&] { return location() == "/routing"; }));
}

TEST_F(PresetScreenTest, HeaderLabelsShowOnlyWhereTheTitleKeepsItsRoom) {
  openPreset(editablePreset("Work"));
  PresetPageFrame* frame = root->frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->showLabels());
  EXPECT_EQ(frame->statusGap(), 12);
  EXPECT_EQ(frame->trailingGap(), 12);
  auto* save = frame->findChild<SavePresetButton*>();
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->button()->text().endsWith("Save"));

  root->resize(480, 800);
  testing::runPending();
  EXPECT_FALSE(frame->showLabels());
  EXPECT_EQ(frame->statusGap(), 4);
  EXPECT_EQ(frame->trailingGap(), 8);
  // The label mode is given to the button's constructor, so a change of mode comes with a new
  // button and the earlier pointer must not be used any more.
  save = frame->findChild<SavePresetButton*>();
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->button()->toolTip().contains("Save"));

  // A width that fits at the normal text scale but not at 1.5 times it.
  root->resize(560, 800);
  testing::runPending();
  ASSERT_TRUE(frame->showLabels());
  EXPECT_TRUE(headerFitsOnOneLine(frame, *root->editor(), 560));
  // 21 px is 1.5 times 14 px. The width stays at 560, so only the larger text can make the header
  // stop fitting.
  QFont larger = frame->font();
  larger.setPixelSize(21);
  frame->setFont(larger);
  EXPECT_FALSE(headerFitsOnOneLine(frame, *root->editor(), 560));
}

TEST_F(PresetScreenTest, SaveIsEnabledWhileDirtyOrWhileARuleIsEdited) {
  openPreset(editablePreset("Work"));
  PresetPageFrame* frame = root->frame();
  auto* save = frame->findChild<SavePresetButton*>();
  ASSERT_NE(save, nullptr);
  EXPECT_FALSE(save->button()->isEnabled());
  // The model is still clean here, so it is the editing flag alone that enables the button.
  frame->uiState().setRuleEditing(true);
  EXPECT_TRUE(save->button()->isEnabled());
  // Nothing is stored for an in-place edit alone.
  save->press();
  testing::runPending();
  EXPECT_EQ(core.calls(id::save_preset), 0);
  frame->uiState().setRuleEditing(false);
  EXPECT_FALSE(save->button()->isEnabled());

  root->editor()->setDescription("Changed");
  testing::runPending();
  EXPECT_TRUE(save->button()->isEnabled());
  auto* status = frame->findChild<PresetHeaderStatus*>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->statusText(), "Unsaved");
  core.answer(id::save_preset, bridge::PresetSummary{.id = "Work"});
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{{.id = "Work"}});
  save->press();
  // saving() is also false before the save begins, so the call count is needed to tell "finished"
  // from "not started".
  ASSERT_TRUE(runUntil([&] { return !root->editor()->saving() && core.calls(id::save_preset) == 1; }));
  testing::runPending();
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::Preset>(id::save_preset)).description, "Changed");
  status = frame->findChild<PresetHeaderStatus*>();
  EXPECT_EQ(status->statusText(), "Saved");
  // A finished save leaves the model clean again, and with no rule being edited the button has no
  // reason to stay enabled.
  EXPECT_FALSE(save->button()->isEnabled());
  // The editor got this manual clock through the page's scope, so moving it three seconds ends the
  // "Saved" status without any real waiting.
  clock->advance(std::chrono::seconds(3));
  testing::runPending();
  EXPECT_EQ(status->statusText(), "");
}

TEST_F(PresetScreenTest, AStarterPackShowsTheLockAndDuplicateInsteadOfSave) {
  openPreset(starterPackPreset("AI services"));
  PresetPageFrame* frame = root->frame();
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(frame->title()->lock(), nullptr);
  EXPECT_EQ(frame->title()->lock()->objectName(), "preset-read-only");
  EXPECT_TRUE(frame->title()->lock()->toolTip().contains("From the starter packs"));
  // For a read-only preset the Save button and the status are not built at all, rather than shown
  // disabled.
  EXPECT_EQ(frame->findChild<SavePresetButton*>(), nullptr);
  EXPECT_EQ(frame->findChild<PresetHeaderStatus*>(), nullptr);
  auto* duplicate = frame->findChild<QPushButton*>("preset-duplicate");
  ASSERT_NE(duplicate, nullptr);
  EXPECT_TRUE(duplicate->text().contains("Duplicate to edit"));

  // Duplicate asks with the origin's reason and the page's name, then the
  // copy takes the page's place: back still leads to the routing screen.
  duplicate->click();
  testing::runPending();
  // The dialog is an entry of the router like a page, and the one opened last is at the back.
  const auto entries = root->router->entries();
  ASSERT_FALSE(entries.empty());
  ASSERT_TRUE(entries.back().dialog);
  auto* ask = entries.back().widget->findChild<shell::PresetNameDialog*>();
  // findChild() looks only at descendants, so the entry's own widget is tried as well in case it
  // is the dialog itself.
  if (ask == nullptr) ask = qobject_cast<shell::PresetNameDialog*>(entries.back().widget);
  ASSERT_NE(ask, nullptr);
  ASSERT_NE(ask->explanationLabel(), nullptr);
  EXPECT_TRUE(ask->explanationLabel()->text().startsWith("Presets from the starter packs stay as they were installed"));
  EXPECT_EQ(ask->nameField()->text(), "AI services (copy)");
  // The spaces around the name are deliberate: the core must receive "Mine", and the new location
  // must be "/preset/Mine".
  ask->nameField()->setText("  Mine  ");
  core.answer(id::duplicate_preset, bridge::PresetSummary{.id = "Mine"});
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{{.id = "AI services"}, {.id = "Mine"}});
  // Replaces the starter pack as the answer to a read, so the page of the copy opens with an
  // editable preset.
  core.answer(id::read_preset, editablePreset("Mine"));
  ask->acceptButton()->click();
  ASSERT_TRUE(runUntil([&] { return location() == "/preset/Mine"; }))
      << location().toStdString() << " " << core.calls(id::duplicate_preset);
  EXPECT_EQ((core.lastArgs<std::string, std::string>(id::duplicate_preset)),
            (std::tuple<std::string, std::string>("AI services", "Mine")));
  // A single pop has to end at "/routing". Had the copy been pushed on top, the starter pack's
  // page would appear here instead.
  ASSERT_TRUE(root->router->canPop());
  root->router->pop();
  ASSERT_TRUE(runUntil([&] { return !root->router->transitionRunning(); }));
  EXPECT_EQ(location(), "/routing");
}

TEST_F(PresetScreenTest, ThreeRefusedRulesShowTheBadgeWithOrWithoutItsLabel) {
  bridge::Preset preset = editablePreset("Broken");
  // The first three rules are refused and the fourth is fine, so the badge must say 3 and not 4:
  // the geosite name is empty, the expression uses a look-ahead, and port 99999 lies above the
  // highest port, 65535.
  preset.rules = {{"geosite:", "block"}, {"regexp:(?=x)", "direct"}, {"port:99999", "proxy"}, {"example.com", "proxy"}};
  openPreset(preset);
  PresetPageFrame* frame = root->frame();
  ASSERT_NE(frame, nullptr);
  auto* status = frame->findChild<PresetHeaderStatus*>();
  ASSERT_NE(status, nullptr);
  ASSERT_NE(status->badge(), nullptr);
  EXPECT_EQ(status->badge()->text(), "3 invalid");
  root->resize(480, 800);
  testing::runPending();
  status = frame->findChild<PresetHeaderStatus*>();
  ASSERT_NE(status, nullptr);
  ASSERT_NE(status->badge(), nullptr);
  // Without labels the badge keeps only the number, and the tooltip carries the full wording.
  EXPECT_EQ(status->badge()->text(), "3");
  EXPECT_TRUE(status->badge()->toolTip().contains("3 invalid"));
}

TEST_F(PresetScreenTest, ScreenshotsOfEachTabWithLabelsAndWithIcons) {
  // The fixture's own root is not used here; each grab builds a root of its own.
  root->hide();
  // The builder below changes the palette of the whole application, so the current one is kept and
  // put back at the end for the tests that follow.
  const QPalette appPalette = QApplication::palette();
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(1280, 800), QSize(760, 800)};
  bridge::Preset preset = editablePreset("Work");
  // A refused rule makes the invalid-rules badge part of the pictures.
  preset.rules.push_back({"geosite:", "block"});
  preset.source_url = "https://presets.example/work.yaml";
  preset.last_updated = 1700000000;
  const struct {
    const char* name;
    bridge::Preset preset;
    int tab;
  } cases[] = {{"preset-page-rules", preset, 0},
               {"preset-page-dns", preset, 1},
               {"preset-page-metadata", preset, 2},
               {"preset-page-dns-starter-pack", starterPackPreset("AI services"), 1}};
  for (const auto& c : cases) {
    int built = 0;
    const QStringList files = testing::grabScreens(
        c.name,
        [&]() -> QWidget* {
          // The grab puts its look on after the build: the page is built in
          // the same look first (light for the first two sizes).
          const auto& look = looks[static_cast<std::size_t>(built++ / 2)];
          auto made = std::make_unique<PresetPageRoot>(core, clock);
          look.apply(made.get());
          // The app sets its palette with each theme; the router's pages
          // take it from there.
          QApplication::setPalette(shell::themeOf(made.get()).palette());
          made->appState->experimentAiViaComss = true;
          // built was already raised above, so built - 1 is the number of this call: 0 gives 1280
          // wide, 1 gives 760, 2 gives 1280 again.
          made->resize(sizes[static_cast<std::size_t>((built - 1) % 2)]);
          made->show();
          core.answer(id::read_preset, c.preset);
          // On failure the unique_ptr destroys the half-built root, and the grab receives null.
          if (!made->open(c.preset.id) || made->frame() == nullptr) return nullptr;
          made->frame()->tabBar()->setCurrentIndex(c.tab);
          testing::runPending();
          made->hide();
          // The grab owns what it is given.
          return made.release();
        },
        looks, sizes);
    // Two looks at two sizes make four pictures for each case.
    EXPECT_EQ(files.size(), 4) << c.name;
  }
  QApplication::setPalette(appPalette);
}

}  // namespace
}  // namespace vexo::app::routing
