// The preset page's save and AI-services switch over the presets list and a
// faked core; the snack bars read from the messenger.

#include "app/routing/preset_editor_actions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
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
using app::testing::FakeCoreApi;
using app::testing::runUntil;

bridge::PresetSummary summaryOf(std::string presetId) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  return s;
}

// The default action has to be one the model knows, as `fromPreset` refuses any other text and
// `editorOf` takes its result without a check.
bridge::Preset presetNamed(std::string presetId) {
  bridge::Preset p;
  p.id = std::move(presetId);
  p.default_action = "direct";
  return p;
}

bridge::WgError nameConflict(std::string name) {
  return bridge::WgError{bridge::WgError::PresetNameConflict{std::move(name)}};
}

// Drives the actions against real list, editor and messenger objects; only the core and the clock
// are faked. `screen` is a child of `host`, so Qt deletes it together with the host.
class PresetEditorActionsTest : public ::testing::Test {
 public:
  void SetUp() override {
    app::testing::ensureQtApp();
    shell::provideLocalizedTexts(&host, catalogue);
    screen = new QWidget(&host);
    messenger = std::make_unique<shell::ScaffoldMessenger>(&host, clock);
    // The key is shared by the whole app, so `TearDown` has to detach this messenger before
    // destroying it; otherwise the key would still refer to a dead object in the next test.
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host.show();
    // Every test starts with "A" and "B" stored, and with one `list_presets` call already counted.
    core.answer(id::list_presets, std::vector<bridge::PresetSummary>{summaryOf("A"), summaryOf("B")});
    settle(presets.reload());
  }
  void TearDown() override {
    shell::appScaffoldMessengerKey().detach(messenger.get());
    messenger.reset();
  }

  template <class T>
  void settle(const bridge::Future<T>& f) {
    // A failed ASSERT leaves only this helper, not the test that called it, so a future that never
    // gets ready is reported here and the test body runs on.
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  std::unique_ptr<PresetEditorModel> editorOf(const bridge::Preset& p) {
    return std::move(*PresetEditorModel::fromPreset(p, clock));
  }
  QString errorText(const bridge::WgError& e) const {
    return common::localizedErrorText(*catalogue, std::make_exception_ptr(bridge::WgErrorException(e)));
  }

  std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  FakeCoreApi core;
  shell::PresetsListModel presets{core.api(), [](const std::string&) {}};
  QWidget host;
  QWidget* screen = nullptr;
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
};

TEST_F(PresetEditorActionsTest, ANameTakenByAnotherPresetFailsBeforeTheCore) {
  EXPECT_NO_THROW(presets.ensureNameFree("C"));
  EXPECT_NO_THROW(presets.ensureNameFree("a"));  // names are case-sensitive
  try {
    presets.ensureNameFree("B");
    ADD_FAILURE() << "no conflict";
  } catch (...) {
    EXPECT_EQ(common::localizedErrorText(*catalogue, std::current_exception()), errorText(nameConflict("B")));
  }

  auto editor = editorOf(presetNamed("A"));
  // The name is now "B" while the stored name is still "A", so the save is a rename onto another
  // preset's name.
  editor->rename("B");
  auto running = savePresetAction(screen, presets, *editor);
  settle(running);
  // The conflict arises inside the store step before any core call; `save` catches it and keeps it
  // in `lastSaveError`, so the future itself ends normally.
  EXPECT_EQ(core.calls(id::save_preset), 0);
  ASSERT_TRUE(editor->lastSaveError());
  EXPECT_EQ(common::localizedErrorText(*catalogue, editor->lastSaveError()), errorText(nameConflict("B")));
  EXPECT_TRUE(editor->dirty());
  EXPECT_FALSE(editor->saving());
}

TEST_F(PresetEditorActionsTest, TheSaveStoresFiresTheHookAndReloads) {
  auto editor = editorOf(presetNamed("A"));
  // Nothing changed: the button does nothing.
  settle(savePresetAction(screen, presets, *editor));
  EXPECT_EQ(core.calls(id::save_preset), 0);

  editor->setDescription("d");
  editor->addRule("x.example", RuleAction::block);
  std::vector<std::string> stored;
  // The hook is set only after the save that did nothing, and collects the ids it is handed, so
  // exactly one "A" shows that it fired once.
  presets.storedPresetHook = [&](const std::string& presetId) { stored.push_back(presetId); };
  core.answer(id::save_preset, summaryOf("A"));
  auto running = savePresetAction(screen, presets, *editor);
  settle(running);
  const bridge::Preset sent = std::get<0>(core.lastArgs<bridge::Preset>(id::save_preset));
  EXPECT_EQ(sent, editor->toPreset());
  // The action travels as its stored name, so `RuleAction::block` reaches the core as "block".
  EXPECT_EQ(sent.rules, (std::vector<bridge::PresetRule>{{"x.example", "block"}}));
  EXPECT_EQ(stored, std::vector<std::string>{"A"});
  // One call comes from `SetUp`, the second from the reload that follows the save.
  EXPECT_EQ(core.calls(id::list_presets), 2);
  EXPECT_FALSE(editor->dirty());
  EXPECT_TRUE(editor->justSaved());
}

TEST_F(PresetEditorActionsTest, ARenameIsCheckedThenStoredUnderTheNewName) {
  auto editor = editorOf(presetNamed("A"));
  editor->rename("Fresh");
  core.answer(id::save_preset, summaryOf("Fresh"));
  settle(savePresetAction(screen, presets, *editor));
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::Preset>(id::save_preset)).id, "Fresh");
  // The stored name moves from "A" to "Fresh" only once the store has succeeded.
  EXPECT_EQ(editor->storedName(), "Fresh");
  // Stored under its own name again: no conflict with itself.
  editor->setDescription("again");
  core.answer(id::save_preset, summaryOf("Fresh"));
  // "Fresh" has to be in the list before the second save; without it the name check would have
  // nothing to collide with and the test would prove nothing.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{summaryOf("A"), summaryOf("Fresh")});
  settle(presets.reload());
  settle(savePresetAction(screen, presets, *editor));
  EXPECT_EQ(core.calls(id::save_preset), 2);
  EXPECT_FALSE(editor->lastSaveError());
}

