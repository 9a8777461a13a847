/*
 * Drives RuleListSection with key presses, clicks and direct calls, then checks the widgets and
 * the models behind them. RulesPage builds a fresh window for each case: models go into a scope on
 * the root widget, and the router then builds the section, which finds them there. Work the
 * section puts off until after a frame waits in Frames until run() is called, so a test calls
 * settle() before it looks at anything that depends on such work. The last test renders whole
 * pages to image files instead of checking single widgets.
 */
#include "app/routing/rule_list_section.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <deque>
#include <functional>
#include <memory>

#include "app/routing/bulk_rule_dialog.hpp"
#include "app/routing/preset_page_ui_state.hpp"
#include "app/routing/route_check_field.hpp"
#include "app/routing/route_check_model.hpp"
#include "app/routing/rule_list_preview_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;

// Frames the test runs by hand: what a widget queues behind the frame.
struct Frames {
  // Run in the order in which they were queued.
  std::deque<std::function<void()>> queued;
  shell::FrameScheduler scheduler() {
    // The scheduler keeps a pointer to this Frames, so the object must stay in place and outlive
    // every widget that holds the scheduler.
    return [this](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  }
  void run() {
    // A callback may queue another one, which runs in the same call. The guard stops after 100
    // callbacks, so work that keeps queuing itself cannot hang the test; what is left waits for
    // the next run().
    for (int guard = 0; guard < 100 && !queued.empty(); ++guard) {
      auto fn = std::move(queued.front());
      queued.pop_front();
      fn();
    }
  }
};

// With the default action "direct", new rules are expected to start as proxy; the tests below rely
// on that when they pass no action.
bridge::Preset presetWith(std::vector<bridge::PresetRule> rules, std::string defaultAction = "direct") {
  bridge::Preset p;
  p.id = "work";
  p.default_action = std::move(defaultAction);
  p.rules = std::move(rules);
  return p;
}

// The page as the section sees it: a router whose view fills the window,
// the texts, the theme and the page's models in the provider scope.
class RulesPage {
 public:
  // The order of the steps matters: the application must exist before the first widget, and theme,
  // texts, router and scope must be on the root before go("/") builds the section, which looks
  // them up from there.
  explicit RulesPage(bridge::Preset preset, QSize size = {900, 700},
                     const shell::AppTheme& theme = shell::darkAppTheme()) {
    app::testing::ensureQtApp();
    root = std::make_unique<QWidget>();
    shell::installTheme(root.get(), theme);
    shell::provideLocalizedTexts(root.get(), ::vexo::app::testing::testCatalogue());
    RuleListSection::Options options;
    options.afterFrame = frames.scheduler();
    // The scroll test reads the scroll bar right after settle(), so no movement may still be under
    // way then.
    options.motion.reducedMotion = true;
    // The section is the page at "/": it finds the models when first shown.
    shell::RouterConfig config;
    // The builder writes `section` as a side effect, so the pointer is null until the router has
    // built the page. It captures `this`, which ties the page object to one address, while the
    // options are copied.
    config.routes.push_back({.path = "/", .builder = [this, options](const shell::RouteState&) {
                               section = new RuleListSection(nullptr, options);
                               return section;
                             }});
    router = std::make_unique<shell::Router>(std::move(config));
    shell::setPageRouter(root.get(), router.get());
    auto opened = PresetEditorModel::fromPreset(preset);
    editor = std::shared_ptr<PresetEditorModel>(std::move(*opened));
    // Stands in for the real list reader: it notes each address asked for and returns a future
    // that is already fulfilled. The counts 1200 and 3 come back in the status text "1200 rules ·
    // 3 skipped".
    preview = std::make_shared<RuleListPreviewModel>([this](const std::string& url) {
      previewReads.push_back(url);
      bridge::Promise<std::optional<common::RuleListCounts>> p;
      p.set_value(common::RuleListCounts{1200, 3});
      return p.future();
    });
    // The model works on the same editor that the section edits, so both see one list of rules.
    check = std::make_shared<RouteCheckModel>(core.api(), *editor);
    ui = std::make_shared<PresetPageUiState>();
    scope.provide(editor);
    scope.provide(preview);
    scope.provide(check);
    scope.provide(ui);
    // The root gets a plain pointer to the scope, so the scope has to outlive the widgets; the
    // destructor sees to that.
    shell::attachScope(root.get(), &scope);
    auto* stack = new QVBoxLayout(root.get());
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(router->view());
    router->go("/");
    root->resize(size);
    root->show();
    // Focus moves only inside the active window.
    QApplication::setActiveWindow(root.get());
    // Showing and resizing send events that can queue frame work, so the events are handled first
    // and the frames after them.
    QApplication::processEvents();
    frames.run();
  }
  // Members are destroyed in reverse order, which would take the models, the scope and the router
  // away before the root. Resetting the root first lets the widgets go while everything they point
  // to still exists. After root.release() the first reset does nothing.
  ~RulesPage() {
    root.reset();
    router.reset();
  }

