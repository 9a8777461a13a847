/*
 * Checks the entry rules on plain strings, then drives the editor against a fake core and compares
 * three things: the entries shown, the lists in the model and the calls the core received. Saves
 * are asynchronous, so a test waits with runUntil for one that must land, and lets pending work
 * run before it asserts that none was sent. Holding the core's set_reach_probe call keeps one save
 * open while more keys are typed or the editor is deleted, which is how the queue's order is
 * tested.
 */
#include "app/settings/reach_entries_editor.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Strings = std::vector<std::string>;

TEST(NormalizeReachEntryTest, AcceptsHostNamesAndUrlsAsTheCheckNeedsThem) {
  struct Case {
    const char* text;
    // No value means the text must be refused.
    std::optional<const char*> address;
  };
  const Case cases[] = {
      {"example.com", "https://example.com/"},
      {"  example.com\t", "https://example.com/"},
      {"sub-domain.example.org", "https://sub-domain.example.org/"},
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",  // Cyrillic name with a dot
       "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/"},
      {"localhost", std::nullopt},
      {".example.com", std::nullopt},
      {"-example.com", std::nullopt},
      {"example.com.", std::nullopt},
      {"example.com-", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"", std::nullopt},
      {"https://example.com/generate_204", "https://example.com/generate_204"},
      {" https://example.com?q=1 ", "https://example.com?q=1"},
      {"HTTPS://Example.com/x", "HTTPS://Example.com/x"},
      {"http://a", "http://a"},
      {"https:///path", std::nullopt},
      {"https://", std::nullopt},
      {"https://#frag", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"https://example.com/a\xC2\xA0"
       "b",
       std::nullopt},  // a no-break space inside
  };
  // The text is added to each failure message, since the cases share the same assertion lines.
  for (const Case& c : cases) {
    const auto got = normalizeReachEntry(QString::fromUtf8(c.text));
    if (c.address) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->toStdString(), *c.address) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " -> " << got.value_or(QString()).toStdString();
    }
  }
}

// "bad" falls out for want of a dot and "" for being empty. The first entry loses its spaces but
// gains no scheme, as the typed form is what gets stored.
TEST(NormalizeReachEntryTest, TheStoredListKeepsValidEntriesTrimmedInOrder) {
  EXPECT_EQ(reachListToStore({" b.example ", "bad", "https://a.example/x", "", "c.example"}),
            (Strings{"b.example", "https://a.example/x", "c.example"}));
}

// The editor in a small tree: the catalogue, the app state from the fake
// core with a stored probe and the country defaults.
class ReachEditorTest : public ::testing::Test {
 protected:
  // The catalogue is put on the root before an editor exists, because the editor's constructor
  // reads its texts. The probe has an empty global list and one domestic entry, so one fixture
  // covers both starts: the global editor shows defaults, the domestic one its stored list.
  void SetUp() override {
    testing::ensureQtApp();
    root = std::make_unique<QWidget>();
    shell::provideLocalizedTexts(root.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::AppStateModelOptions options;
    options.clock = std::make_shared<testing::ManualClock>();
    options.log = [](const std::string&) {};
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    model = std::make_shared<shell::AppStateModel>(core.api(), options);
    model->reachProbe = bridge::ReachProbe{{}, {"ya.example"}, std::string("RU"), false};
    model->reachDefaults = bridge::ReachDefaults{{"g1.example", "g2.example"}, {"d1.example"}};
  }

  // The root is the parent and owns the editor; a test may still delete it earlier, as Qt then
  // takes it off the parent's list.
  ReachEntriesEditor* open(bool global) {
    editor = new ReachEntriesEditor(
        model.get(), global, root.get(), [this](const std::string& l) { logs.push_back(l); }, root.get());
    return editor;
  }
  QLineEdit* field(const QString& key) const { return root->findChild<QLineEdit*>(key); }
  // Sends real key events, which fire textEdited and so reach the editor's handlers; setText()
  // would not. The assertion ends this helper and not the calling test.
  void type(const QString& key, const QString& text) {
    QLineEdit* f = field(key);
    ASSERT_NE(f, nullptr) << key.toStdString();
    QTest::keyClicks(f, text);
  }
  // Later saves answered at once, the waiting one now.
  void releaseAll(FakeCoreApi::Hold& held) {
    held.stop();
    while (held.waiting() > 0) held.release();
  }

  // Members are destroyed in reverse order, so the core outlives the model that was built on its
  // api().
  FakeCoreApi core;
  std::unique_ptr<QWidget> root;
  std::shared_ptr<shell::AppStateModel> model;
  ReachEntriesEditor* editor = nullptr;
  std::vector<std::string> logs;
};

TEST_F(ReachEditorTest, StartsFromTheStoredListOrTheDefaultsAndAddingToDefaultsStoresThemPlusTheEntry) {
  auto* domestic = open(false);
  EXPECT_EQ(domestic->shownEntries(), QStringList{"ya.example"});
  EXPECT_EQ(root->findChild<QLabel*>("reach-title")->text(), "Addresses inside the country");
  // Removed before the second editor opens: both use the same object names, and findChild() on the
  // root could return a widget of the first.
  delete domestic;

  auto* global = open(true);
  EXPECT_EQ(global->shownEntries(), (QStringList{"g1.example", "g2.example"}));
  EXPECT_EQ(core.calls(id::set_reach_probe), 0);  // shown defaults are stored only after a change
  // The spaces around the name show that add() trims before it stores.
  type("reach-add", " new.example ");
  global->add();
  EXPECT_TRUE(field("reach-add")->text().isEmpty());
  // add() returns before the save has landed, so the model has to be waited for.
  ASSERT_TRUE(runUntil([&] { return !model->reachProbe.global.empty(); }));
  EXPECT_EQ(model->reachProbe.global, (Strings{"g1.example", "g2.example", "new.example"}));
  auto [sent] = core.lastArgs<bridge::ReachProbe>(id::set_reach_probe);
  // Only this side's list changes.
  EXPECT_EQ(sent, (bridge::ReachProbe{{"g1.example", "g2.example", "new.example"}, {"ya.example"}, "RU", false}));
}

TEST_F(ReachEditorTest, AnInvalidAddIsMarkedAndNotAddedAndAKeystrokeClearsTheMark) {
  auto* e = open(false);
  type("reach-add", "nodot");
  root->findChild<QToolButton*>("reach-add-button")->click();
  EXPECT_TRUE(e->addInvalid());
  EXPECT_FALSE(root->findChild<QLabel*>("reach-add-invalid")->isHidden());
  EXPECT_EQ(field("reach-add")->text(), "nodot");
  EXPECT_EQ(e->shownEntries(), QStringList{"ya.example"});
  // The field now holds "nodotx", which is still not acceptable: the mark goes because a key was
  // typed, not because the text became valid.
  type("reach-add", "x");
  EXPECT_FALSE(e->addInvalid());
  // Gives a save sent by mistake the chance to reach the core before the count is read.
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_reach_probe), 0);
}

