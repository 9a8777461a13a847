// Step 25 on the scripted core: the retirement, then the DNS cleanup, both
// logged with their own lines, and start-up going on past their failures.

#include "app/root/startup_steps_presets.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;

// Gathers the UI log lines written during its lifetime. The sink captures this object's address,
// so the object must stay where it was built.
struct PresetStepLog {
  // Declared before the id because members are built in this order: the list exists before the
  // sink that appends to it is registered.
  QStringList lines;
  int id;
  PresetStepLog() : id(addUiLogSink([this](const QString& l) { lines << l; })) {}
  ~PresetStepLog() { removeUiLogSink(id); }
};

bridge::PresetSummary presetNamed(std::string presetId) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  return s;
}

TEST(PresetMigrationsStep, RetiresThenClearsTheShippedDnsAndGoesOnPastFailures) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  QTemporaryDir dir;
  PresetStepLog log;
  StartupContext c;
  c.api = &core.api();
  c.app_support = std::filesystem::path(dir.path().toStdString());
  c.app_state = std::make_shared<AppStateModel>(core.api());
  c.app_state->activePresetId = "Work";
  core.answer(id::list_presets, std::vector{presetNamed("Russia Default"), presetNamed("Work")});
  // The retirement's deletion fails, so the step has to swallow this and still reach the cleanup.
  core.panic(id::delete_preset, "disk full");
  core.answer(id::clear_shipped_preset_dns, std::uint32_t{2});

  auto step = presetMigrationsStep(c);
  ASSERT_TRUE(testing::runUntil([&] { return step.ready(); }));
  // The failed deletion must not surface in the step's own future.
  EXPECT_FALSE(step.failed());
  ASSERT_NE(c.migration_presets, nullptr);
  EXPECT_FALSE(c.migration_presets->onPresetDeleted);
  // indexOf gives -1 for a line that was not logged. With the retirement at 0 or later, a missing
  // cleanup line (-1) also fails the greater-than check below, so that one check covers both
  // presence and order.
  const int retirement = static_cast<int>(log.lines.indexOf(QRegularExpression("^Russia Default retirement: .*")));
  const int cleared = static_cast<int>(log.lines.indexOf("presets: shipped direct DNS cleared from 2"));
  ASSERT_GE(retirement, 0) << log.lines.join('\n').toStdString();
  EXPECT_GT(cleared, retirement);
  // The failed deletion leaves the lineup unwritten: the next start retries.
  EXPECT_FALSE(std::filesystem::exists(*c.app_support / "preset_lineup.json"));
}

TEST(PresetMigrationsStep, WithoutAStateFolderNothingRuns) {
  testing::ensureQtApp();
  testing::FakeCoreApi core;
  // The context's state folder is left empty, which is the one condition under test; the core and
  // the app state are set.
  StartupContext c;
  c.api = &core.api();
  c.app_state = std::make_shared<AppStateModel>(core.api());
  auto step = presetMigrationsStep(c);
  // The guard returns before the first await, so the future is ready without running the event
  // loop.
  ASSERT_TRUE(step.ready());
  EXPECT_EQ(core.calls(id::list_presets), 0);
  EXPECT_EQ(core.calls(id::clear_shipped_preset_dns), 0);
}

}  // namespace
}  // namespace vexo::app::shell