  // The position counts the rows shown, not the rules in the editor, so a filter shifts it: with
  // "YOUTUBE" typed, row 0 is the first match. Gives null past the end; the position must not be
  // negative.
  RuleRowView* rowAt(int position) {
    const auto ids = section->shownRuleIds();
    return position < static_cast<int>(ids.size()) ? section->rowFor(ids[static_cast<std::size_t>(position)]) : nullptr;
  }
  // Reads the editor and not the rows, so the result covers the stored rules in order, whatever
  // the filter hides.
  std::vector<std::string> ruleTexts() const {
    std::vector<std::string> out;
    for (const RuleItem& r : editor->rules()) out.push_back(r.text);
    return out;
  }
  // Looks through the router's open dialogs for a widget by object name, taking the dialog itself
  // or one of its children. Null means that no open dialog has it, which the bulk test uses to
  // prove that its dialog is closed.
  template <class T>
  T* dialogChild(const QString& name) {
    for (const auto& entry : router->entries()) {
      if (!entry.dialog || entry.widget == nullptr) continue;
      // A dialog with the right name but another type ends the search with null.
      if (entry.widget->objectName() == name) return dynamic_cast<T*>(entry.widget);
      if (auto* found = entry.widget->findChild<T*>(name)) return found;
    }
    return nullptr;
  }
  // One pass only: events that the frame callbacks post are left for the next call.
  void settle() {
    QApplication::processEvents();
    frames.run();
  }

  // Declared first and so destroyed last, since the check model is built on its api.
  FakeCoreApi core;
  Frames frames;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<shell::Router> router;
  shell::ProviderScope scope;
  std::shared_ptr<PresetEditorModel> editor;
  std::shared_ptr<RuleListPreviewModel> preview;
  std::shared_ptr<RouteCheckModel> check;
  std::shared_ptr<PresetPageUiState> ui;
  // One entry per read, in order, repeats included; the tests use it to show that a list is not
  // read twice.
  std::vector<std::string> previewReads;
  // Not owned here: it belongs to the widget tree and dangles once the root is gone.
  RuleListSection* section = nullptr;
};

// Walks one add row through a refused text, a good one and a change of action, without building
// the page again in between.
TEST(RuleListSectionTest, TheAddRowDoesTheOppositeOfTheDefaultAndKeepsTheFocus) {
  RulesPage page(presetWith({{"old.example", "direct"}}, "direct"));
  RuleAddRow* row = page.section->addRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->actionChip()->action(), RuleAction::proxy);

  QLineEdit* field = row->field();
  field->setFocus();
  QTest::keyClicks(field, "not a rule");
  QTest::keyClick(field, Qt::Key_Return);
  // The expected message comes from the same parser and texts as the app, so a new wording does
  // not break the test. The isEmpty check keeps two empty strings from passing as a match.
  const QString problem = ruleInputProblemText(shell::localizedTexts(page.root.get()), parseRuleInput(u"not a rule"));
  EXPECT_FALSE(problem.isEmpty());
  EXPECT_EQ(row->problemText(), problem);
  EXPECT_EQ(page.editor->ruleCount(), 1u);
  // The next keystroke drops the message.
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_TRUE(row->problemText().isEmpty());

  field->clear();
  // The spaces around the text must not reach the stored rule, and the new rule goes in front of
  // the old one.
  QTest::keyClicks(field, "  new.example ");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(page.ruleTexts(), (std::vector<std::string>{"new.example", "old.example"}));
  EXPECT_EQ(page.editor->rules().front().action, RuleAction::proxy);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_TRUE(field->hasFocus());

