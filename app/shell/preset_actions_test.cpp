// The routing preset actions on a small host: the router's dialogs answered
// by their buttons, the snack bars read from the messenger, the core faked.

#include "app/shell/preset_actions.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/snack_bar_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;

// Only the id is filled in; the other fields keep their defaults.
bridge::PresetSummary summaryOf(std::string presetId) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  return s;
}

// A core error whose sentence quotes a source address with its token.
const bridge::WgError kTokenError{bridge::WgError::PresetFetch{"https://presets.example/p.yaml?token=SECRET7 403"}};

// A host window with a real router and messenger over a faked core that lists the presets A and B.
// `screen` is a bare child of the host and not one of the router's pages, so a change of route
// does not destroy it and a test can delete it on its own.
class PresetActionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::ensureQtApp();
    host.resize(900, 700);
    // The catalogue is provided on the host, and `screen` gets its texts as a child of it.
    provideLocalizedTexts(&host, catalogue);
    RouterConfig config;
    for (const char* path : {"/", "/routing", "/preset/:name"}) {
      // Each route builds a label with its location, since these tests need the route and not a
      // real page.
      config.routes.push_back(RouteDef{.path = QString::fromLatin1(path),
                                       .builder = [](const RouteState& s) { return new QLabel(s.location); }});
    }
    config.initialLocation = QStringLiteral("/routing");
    router = std::make_unique<Router>(std::move(config));
    router->view()->setParent(&host);
    router->view()->resize(900, 700);
    router->go(QStringLiteral("/routing"));
    screen = new QWidget(&host);
    setPageRouter(screen, router.get());
    messenger = std::make_unique<ScaffoldMessenger>(&host, clock);
    appScaffoldMessengerKey().attach(messenger.get());
    host.show();
    // The answer has to be in place before the reload asks for it. This is the first list_presets
    // call, so a test that expects 2 calls is counting one refresh of its own.
    core.answer(id::list_presets, std::vector<bridge::PresetSummary>{summaryOf("A"), summaryOf("B")});
    settle(presets.reload());
  }
  // The messenger is detached from the global key before it is destroyed, so the key does not keep
  // a dangling pointer into the next test. Both objects go while the host is still alive.
  void TearDown() override {
    appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
    router.reset();
  }

  // The assertion ends only this helper, not the test that called it, so after a timeout the test
  // body goes on with a future that is not ready.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  // Looks at the topmost router entry only and gives null when that is a page. The dialog may be
  // the entry's widget itself or sit inside a wrapper, hence the search among its children.
  template <class D>
  D* dialog() {
    const auto entries = router->entries();
    if (entries.empty() || !entries.back().dialog) return nullptr;
    if (auto* d = qobject_cast<D*>(entries.back().widget)) return d;
    return entries.back().widget->findChild<D*>();
  }
  QString snack() const { return shownSnackText(*messenger); }

  std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  FakeCoreApi core;
  std::vector<std::string> logs;
  // Declared after `core` and `logs`, which it uses, so that it is built after them and destroyed
  // before them.
  PresetsListModel presets{core.api(), [this](const std::string& line) { logs.push_back(line); }};
  QWidget host;
  QWidget* screen = nullptr;
  std::unique_ptr<Router> router;
  std::unique_ptr<ScaffoldMessenger> messenger;
};

// The name "A & B" is chosen for its spaces and ampersand: it has to reach the core unchanged,
// appear as typed in the snack bar, and be percent-encoded in the location.
TEST_F(PresetActionsTest, DuplicateAsksWithTheCopyNameThenOpensTheCopy) {
  core.answer(id::duplicate_preset, summaryOf("A & B"));
  auto running = duplicatePresetAction(screen, presets, "A");
  // The dialog is already there without running the event loop, because the action runs up to its
  // question within the call.
  auto* ask = dialog<PresetNameDialog>();
  ASSERT_NE(ask, nullptr) << router->entries().size() << " " << running.ready() << " "
                          << (running.failed() ? errorText(running.error()) : std::string());
  EXPECT_EQ(ask->nameField()->text(), "A (copy)");
  ask->nameField()->setText("A & B");
  ask->acceptButton()->click();
  settle(running);
  // The first argument is the preset being copied, the second the name typed over the prefill.
  EXPECT_EQ((core.lastArgs<std::string, std::string>(id::duplicate_preset)),
            (std::tuple<std::string, std::string>("A", "A & B")));
  EXPECT_EQ(core.calls(id::list_presets), 2);
  EXPECT_EQ(snack(), "Created \"A & B\"");
  EXPECT_EQ(router->currentLocation(), "/preset/A%20%26%20B");
}

// Covers a cancelled dialog, a blank name, and a page deleted under an open dialog. In the last
// case the prefilled "A (copy)" is accepted, so the check on the page alone has to stop the
// action.
TEST_F(PresetActionsTest, NoNameOrAClosedScreenCallsNothing) {
  const std::vector<std::function<void(PresetActionsTest&)>> answers = {
      [](PresetActionsTest& t) { t.dialog<PresetNameDialog>()->cancelButton()->click(); },
      [](PresetActionsTest& t) {
        // Accepting a cleared field answers with an empty string, not with none, and so takes a
        // different path from Cancel.
        t.dialog<PresetNameDialog>()->nameField()->clear();
        t.dialog<PresetNameDialog>()->acceptButton()->click();
      },
      [](PresetActionsTest& t) {
        delete t.screen;
        t.screen = nullptr;
        t.dialog<PresetNameDialog>()->acceptButton()->click();
      },
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Gives a case a fresh screen when the one before it deleted its own.
    if (screen == nullptr) {
      screen = new QWidget(&host);
      setPageRouter(screen, router.get());
    }
    auto running = duplicatePresetAction(screen, presets, "A");
    ASSERT_NE(dialog<PresetNameDialog>(), nullptr) << i;
    answers[i](*this);
    settle(running);
    // The fake's count runs on over the loop, so a call made by an early case would show up in the
    // later ones too.
    EXPECT_EQ(core.calls(id::duplicate_preset), 0) << i;
    EXPECT_EQ(router->currentLocation(), "/routing") << i;
    EXPECT_EQ(snack(), "") << i;
  }
}

