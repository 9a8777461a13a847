/*
 * Runs the dialog on a test router with the real presets list model over a fake core, so an add
 * goes from the key press through the store, the hook and the reload to the closing of the entry.
 * Holding a core call freezes the add halfway, which lets a test look at the busy state before
 * releasing it. The last tests turn the connection pool switch and compare what it shows with the
 * marker file in a temporary folder.
 */
#include "app/shell/preset_url_dialog.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/common/connection_pool_marker.hpp"
#include "app/shell/connection_pool_switch.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/router_screen_test_support.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;

// Sets only the id, the key that the list and has() go by; the other fields keep their defaults.
bridge::PresetSummary summaryNamed(std::string name) {
  bridge::PresetSummary s;
  s.id = std::move(name);
  return s;
}

// The routing screen with the English texts.
class PresetsScreen : public RouterTestScreen {
 public:
  PresetsScreen() : RouterTestScreen(true) {}
};

class PresetUrlDialogTest : public ::testing::Test {
 protected:
  PresetUrlDialogTest() {
    testing::ensureQtApp();
    presets = std::make_unique<PresetsListModel>(core.api());
    // Keeps the ids that reach the hook, so a test can tell a stored preset from a failed add.
    presets->storedPresetHook = [this](const std::string& presetId) {
      hooked.push_back(presetId);
      listedWhenHooked = presets->has(presetId);
    };
    screen.resize(800, 600);
    screen.show();
    dialog = new PresetUrlDialog(*screen.router, *presets, &screen);
    closed = screen.router->showDialog(dialog);
  }
  // Looks at the topmost entry only. The empty check must come first, since back() on an empty
  // list is undefined.
  bool dialogOpen() const { return !screen.router->entries().empty() && screen.router->entries().back().dialog; }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // screen with its dialog goes before the model, and the model before the core whose API it
  // refers to.
  FakeCoreApi core;
  std::unique_ptr<PresetsListModel> presets;
  PresetsScreen screen;
  QPointer<PresetUrlDialog> dialog;
  // Becomes ready when the router's entry for the dialog has closed, which is how a test waits for
  // the end of a successful add.
  std::optional<bridge::Future<std::any>> closed;
  std::vector<std::string> hooked;
  bool listedWhenHooked = true;
};

TEST_F(PresetUrlDialogTest, ABlankAddressFailsAtOnceWithoutTheCore) {
  // Three spaces trim to an empty string, so submit() throws before it reaches the model and the
  // core counts no call.
  dialog->urlField()->setText("   ");
  auto run = dialog->submit();
  ASSERT_TRUE(runUntil([&] { return run.ready(); }));
  EXPECT_EQ(core.calls(id::add_preset_from_url), 0);
  EXPECT_EQ(dialog->errorText(), std::optional<QString>("Exception: URL is empty"));
  EXPECT_TRUE(dialog->errorLabel()->isVisibleTo(dialog));
  EXPECT_FALSE(dialog->busy());
  EXPECT_TRUE(dialogOpen());
}

TEST_F(PresetUrlDialogTest, EnterTwiceAddsOnceAndTheListHasReloadedBeforeTheDialogCloses) {
  // The hold parks the add inside the core, so the second Enter arrives while the first add is
  // still running.
  auto adding = core.hold(id::add_preset_from_url);
  core.answer(id::add_preset_from_url, summaryNamed("Work"));
  core.answer(id::list_presets, std::vector{summaryNamed("Work")});
  dialog->urlField()->setText("  https://presets.example/work.yaml \t");
  QTest::keyClick(dialog->urlField(), Qt::Key_Return);
  QTest::keyClick(dialog->urlField(), Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return adding.waiting() == 1; }));
  EXPECT_TRUE(dialog->busy());
  EXPECT_FALSE(dialog->urlField()->isEnabled());
  EXPECT_FALSE(dialog->addButton()->isEnabled());
  EXPECT_FALSE(dialog->cancelButton()->isEnabled());
  // The two spaces in front and the space and tab behind are gone: the core gets the trimmed
  // address.
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::add_preset_from_url)), "https://presets.example/work.yaml");
  ASSERT_TRUE(adding.release());
  // The dialog closes only after the model's add has finished, reload included, so "Work" must
  // already be listed once this future is ready.
  ASSERT_TRUE(runUntil([&] { return closed->ready(); }));
  EXPECT_EQ(core.calls(id::add_preset_from_url), 1);
  EXPECT_EQ(hooked, std::vector<std::string>{"Work"});
  EXPECT_TRUE(presets->has("Work"));
  EXPECT_FALSE(dialogOpen());
}