  // Picking block in the row's chip holds for the next adds.
  row->actionChip()->click();
  // The chip's menu opens as a router dialog, so it is found through the router and not below the
  // row. Entry 0 is block.
  auto* block = page.dialogChild<QPushButton>(QStringLiteral("rule-action-menu-0"));
  ASSERT_NE(block, nullptr);
  block->click();
  page.settle();
  QTest::keyClicks(field, "third.example");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(page.editor->rules().front().action, RuleAction::block);
  // The choice outlives the add that used it: the section still reports block for the next rule.
  EXPECT_EQ(page.section->effectiveNewRuleAction(), RuleAction::block);
}

// Each case starts from the single rule "a.example" on its own page, so no edit carries over to
// the next.
TEST(RuleListSectionTest, AnEditEndsByEnterEscapeOrFocusLoss) {
  enum class End { enter, escape, focusLoss };
  struct Case {
    const char* name;
    const char* typed;
    End end;
    const char* stored;
    bool warning;
  };
  // `stored` is the text expected in the editor afterwards. Escape and blank input leave
  // "a.example", while a text that does not parse is still stored and only marked, so the user's
  // typing is not lost.
  const Case cases[] = {
      {"enter stores the text", "b.example", End::enter, "b.example", false},
      {"escape keeps the rule", "b.example", End::escape, "a.example", false},
      {"leaving the field stores it", "c.example", End::focusLoss, "c.example", false},
      {"spaces keep the old text", "   ", End::enter, "a.example", false},
      {"a refused text is stored with a warning", "bad rule", End::enter, "bad rule", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesPage page(presetWith({{"a.example", "proxy"}}));
    RuleRowView* row = page.rowAt(0);
    ASSERT_NE(row, nullptr);
    page.section->startEdit(row->localId());
    // The edit field is checked for focus only after the queued work has run.
    page.settle();
    ASSERT_TRUE(page.ui->ruleEditing());
    ASSERT_TRUE(row->editField()->isVisible());
    EXPECT_TRUE(row->editField()->hasFocus());
    // Replaces the whole text, so `typed` is the full new rule and not an addition to "a.example".
    row->editField()->setText(QString::fromUtf8(c.typed));
    switch (c.end) {
      case End::enter:
        QTest::keyClick(row->editField(), Qt::Key_Return);
        break;
      case End::escape:
        QTest::keyClick(row->editField(), Qt::Key_Escape);
        break;
      case End::focusLoss:
        // Focus goes to a real field in the same window, which is how a user leaves the edit.
        page.section->addRow()->field()->setFocus();
        break;
    }
    page.settle();
    EXPECT_EQ(page.ruleTexts(), std::vector<std::string>{c.stored});
    EXPECT_FALSE(page.section->editingRuleId().has_value());
    EXPECT_FALSE(page.ui->ruleEditing());
    // Looked up again, so the checks hold even if storing the text made the list replace its row
    // widgets.
    row = page.rowAt(0);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->editField()->isVisible());
    EXPECT_EQ(row->warning()->isVisible(), c.warning);
    // The expected tooltip is worked out from the literal "bad rule", so another case with a
    // warning would need its own text here.
    if (c.warning) {
      EXPECT_EQ(row->warning()->toolTip(),
                ruleInputProblemText(shell::localizedTexts(page.root.get()), parseRuleInput(u"bad rule")));
    }
  }
}

// Moving a rule is offered only while the whole list is shown; with a filter on, a hint takes the
// place of the handles.
TEST(RuleListSectionTest, TheFilterIgnoresCaseAndHidesTheHandles) {
  RulesPage page(presetWith({{"youtube.com", "proxy"}, {"example.org", "direct"}}));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(page.rowAt(i)->dragHandle()->isVisible());
  EXPECT_FALSE(page.section->reorderHint()->isVisible());

  QTest::keyClicks(page.section->filterField(), "YOUTUBE");
  ASSERT_EQ(page.section->shownRuleIds().size(), 1u);
  EXPECT_EQ(page.rowAt(0)->inputs().rule.text, "youtube.com");
  EXPECT_FALSE(page.rowAt(0)->dragHandle()->isVisible());
  EXPECT_TRUE(page.section->reorderHint()->isVisible());
  EXPECT_EQ(page.section->reorderHint()->text(), QStringLiteral("Clear the filter to reorder rules."));

  // Without a match the hint goes too, as there is nothing left to reorder, and the empty view
  // quotes the filter text.
  page.section->filterField()->setText(QStringLiteral("zzz"));
  EXPECT_TRUE(page.section->shownRuleIds().empty());
  ASSERT_NE(page.section->emptyView(), nullptr);
  EXPECT_EQ(page.section->emptyView()->text(), QString::fromUtf8("No entries match \"zzz\"."));
  EXPECT_FALSE(page.section->reorderHint()->isVisible());
}