TEST_F(PresetEditorActionsTest, TheAiSwitchOfAReadOnlyPresetStoresAtOnceAndMasksItsFailure) {
  bridge::Preset p = presetNamed("A");
  // A subscription id alone makes the model read-only, which `storeAiViaComss` requires; an
  // editable model would return without calling the core.
  p.subscription_id = "sub-1";
  auto editor = editorOf(p);
  core.answerNothing(id::set_preset_ai_via_comss);
  settle(switchAiServicesAction(screen, presets, *editor, true));
  EXPECT_EQ((core.lastArgs<std::string, bool>(id::set_preset_ai_via_comss)),
            (std::tuple<std::string, bool>("A", true)));
  EXPECT_TRUE(editor->aiViaComss());
  EXPECT_EQ(shell::shownSnackText(*messenger), "");

  // A core sentence quoting a source address with its token.
  core.fail(id::set_preset_ai_via_comss,
            bridge::WgError{bridge::WgError::PresetFetch{"https://presets.example/p.yaml?token=SECRET7 403"}});
  auto failing = switchAiServicesAction(screen, presets, *editor, false);
  settle(failing);
  // `storeAiViaComss` rethrows the core's failure, but the action turns it into a snack bar, so
  // its own future does not fail.
  EXPECT_FALSE(failing.failed());
  const QString shown = shell::shownSnackText(*messenger);
  EXPECT_TRUE(shown.startsWith("Save failed\n")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("SECRET7")) << shown.toStdString();
  // The first switch stored true; the failed one leaves that value, because the option is written
  // only after a successful store.
  EXPECT_TRUE(editor->aiViaComss());
  EXPECT_FALSE(editor->aiViaComssBusy());
}

}  // namespace
}  // namespace vexo::app::routing