// Every failure's snack bar masks the source address the core's sentence
// quotes: its token must not reach the screen.
TEST_F(PresetActionsTest, FailuresMaskWebAddresses) {
  // `call` is the core call made to fail, and `run` starts the action and answers its dialog where
  // it has one. The prefix shows that the message came from the right action.
  struct Case {
    const char* name;
    std::int32_t call;
    std::function<bridge::Future<void>(PresetActionsTest&)> run;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"duplicate", id::duplicate_preset,
       [](PresetActionsTest& t) {
         // The future is taken before the click, since the dialog exists only once the action has
         // started. It may still be pending when it is returned, and the loop settles it.
         auto f = duplicatePresetAction(t.screen, t.presets, "A");
         t.dialog<PresetNameDialog>()->acceptButton()->click();
         return f;
       },
       "Duplicate failed: "},
      {"pull", id::update_preset, [](PresetActionsTest& t) { return pullPresetAction(t.screen, t.presets, "A"); },
       "Pull failed: "},
      {"delete", id::delete_preset,
       [](PresetActionsTest& t) {
         auto f = deletePresetAction(t.screen, t.presets, "A");
         t.dialog<PresetDeleteDialog>()->deleteButton()->click();
         return f;
       },
       "Delete failed: "},
  };
  // The unmasked sentence does quote the token: the masking is the point.
  ASSERT_TRUE(common::localizedErrorText(*catalogue, std::make_exception_ptr(bridge::WgErrorException(kTokenError)))
                  .contains("SECRET7"));
  for (const Case& c : cases) {
    // Removes the previous case's bar, so that the text read below belongs to this case.
    messenger->clearSnackBars();
    core.fail(c.call, kTokenError);
    auto running = c.run(*this);
    settle(running);
    // The action turns the core's error into a message, so its own future has to succeed.
    EXPECT_FALSE(running.failed()) << c.name;
    const QString shown = snack();
    EXPECT_TRUE(shown.startsWith(QString::fromLatin1(c.prefix))) << c.name << ": " << shown.toStdString();
    EXPECT_FALSE(shown.contains("SECRET7")) << c.name << ": " << shown.toStdString();
    EXPECT_FALSE(shown.contains("https://")) << c.name << ": " << shown.toStdString();
    // A failed duplicate must not open a page, and a failed delete must not leave the current one.
    EXPECT_EQ(router->currentLocation(), "/routing") << c.name;
  }
}

// After a pull the model is expected to report the stored id through its hook and to list the
// presets again, making 2 calls with the one from SetUp.
TEST_F(PresetActionsTest, PullShowsItsResultAndFiresTheStoredHook) {
  std::vector<std::string> stored;
  presets.storedPresetHook = [&](const std::string& presetId) { stored.push_back(presetId); };
  core.answer(id::update_preset, summaryOf("A"));
  auto running = pullPresetAction(screen, presets, "A");
  settle(running);
  EXPECT_EQ(stored, std::vector<std::string>{"A"});
  EXPECT_EQ(core.calls(id::list_presets), 2);
  EXPECT_EQ(snack(), "Pulled A. Reopen to see new entries.");
}

TEST_F(PresetActionsTest, DeleteOnlyOnYesThenTheRoutingPage) {
  // Starts on the preset's own page, so that ending on "/routing" proves a move.
  router->go(presetLocation("B"));
  // Set before the declined round as well: a delete sent by mistake there would be answered and
  // then caught by the count of 0.
  core.answerNothing(id::delete_preset);
  auto declined = deletePresetAction(screen, presets, "B");
  auto* ask = dialog<PresetDeleteDialog>();
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->findChild<QLabel*>("preset-delete-body")->text(), "Permanently remove \"B\"?");
  // Plain text matters because the id is part of the sentence: an id that contains tags must
  // appear as typed.
  EXPECT_EQ(ask->findChild<QLabel*>("preset-delete-body")->textFormat(), Qt::PlainText);
  ask->cancelButton()->click();
  settle(declined);
  EXPECT_EQ(core.calls(id::delete_preset), 0);

  std::vector<std::string> deleted;
  // Set only for the second round, so the single "B" recorded below comes from the confirmed
  // deletion.
  presets.onPresetDeleted = [&](const std::string& presetId) { deleted.push_back(presetId); };
  auto confirmed = deletePresetAction(screen, presets, "B");
  dialog<PresetDeleteDialog>()->deleteButton()->click();
  settle(confirmed);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::delete_preset)), "B");
  EXPECT_EQ(deleted, std::vector<std::string>{"B"});
  EXPECT_EQ(router->currentLocation(), "/routing");
}

}  // namespace
}  // namespace vexo::app::shell