TEST_F(PresetUrlDialogTest, ACoreFailureShowsUnderTheFieldAndTheAddressStays) {
  core.fail(id::add_preset_from_url,
            bridge::WgError{bridge::WgError::PresetParse{"no preset at https://presets.example/t?token=secret"}});
  dialog->urlField()->setText("https://presets.example/t?token=secret");
  auto run = dialog->submit();
  ASSERT_TRUE(runUntil([&] { return run.ready(); }));
  ASSERT_TRUE(dialog->errorText().has_value());
  // The failure's own text, its web address masked.
  EXPECT_TRUE(dialog->errorText()->contains("no preset at <url>")) << dialog->errorText()->toStdString();
  EXPECT_FALSE(dialog->errorText()->contains("secret")) << dialog->errorText()->toStdString();
  EXPECT_FALSE(dialog->busy());
  EXPECT_TRUE(dialog->urlField()->isEnabled());
  // A failure changes only the error line and the enabled state, so the user can correct the typed
  // address and try again.
  EXPECT_EQ(dialog->urlField()->text(), "https://presets.example/t?token=secret");
  EXPECT_TRUE(hooked.empty());
  EXPECT_TRUE(dialogOpen());
  // A new add removes the error line at once.
  auto again = core.hold(id::add_preset_from_url);
  (void)dialog->submit();
  // Checked without running the event loop in between: submit() clears the old error before its
  // first wait.
  EXPECT_FALSE(dialog->errorText().has_value());
  EXPECT_FALSE(dialog->errorLabel()->isVisibleTo(dialog));
  ASSERT_TRUE(runUntil([&] { return again.waiting() == 1; }));
  again.release();
}

TEST_F(PresetUrlDialogTest, TheContentIs540WideWhereTheWindowHasRoom) {
  // The window is 800 wide and the router keeps 40 free on each side, which leaves 720. The panel
  // therefore gets its full 588, and its field 588 - 48 = 540.
  testing::runPending();
  // The field spans the content: the panel less its 24 px each side.
  EXPECT_EQ(dialog->width(), PresetUrlDialog::kContentWidth + 48);
  EXPECT_EQ(dialog->urlField()->width(), PresetUrlDialog::kContentWidth);
  screen.resize(500, 600);
  testing::runPending();
  // At 500 only 420 is left, less than 588, so the panel shrinks to that.
  EXPECT_EQ(dialog->width(), 500 - 80);
}

TEST(PresetUrlDialogGrab, TheDialogInBothLooks) {
  testing::ensureQtApp();
  // Static, so the core and the model outlive the screens handed out by the callback, and the
  // callback can use them without a capture.
  static FakeCoreApi core;
  static PresetsListModel presets(core.api());
  expectDialogGrabs(QStringLiteral("preset-url-dialog"), [] {
    auto* screen = new PresetsScreen;
    QCoreApplication::processEvents();
    auto* dialog = new PresetUrlDialog(*screen->router, presets, screen);
    dialog->urlField()->setText("https://presets.example/missing.yaml");
    (void)screen->router->showDialog(dialog);
    // The failure is set before the add and the add is run to its end, so the dialog is grabbed
    // with its error line showing.
    core.fail(id::add_preset_from_url, bridge::WgError{bridge::WgError::PresetParse{"not a preset"}});
    auto run = dialog->submit();
    runUntil([&] { return run.ready(); });
    return static_cast<QWidget*>(screen);
  });
}

// A missing marker reads as an empty string, because a stream that did not open adds nothing to
// the buffer.
std::string markerText(const QString& folder) {
  std::ifstream in(common::connectionPoolMarkerPath(folder).toStdString());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConnectionPoolSwitch, TurningThePoolOffWritesTheMarkerInANewFolderAndOnRemovesIt) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  // Neither "state" nor "core" exists yet, so the switch has to create both folders before it can
  // write the marker.
  const QString folder = dir.filePath("state/core");
  PresetsScreen screen;
  auto* sw = new ConnectionPoolSwitch(folder, &screen, &screen);
  EXPECT_TRUE(sw->control()->isChecked());  // no marker: the pool is on
  // The control starts checked, so this click turns the pool off. The write has ended once busy()
  // drops, and only then is the file compared.
  sw->control()->click();
  ASSERT_TRUE(runUntil([&] { return !sw->busy(); }));
  EXPECT_TRUE(sw->poolOff());
  EXPECT_FALSE(sw->control()->isChecked());
  EXPECT_EQ(markerText(folder),
            "Vexo Zavira: the HTTP/2 connection pool is off for new connections while this file is here.\n");
  // Gone behind the switch's back: turning the pool on changes nothing.
  ASSERT_TRUE(QFile::remove(common::connectionPoolMarkerPath(folder)));
  auto on = sw->toggle(true);
  // On means that no marker exists, so finding it already removed counts as success and not as a
  // failure.
  ASSERT_TRUE(runUntil([&] { return on.ready(); }));
  EXPECT_FALSE(sw->poolOff());
  EXPECT_TRUE(sw->control()->isChecked());
  EXPECT_FALSE(common::connectionPoolMarkerExists(folder));
}

TEST(ConnectionPoolSwitch, AFailedWriteShowsWhatIsOnDisk) {
  testing::ensureQtApp();
  QTemporaryDir dir;
  // A file where the folder should be: the marker cannot be written.
  QFile blocker(dir.filePath("blocked"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  PresetsScreen screen;
  auto* sw = new ConnectionPoolSwitch(dir.filePath("blocked"), &screen, &screen);
  auto off = sw->toggle(false);
  ASSERT_TRUE(runUntil([&] { return off.ready(); }));
  // The failed write does not reach the caller. With no marker on disk the pool is still on, so
  // the control must be back at checked.
  EXPECT_FALSE(off.failed());
  EXPECT_FALSE(sw->poolOff());
  EXPECT_TRUE(sw->control()->isChecked());
  EXPECT_FALSE(sw->busy());
}

}  // namespace
}  // namespace vexo::app::shell