TEST_F(ReachEditorTest, TypingARowInvalidDropsItFromTheStoredListWhileTheRowStaysMarked) {
  // Set before the editor opens, since the constructor copies the stored list once.
  model->reachProbe.domestic = {"ya.example", "vk.example"};
  auto* e = open(false);
  // Position 2 lies between "vk" and the dot, so the typed space lands inside the name and not at
  // an end, where trimming would drop it.
  field("reach-entry-1")->setCursorPosition(2);
  type("reach-entry-1", " ");  // "vk .example"
  ASSERT_TRUE(runUntil([&] { return model->reachProbe.domestic.size() == 1; }));
  EXPECT_EQ(model->reachProbe.domestic, Strings{"ya.example"});
  EXPECT_EQ(e->shownEntries(), (QStringList{"ya.example", "vk .example"}));
  EXPECT_TRUE(e->row(1)->invalidShown());
  EXPECT_FALSE(e->row(0)->invalidShown());

  // A refused save keeps the stored list and what is shown.
  core.fail(id::set_reach_probe, bridge::WgError{bridge::WgError::Clash{"disk full"}});
  // Leaves just the invalid entry, so the list to store is empty and differs from the stored one;
  // a save goes out and is refused.
  root->findChild<QToolButton*>("reach-entry-0-delete")->click();
  testing::runPending();
  // The log entry is the sign that the refused save has come back; before that, an unchanged model
  // would prove nothing.
  ASSERT_TRUE(runUntil([&] { return !logs.empty(); }));
  EXPECT_EQ(model->reachProbe.domestic, Strings{"ya.example"});
  EXPECT_EQ(e->shownEntries(), QStringList{"vk .example"});
}

TEST_F(ReachEditorTest, ResetShowsTheDefaultsAndStoresTheEmptyListOnlyWhenSomethingWasStored) {
  auto* e = open(false);
  root->findChild<QPushButton*>("reach-reset")->click();
  EXPECT_EQ(e->shownEntries(), QStringList{"d1.example"});
  ASSERT_TRUE(runUntil([&] { return model->reachProbe.domestic.empty(); }));
  // The count is taken here so that the second reset below can be shown to add no call.
  EXPECT_EQ(core.calls(id::set_reach_probe), 1);

  // Stored list empty already: the defaults shown, nothing sent.
  e->reset();
  testing::runPending();
  EXPECT_EQ(e->shownEntries(), QStringList{"d1.example"});
  EXPECT_EQ(core.calls(id::set_reach_probe), 1);
}