// Follows the dialog from its input to its result page, which appears here because some lines were
// refused.
TEST(RuleListSectionTest, ABulkAddThatRefusesLinesShowsTheResult) {
  RulesPage page(presetWith({{"old.example", "direct"}}));
  ASSERT_NE(page.section->filterBar()->bulkButton(), nullptr);
  page.section->filterBar()->bulkButton()->click();
  auto* dialog = page.dialogChild<BulkRuleDialog>(QStringLiteral("rules-bulk-dialog"));
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->action(), RuleAction::proxy);
  EXPECT_FALSE(dialog->addButton()->isEnabled());
  dialog->actionChoice(RuleAction::block)->click();
  dialog->textField()->setPlainText(QStringLiteral("a.example\ngeosite:netflix\nbad host\n10.0.0.0/8\nMATCH,PROXY\n"));
  EXPECT_EQ(dialog->validCount(), 3);
  EXPECT_EQ(dialog->validText(), QString::fromUtf8("\u2713 3 valid"));
  EXPECT_TRUE(dialog->invalidText().endsWith(QStringLiteral("2 invalid")));
  EXPECT_EQ(dialog->addButton()->text(), QStringLiteral("Add 3 valid"));

  dialog->addButton()->click();
  ASSERT_TRUE(dialog->showingResult());
  EXPECT_EQ(dialog->resultAddedText(), QStringLiteral("Added 3 rules."));
  EXPECT_EQ(dialog->resultRefusedTitle(), QStringLiteral("2 lines are not rules and were skipped:"));
  EXPECT_EQ(dialog->resultRefusedLines(), QStringLiteral("bad host\nMATCH,PROXY"));
  // The added rules keep their order from the text and go as a block before the rule that was
  // there.
  EXPECT_EQ(page.ruleTexts(), (std::vector<std::string>{"a.example", "geosite:netflix", "10.0.0.0/8", "old.example"}));
  EXPECT_EQ(page.editor->rules().front().action, RuleAction::block);
  dialog->closeButton()->click();
  EXPECT_EQ(page.dialogChild<BulkRuleDialog>(QStringLiteral("rules-bulk-dialog")), nullptr);
}

TEST(RuleListSectionTest, ListRulesShowTheirPreviewAndStartOneReadEach) {
  const std::string url = "https://lists.example/ads.txt";
  // The same address stands in rows 0 and 2 with different actions; both rows must share one read.
  RulesPage page(presetWith({{url, "block"}, {"a.example", "proxy"}, {url, "direct"}}));
  // The preview reaches the model through a future, so the test waits for the ready state before
  // it reads the rows.
  ASSERT_TRUE(runUntil([&] {
    return page.preview->stateOf(url) && page.preview->stateOf(url)->status == ListPreviewState::Status::ready;
  }));
  EXPECT_EQ(page.previewReads, std::vector<std::string>{url});
  ASSERT_NE(page.rowAt(0)->statusLine(), nullptr);
  EXPECT_TRUE(page.rowAt(0)->statusLine()->isVisible());
  EXPECT_EQ(page.rowAt(0)->statusLine()->text(), QString::fromUtf8("1200 rules · 3 skipped"));
  // A domain row has a status line as well, but keeps it hidden.
  EXPECT_FALSE(page.rowAt(1)->statusLine()->isVisible());

  EXPECT_EQ(page.rowAt(2)->statusLine()->text(), page.rowAt(0)->statusLine()->text());
  // The rows built anew read nothing more.
  page.section->filterField()->setText(QStringLiteral("lists"));
  page.section->filterField()->clear();
  page.settle();
  EXPECT_EQ(page.previewReads, std::vector<std::string>{url});
  // A domain rule starts no read.
  page.section->add("b.example", RuleAction::direct);
  EXPECT_EQ(page.previewReads.size(), 1u);
  // An added list rule starts its own.
  page.section->add("https://lists.example/other.txt", RuleAction::direct);
  EXPECT_EQ(page.previewReads.back(), "https://lists.example/other.txt");
}

