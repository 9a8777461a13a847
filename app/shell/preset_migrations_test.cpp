/*
 * Runs the two start-up changes against a scripted core, a real lineup file in a temporary folder
 * and a clock moved by hand. The app state, the presets list and the migrations share one log, so
 * an empty log means that none of them complained. A test first sets the core's answers and the
 * active preset, then waits for a change to end and compares the calls, the active preset, the log
 * and the file as read back from disk.
 */
#include "app/shell/preset_migrations.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_state_model.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using common::LineupState;
using testing::FakeCoreApi;
using testing::ManualClock;
using testing::runUntil;
using Strings = std::vector<std::string>;

// Without a catalog id the preset stands for one that is not linked to the catalogue, as "Russia
// Default" is in these tests.
bridge::PresetSummary storedPreset(std::string presetId, std::optional<std::string> catalog = std::nullopt) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  s.catalog_id = std::move(catalog);
  return s;
}

bridge::Preset presetWithAi(std::string presetId, bool ai) {
  bridge::Preset p;
  p.id = std::move(presetId);
  p.ai_via_comss = ai;
  return p;
}

// `core` is declared before the two models because they are built on its api(): members are
// destroyed in reverse order, so it outlives them.
class PresetMigrationsTest : public ::testing::Test {
 protected:
  PresetMigrationsTest() {
    testing::ensureQtApp();
    AppStateModelOptions options;
    options.log = [this](const std::string& line) { logs.push_back(line); };
    appState = std::make_unique<AppStateModel>(core.api(), options);
    presets = std::make_unique<PresetsListModel>(
        core.api(), [this](const std::string& line) { logs.push_back(line); },
        [this](const std::string&) {
          // Counting the reads shows where the replacement came from: 0 when a stored starter
          // preset was reused, 1 when the pack had to be read. The promise is fulfilled before it
          // is returned, so this read never holds a run up.
          ++assetReads;
          bridge::Promise<std::string> p;
          p.set_value(std::string("name: Russian Default All\n"));
          return p.future();
        });
    // The "support" folder is not created here. A test therefore starts with neither file nor
    // folder, and the first write has to make both.
    lineup = fs::path(dir.path().toStdString()) / "support" / "preset_lineup.json";
  }

  // Each call builds new deps over the same models, file and clock, so a second run within one
  // test meets what the first one left, much as a next start would.
  PresetMigrationsDeps deps() {
    PresetMigrationsDeps d;
    d.api = &core.api();
    d.appState = appState.get();
    d.presets = presets.get();
    d.lineupFile = lineup;
    d.clock = clock;
    d.log = [this](const std::string& line) { logs.push_back(line); };
    return d;
  }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
  // calling test goes on.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  // The clock is not moved here, so a run that came to the 200 ms wait before a second write would
  // not settle. Callers use it where the lineup file can be written.
  void retire() {
    auto run = retireRussiaDefault(deps());
    settle(run);
    EXPECT_FALSE(run.failed());
  }
  // Reads through readLineup, so a test sees what the next start would see. A missing file gives
  // (false, false) as well, so a test that must prove nothing was written asks fs::exists instead.
  LineupState stored() {
    auto read = readLineup(lineup);
    EXPECT_TRUE(runUntil([&] { return read.ready(); }));
    return read.get();
  }
  // Goes round writeLineup so that damaged texts can be stored too. The temporary stream is closed
  // at the end of its statement, so the text is on disk when this returns.
  void writeRaw(const std::string& text) {
    fs::create_directories(lineup.parent_path());
    std::ofstream(lineup) << text;
  }

  FakeCoreApi core;
  QTemporaryDir dir;
  fs::path lineup;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<AppStateModel> appState;
  std::unique_ptr<PresetsListModel> presets;
  Strings logs;
  int assetReads = 0;
};