TEST_F(ReachEditorTest, KeystrokesWhileASaveRunsWaitAndTheWaitingSaveTakesTheLatestList) {
  // While held, a call to the core stays unanswered until the test releases it, so the queue sees
  // its store as still running.
  auto held = core.hold(id::set_reach_probe);
  open(false);
  type("reach-entry-0", "a");  // the first save goes out and is held
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // Two keystrokes make two save() calls. The list with "ya.exampleab" waits first and is replaced
  // by the one with "ya.exampleabc".
  type("reach-entry-0", "bc");
  testing::runPending();
  // Overlapping calls could finish in any order: none starts while one runs.
  EXPECT_EQ(held.waiting(), 1);
  EXPECT_EQ(core.calls(id::set_reach_probe), 1);
  held.release();
  // One waiting call again, but a new one: the drain went round its loop and sent the list that
  // was left for it.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // The waiting save skipped the middle keystroke and sent the latest list.
  EXPECT_EQ(core.calls(id::set_reach_probe), 2);
  auto [sent] = core.lastArgs<bridge::ReachProbe>(id::set_reach_probe);
  EXPECT_EQ(sent.domestic, Strings{"ya.exampleabc"});
  releaseAll(held);
  ASSERT_TRUE(runUntil([&] { return model->reachProbe.domestic == Strings{"ya.exampleabc"}; }));
  // Three keystrokes, two calls.
  EXPECT_EQ(core.calls(id::set_reach_probe), 2);
}

TEST_F(ReachEditorTest, ASaveStillRunningWhenTheSheetClosesLandsItsLatestList) {
  auto held = core.hold(id::set_reach_probe);
  auto* e = open(false);
  type("reach-entry-0", "1");
  type("reach-entry-0", "2");
  // Makes sure the first save has reached the core before the editor is deleted; the second list
  // is then still waiting in the queue.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // Destroys the queue along with the editor. The drain keeps its own share of the state, waiting
  // list included, and goes on.
  delete e;
  releaseAll(held);
  EXPECT_TRUE(runUntil([&] { return model->reachProbe.domestic == Strings{"ya.example12"}; }));
  testing::runPending();
  // The first call carried "ya.example1", the second "ya.example12".
  EXPECT_EQ(core.calls(id::set_reach_probe), 2);
}

// Sets up both things the opening function looks for: a router attached to the page and a model in
// a scope above it. Without either it would return before showing a sheet.
TEST_F(ReachEditorTest, OpensAsASheetEntryOnThePagesNavigator) {
  shell::ProviderScope scope;
  scope.provide(model);
  shell::RouterConfig config;
  shell::RouteDef home;
  home.path = "/";
  home.builder = [](const shell::RouteState&) { return new QWidget; };
  config.routes.push_back(home);
  shell::Router router(config);
  QWidget* view = router.view();
  view->setParent(root.get());
  root->resize(640, 700);
  view->resize(640, 700);
  router.go("/");
  // A child of the view, which is a child of the root, so the scope attached to the root is found
  // by going up the parents.
  auto* page = new QWidget(view);
  shell::attachScope(root.get(), &scope);
  shell::setPageRouter(page, &router);
  auto opening = openReachEntriesEditor(page, true);
  // Read straight after the call without running events, so the coroutine must get as far as
  // showing the sheet before it first suspends.
  const auto entries = router.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().dialog);
  auto* sheet = qobject_cast<ReachEntriesEditor*>(entries.back().widget);
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->shownEntries(), (QStringList{"g1.example", "g2.example"}));
  // Closing the entry is what lets the opening future settle.
  router.pop();
  EXPECT_TRUE(runUntil([&] { return opening.ready(); }));
}

TEST_F(ReachEditorTest, Screenshots) {
  // The third entry has a space and no dot, so the picture includes a row with its error line.
  model->reachProbe.global = {"cloudflare.example", "https://example.com/generate_204", "not valid"};
  const auto looks = shell::themeGrabLooks();
  const QStringList written = testing::grabScreens(
      QStringLiteral("reach-sheet"),
      [this] {
        // Builds a new tree on each call, with its own catalogue, since this host is not under the
        // fixture's root.
        auto* host = new QWidget;
        shell::provideLocalizedTexts(
            host, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
        auto* column = new QVBoxLayout(host);
        column->addStretch(1);
        auto* sheet = new ReachEntriesEditor(model.get(), true, host, {}, host);
        sheet->setMaximumWidth(560);
        sheet->setMinimumHeight(360);
        column->addWidget(sheet, 0, Qt::AlignHCenter | Qt::AlignBottom);
        sheet->setMinimumWidth(440);
        return host;
      },
      looks);
  // Passes when the list of written files is not empty; no picture is compared here.
  EXPECT_FALSE(written.isEmpty());
}

}  // namespace
}  // namespace vexo::app::settings