// Tests both sides of the limit: 599 is compact with a margin of 14, 600 is not and has 28, and
// 1280 shows that the wider margin does not grow further.
TEST(RuleListSectionTest, CompactBelow600WithItsMargins) {
  struct Case {
    int width;
    bool compact;
    int margin;
  };
  for (const Case c : {Case{599, true, 14}, Case{600, false, 28}, Case{1280, false, 28}}) {
    SCOPED_TRACE(c.width);
    RulesPage page(presetWith({{"a.example", "proxy"}}), QSize(c.width, 700));
    EXPECT_EQ(page.section->compact(), c.compact);
    EXPECT_EQ(page.section->sideMargin(), c.margin);
    EXPECT_EQ(page.section->header()->compact(), c.compact);
    // Measures where the add row really lies inside the section, so the margin must be applied and
    // not just reported.
    EXPECT_EQ(page.section->addRow()->mapTo(page.section, QPoint(0, 0)).x(), c.margin);
    // Compact: the bulk button is an icon with its tooltip.
    EXPECT_EQ(page.section->filterBar()->bulkButton()->toolTip().isEmpty(), !c.compact);
  }
}

TEST(RuleListSectionTest, EachMatchOfTheCheckScrollsToItsRuleOnce) {
  std::vector<bridge::PresetRule> rules;
  // Forty rows do not fit into a window 500 high, so rule 35 starts out of view and must be
  // scrolled to.
  for (int i = 0; i < 40; ++i) rules.push_back({"host" + std::to_string(i) + ".example", "proxy"});
  RulesPage page(presetWith(rules), QSize(700, 500));
  bridge::RouteExplanation e;
  e.rule_index = 35;
  // Differs on purpose from the "proxy" stored in the rule: the border must show the outcome of
  // the check, not the rule's own action.
  e.outcome = "block";
  const std::vector<int> ids = page.section->shownRuleIds();
  RuleRowHighlight* target = page.section->highlightFor(ids[35]);
  ASSERT_NE(target, nullptr);
  QScrollBar* bar = page.section->scrollArea()->verticalScrollBar();
  // True only if the whole row lies inside the viewport; a row cut off at an edge does not count.
  const auto inView = [&] {
    const QRect seen = page.section->scrollArea()->viewport()->rect();
    const QPoint top = target->mapTo(page.section->scrollArea()->viewport(), QPoint(0, 0));
    return seen.contains(QRect(top, target->size()));
  };

  // Starts from the top each time, so a bar value above 0 afterwards proves that this check
  // scrolled.
  const auto checkOnce = [&] {
    bar->setValue(0);
    // The answer has to be in place before the check asks for it.
    page.core.answer(id::explain_route, e);
    auto checking = page.check->check("host35.example");
    ASSERT_TRUE(runUntil([&] { return checking.ready(); }));
    page.settle();
  };
  checkOnce();
  ASSERT_TRUE(page.check->result().has_value());
  EXPECT_EQ(page.check->matchCount(), 1);
  EXPECT_EQ(target->matchedAction(), common::RuleActionUi::block);
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(inView());

  // A rebuild without a new check leaves the list where it is.
  bar->setValue(0);
  page.editor->setDescription("rebuilt");
  // All forty rules contain "host", so the filter rebuilds the list without dropping the matched
  // row.
  page.section->filterField()->setText(QStringLiteral("host"));
  page.settle();
  EXPECT_EQ(bar->value(), 0);
  EXPECT_TRUE(page.check->result().has_value());

  page.section->filterField()->clear();
  page.settle();
  // The same question with the same answer: it must scroll again, though only the match count,
  // going from 1 to 2, differs.
  checkOnce();
  EXPECT_EQ(page.check->matchCount(), 2);
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(inView());
  // Only the matched rule carries the border.
  EXPECT_FALSE(page.section->highlightFor(ids[0])->matchedAction().has_value());
}