TEST_F(PresetMigrationsTest, TheActiveRetiredPresetMovesToTheReplacementWithItsAiOption) {
  // "Mine" has the replacement's catalog id and comes earlier in the list, yet "Russian Default
  // All" must be chosen: a matching catalog id does not win over the preset that bears the id
  // itself.
  core.answer(id::list_presets, std::vector{storedPreset("Russia Default"), storedPreset("Mine", "russian-default-all"),
                                            storedPreset("Russian Default All", "russian-default-all")});
  appState->activePresetId = "Russia Default";
  // Held calls stay open until released, which lets the test look at the file between two steps of
  // the run.
  auto reads = core.hold(id::read_preset);
  auto run = retireRussiaDefault(deps());
  ASSERT_TRUE(runUntil([&] { return reads.waiting() == 1; }));
  // The notice is pending before anything is changed.
  EXPECT_EQ(stored(), (LineupState{false, true}));
  // The retired preset answers true and the replacement false. They must differ, since equal
  // options would not show that the value was carried over.
  reads.releaseWith(presetWithAi("Russia Default", true));
  ASSERT_TRUE(runUntil([&] { return reads.waiting() == 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::read_preset)), "Russian Default All");
  reads.releaseWith(presetWithAi("Russian Default All", false));
  settle(run);

  const auto copied = core.lastArgs<std::string, bool>(id::set_preset_ai_via_comss);
  EXPECT_EQ(copied, std::make_tuple(std::string("Russian Default All"), true));
  EXPECT_EQ(appState->activePresetId, "Russian Default All");
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::delete_preset)), "Russia Default");
  // Retired and still pending: the retirement leaves the second flag set, and it is cleared once
  // the user has closed the notice.
  EXPECT_EQ(stored(), (LineupState{true, true}));
  EXPECT_EQ(assetReads, 0);  // a stored starter preset is reused
  EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(PresetMigrationsTest, TheSixCasesOfTheLineup) {
  // `want` is (retired, notice pending). `lists` tells how far a run went: 0 when the file already
  // counts as retired, 1 when the list held nothing to delete, 2 in the row that deletes. When the
  // active preset is named but no longer listed, the run ends at (false, true), and the row after
  // it starts from that file and ends at (true, true).
  struct Case {
    const char* name;
    std::optional<std::string> fileText;  // none: no file
    std::vector<bridge::PresetSummary> listed;
    std::optional<std::string> active;
    LineupState want;
    int deletes;
    std::optional<std::string> activeAfter;
    int lists;
  };
  const auto rd = storedPreset("Russia Default");
  const auto rda = storedPreset("Russian Default All", "russian-default-all");
  const std::vector<Case> cases = {
      {"never had it", std::nullopt, {rda}, "Russian Default All", {true, false}, 0, "Russian Default All", 1},
      {"stored but another is active", std::nullopt, {rd, rda}, "Work", {true, false}, 1, "Work", 2},
      {"active names it but it is gone",
       std::nullopt,
       {rda},
       "Russia Default",
       {false, true},
       0,
       "Russian Default All",
       1},
      {"the next start after that",
       R"({"russiaDefaultRetired":false,"replacedNoticePending":true})",
       {rda},
       "Russian Default All",
       {true, true},
       0,
       "Russian Default All",
       1},
      {"not JSON counts as retired", "{oops", {rd}, "Russia Default", {true, false}, 0, "Russia Default", 0},
      {"an array counts as retired", "[true]", {rd}, "Russia Default", {true, false}, 0, "Russia Default", 0},
      {"only JSON true counts", R"({"russiaDefaultRetired":"true"})", {rda}, "X", {true, false}, 0, "X", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder keeps one row's file from deciding the next row, and makes each
    // row without a text start as a first run.
    fs::remove_all(lineup.parent_path());
    if (c.fileText) writeRaw(*c.fileText);
    core.answer(id::list_presets, c.listed);
    // The core's counters run on through all rows, so each row compares differences.
    const int deletesBefore = core.calls(id::delete_preset);
    const int listsBefore = core.calls(id::list_presets);
    appState->activePresetId = c.active;
    retire();
    EXPECT_EQ(stored(), c.want) << toText(stored());
    EXPECT_EQ(core.calls(id::delete_preset) - deletesBefore, c.deletes);
    EXPECT_EQ(core.calls(id::list_presets) - listsBefore, c.lists);
    EXPECT_EQ(appState->activePresetId, c.activeAfter);
    EXPECT_TRUE(logs.empty()) << logs.front();
  }
}

// Neither case yields a text; only the file's presence tells them apart. It matters because (true,
// false) makes a run stop before it lists the presets, while (false, false) lets the retirement go
// ahead.
TEST_F(PresetMigrationsTest, AnEmptyLineupFileCountsAsRetiredAMissingOneAsNot) {
  writeRaw("");
  EXPECT_EQ(stored(), (LineupState{true, false}));
  fs::remove(lineup);
  EXPECT_EQ(stored(), (LineupState{false, false}));
}

// While the state is unread, an empty active id may mean "unknown" and not "none", so deleting
// could hit the preset in use.
TEST_F(PresetMigrationsTest, WithoutTheAppStateTheDeletionWaitsForTheNextStart) {
  core.answer(id::list_presets, std::vector{storedPreset("Russia Default")});
  appState->activePresetId.reset();
  appState->stateRead = false;
  retire();
  EXPECT_EQ(core.calls(id::delete_preset), 0);
  // Not even (false, false) is written, so the next start finds things as they were.
  EXPECT_FALSE(fs::exists(lineup));
  EXPECT_EQ(logs, Strings{"Russia Default retirement: postponed: the app state was not read"});
  // Once the state was read, no active preset is no reason to wait.
  logs.clear();
  appState->stateRead = true;
  retire();
  EXPECT_EQ(core.calls(id::delete_preset), 1);
  // No notice is pending, because no active preset was replaced.
  EXPECT_EQ(stored(), (LineupState{true, false}));
}

// The switch to the replacement fails after the pending flag was stored and before the deletion.
// The old preset therefore survives, and the file holds (false, true).
TEST_F(PresetMigrationsTest, AFailureIsLoggedAndKeepsWhatWasWritten) {
  core.answer(id::list_presets, std::vector{storedPreset("Russia Default")});
  appState->activePresetId = "Russia Default";
  core.answer(id::read_preset, presetWithAi("Russia Default", false));
  core.fail(id::set_active_preset, bridge::WgError{bridge::WgError::PresetParse{"refused"}});
  retire();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Russia Default retirement: ")) << logs[0];
  EXPECT_EQ(core.calls(id::delete_preset), 0);
  EXPECT_EQ(stored(), (LineupState{false, true}));  // the next start resumes
  EXPECT_EQ(assetReads, 1);                         // no starter preset was stored: the pack was read
}

// Unlike a failed switch, a failed read of the option does not stop the run: it is logged, the
// copy is skipped, and the retirement still ends at (true, true).
TEST_F(PresetMigrationsTest, AnUnreadOptionOfTheRetiredPresetLeavesTheReplacementsAlone) {
  core.answer(id::list_presets,
              std::vector{storedPreset("Russia Default"), storedPreset("Russian Default All", "russian-default-all")});
  appState->activePresetId = "Russia Default";
  core.fail(id::read_preset, bridge::WgError{bridge::WgError::PresetParse{"gone"}});
  retire();
  EXPECT_EQ(core.calls(id::set_preset_ai_via_comss), 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(
      logs[0].starts_with("Russia Default retirement: its \"AI services via Comss\" was not read, and the "
                          "replacement's is left as it is: "))
      << logs[0];
  EXPECT_EQ(stored(), (LineupState{true, true}));
}

TEST_F(PresetMigrationsTest, ALineupWriteIsTriedOnceMore200msLater) {
  // A file where the folder should be: every write fails.
  fs::create_directories(lineup.parent_path().parent_path());
  std::ofstream(lineup.parent_path()) << "x";
  auto writing = writeLineup(lineup, LineupState{true, false}, clock);
  // A waiting timer shows that the first attempt has failed and the pause has begun.
  ASSERT_TRUE(runUntil([&] { return clock->pendingCount() == 1; }));
  EXPECT_FALSE(writing.ready());
  // 199 ms must not be enough and 199 + 1 = 200 ms must be, which pins the pause from both sides.
  // The second attempt meets the same obstacle, so the failure reaches the caller.
  clock->advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(writing.ready());
  clock->advance(std::chrono::milliseconds(1));
  settle(writing);
  EXPECT_TRUE(writing.failed());
}

TEST_F(PresetMigrationsTest, TheDnsCleanupLogsOnlyAChangeOrAFailure) {
  struct Case {
    std::optional<std::uint32_t> changed;  // none: the call fails
    Strings want;
  };
  const std::vector<Case> cases = {
      {0u, {}},
      {3u, {"presets: shipped direct DNS cleared from 3"}},
      {std::nullopt, {"presets: shipped direct DNS cleanup failed: refused"}},
  };
  for (const Case& c : cases) {
    logs.clear();
    if (c.changed) {
      core.answer(id::clear_shipped_preset_dns, *c.changed);
    } else {
      core.panic(id::clear_shipped_preset_dns, "refused");
    }
    auto run = clearShippedPresetDns(deps());
    settle(run);
    EXPECT_FALSE(run.failed());
    if (c.changed) {
      EXPECT_EQ(logs, c.want);
    } else {
      ASSERT_EQ(logs.size(), 1u);
      // The first 44 characters end just after "failed: ", so the fixed part is compared and the
      // core's own wording of the failure is left open.
      EXPECT_TRUE(logs[0].starts_with(c.want[0].substr(0, 44))) << logs[0];
    }
  }
}

}  // namespace
}  // namespace vexo::app::shell