// A preset with a catalogue id is read-only. The add row exists but is hidden, while the bulk
// button is not made at all, hence the null check.
TEST(RuleListSectionTest, AReadOnlyPresetOffersNoEditing) {
  bridge::Preset preset = presetWith({{"a.example", "proxy"}});
  preset.catalog_id = "starter";
  preset.catalog_version = 1;
  RulesPage page(preset);
  EXPECT_FALSE(page.section->addRow()->isVisible());
  EXPECT_EQ(page.section->filterBar()->bulkButton(), nullptr);
  EXPECT_FALSE(page.section->defaultActionControl()->editable());
  RuleRowView* row = page.rowAt(0);
  EXPECT_FALSE(row->actionChip()->interactive());
  EXPECT_FALSE(row->menuButton()->isVisible());
  EXPECT_FALSE(row->dragHandle()->isVisible());
}

TEST(RuleListSectionGrab, AnEditedRowWithAWarningAndTheBulkDialog) {
  app::testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // Kept alive for the grab's widgets: the scope outlives them.
  std::vector<std::unique_ptr<RulesPage>> pages;
  QStringList files;
  // The grab builds each look's sizes in turn; the rows take their colours
  // when they are made, so the page is made in that look.
  const auto pageWith = [&](const std::function<void(RulesPage&)>& prepare) {
    // Each returned maker counts its own calls, so the light and dark order starts afresh for
    // every screen. `prepare` is copied because the maker is used after pageWith has returned.
    return [&pages, prepare, built = 0]() mutable {
      // The first calls, one per grab size, build light pages and the later ones dark pages. With
      // two sizes, calls 0 and 1 would be light and 2 and 3 dark. This must match the order of
      // `looks`.
      const bool light = (built++ / static_cast<int>(app::testing::grabSizes().size())) == 0;
      const shell::AppTheme theme = light ? shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard,
                                                                 {})
                                          : shell::darkAppTheme();
      auto page = std::make_unique<RulesPage>(presetWith({{"youtube.com", "proxy"},
                                                          {"geosite:netflix", "direct"},
                                                          {"https://lists.example/ads.txt", "block"},
                                                          {"bad rule", "proxy"},
                                                          {"10.0.0.0/8", "direct"}}),
                                              QSize(900, 700), theme);
      prepare(*page);
      // The window passes to the grab, while the router, scope and models stay with the page in
      // `pages`. Without the release the page would delete the window as well.
      QWidget* shot = page->root.release();
      // The constructor has already shown the window; the grab gets it hidden.
      shot->hide();
      pages.push_back(std::move(page));
      return shot;
    };
  };
  files += app::testing::grabScreens(QStringLiteral("rules-edited-row"), pageWith([](RulesPage& p) {
                                       RuleRowView* row = p.rowAt(0);
                                       p.section->startEdit(row->localId());
                                       p.settle();
                                       // Set but not committed, so the picture shows the row still
                                       // in edit with a text that has a space in it.
                                       row->editField()->setText(QStringLiteral("you tube.com"));
                                     }),
                                     looks);
  files += app::testing::grabScreens(QStringLiteral("rules-bulk-input"), pageWith([](RulesPage& p) {
                                       p.section->openBulk();
                                       p.dialogChild<BulkRuleDialog>(QStringLiteral("rules-bulk-dialog"))
                                           ->textField()
                                           ->setPlainText(QStringLiteral("a.example\ngeosite:netflix\nbad host\n"));
                                     }),
                                     looks);
  files += app::testing::grabScreens(QStringLiteral("rules-bulk-result"), pageWith([](RulesPage& p) {
                                       p.section->openBulk();
                                       auto* d = p.dialogChild<BulkRuleDialog>(QStringLiteral("rules-bulk-dialog"));
                                       d->textField()->setPlainText(
                                           QStringLiteral("a.example\nbad host\n10.0.0.0/8\nMATCH,PROXY\n"));
                                       d->addButton()->click();
                                     }),
                                     looks);
  // Three screens with four images each, one for every pair of look and size.
  EXPECT_EQ(files.size(), 12);
}

}  // namespace
}  // namespace vexo::app::routing
