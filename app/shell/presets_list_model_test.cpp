/*
 * Drives a PresetsListModel against a fake core whose answers are set per request id. A test first
 * fills the list through loadList, which runs a real reload, then sets the answer for the next
 * request, calls the model and pumps the Qt loop in settle until the returned future is ready.
 * Answers have to be in place before the call that uses them, including list_presets when the
 * operation ends in a reload. Requests that must be looked at one by one are held and released by
 * hand.
 */
#include "app/shell/presets_list_model.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using testing::FakeCoreApi;
using testing::runUntil;
using Strings = std::vector<std::string>;

// Block rules and DNS hosts get different counts, so a model that mixed the two up would fail the
// blockRules check. Without a catalog id the preset counts as the user's own.
bridge::PresetSummary listedPreset(std::string presetId, std::optional<std::string> catalog = std::nullopt) {
  bridge::PresetSummary s;
  s.id = std::move(presetId);
  s.description = "d";
  s.block_rules = 1;
  s.dns_hosts = 9;
  s.catalog_id = std::move(catalog);
  return s;
}

class PresetsListModelTest : public ::testing::Test {
 protected:
  PresetsListModelTest() {
    testing::ensureQtApp();
    // Samples loading() inside the signal, so flags holds what a listener would read at each
    // changed(), in order.
    QObject::connect(&model, &PresetsListModel::changed, [this] { flags.push_back(model.loading()); });
  }
  // A template because reload, install and delete futures carry different results. A failed ASSERT
  // leaves only this helper, not the test that called it.
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  void loadList(std::vector<bridge::PresetSummary> list) {
    core.answer(id::list_presets, list);
    auto f = model.reload();
    settle(f);
    ASSERT_FALSE(f.failed());
  }

  // core and logs stand before the model because its initialiser takes core.api() and its log
  // callback writes to logs; members are destroyed in reverse, so both outlive it.
  FakeCoreApi core;
  Strings logs;
  PresetsListModel model{core.api(), [this](const std::string& line) { logs.push_back(line); }};
  std::vector<bool> flags;
};

TEST_F(PresetsListModelTest, AFailedReloadKeepsTheListAndDropsTheFlagFirst) {
  loadList({listedPreset("A"), listedPreset("B")});
  // One reload signals twice: first with the flag up, then with it down.
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  ASSERT_EQ(model.presets().size(), 2u);
  EXPECT_EQ(model.presets()[1].id, "B");
  EXPECT_EQ(model.presets()[0].blockRules, 1u);
  // Replaces the list answer with a failure. The two presets from the first load must survive it,
  // so a failed reload doesn't blank the list.
  core.panic(id::list_presets, "down");
  auto f = model.reload();
  settle(f);
  EXPECT_TRUE(f.failed());
  EXPECT_FALSE(model.loading());
  EXPECT_EQ(model.presets().size(), 2u);
}

TEST_F(PresetsListModelTest, NumberedNames) {
  loadList({listedPreset("Work"), listedPreset("Work 2")});
  struct Case {
    std::string base;
    std::set<std::string> taken;
    std::optional<std::string> ignore;
    std::string want;
  };
  // Numbering starts at 2 and skips ids that are in the list or in taken. "Home" itself is free,
  // yet the third free choice wins: "Home 2" is taken, so the result is "Home 3". The base is
  // trimmed first, and an ignored id counts as free, which is how "Work 2" can come back
  // unchanged.
  const std::vector<Case> cases = {
      {"Work", {}, std::nullopt, "Work 3"},
      {"  Work ", {}, std::nullopt, "Work 3"},
      {"Work", {}, "Work 2", "Work 2"},
      {"Home", {"Home 2"}, std::nullopt, "Home 3"},
      {"Work", {"Work 3"}, std::nullopt, "Work 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(model.numberedName(c.base, c.taken, c.ignore), c.want) << c.base;
}

TEST_F(PresetsListModelTest, RoutingPresetNames) {
  loadList({listedPreset("Work"), listedPreset("Work 2"), listedPreset("Russia Default")});
  struct Case {
    std::string proposed;
    std::optional<std::string> current;
    std::set<std::string> reserved;
    std::string want;
  };
  // Unlike numberedName, a free proposal is returned as it is; a number is added only when it is
  // taken. With current "Work 2", the proposal "Work" is still taken by another preset, but 2 is
  // free again, so the preset keeps its name. Reserved names block like listed ones.
  const std::vector<Case> cases = {
      {"Home", std::nullopt, {}, "Home"},
      {"Work", "Work 2", {}, "Work 2"},  // its own id does not count as taken
      {"Work", "Work", {}, "Work"},
      {"Work", std::nullopt, {}, "Work 3"},
      {"Russia Default", std::nullopt, {}, "Russia Default 2"},
      {"Home", std::nullopt, {"Home", "Home 2"}, "Home 3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(model.routingPresetName(c.proposed, c.current, c.reserved), c.want) << c.proposed;
}

TEST_F(PresetsListModelTest, InstallTriesTheNextNumberOnAConflictAndAtMost20Names) {
  loadList({listedPreset("Work")});
  // Held installs stay unanswered until released, so the arguments of each attempt can be read
  // before the next one starts.
  auto installs = core.hold(id::install_yaml_as_preset);
  auto f = model.installYaml("Work", std::string("pack"), "yaml");
  const bridge::WgError conflict{bridge::WgError::PresetNameConflict{"Work 2"}};
  ASSERT_TRUE(runUntil([&] { return installs.waiting() == 1; }));
  // "Work" is already listed, so even the first attempt asks for "Work 2". The conflict released
  // below must move the next attempt to "Work 3" without a new call from the test.
  EXPECT_EQ(std::get<1>(core.lastArgs<std::string, std::optional<std::string>>(id::install_yaml_as_preset)), "Work 2");
  installs.releaseWithError(conflict);
  ASSERT_TRUE(runUntil([&] { return installs.waiting() == 1; }));
  EXPECT_EQ(std::get<1>(core.lastArgs<std::string, std::optional<std::string>>(id::install_yaml_as_preset)), "Work 3");
  installs.releaseWith(listedPreset("Work 3", "pack"));
  settle(f);
  EXPECT_EQ(f.get().id, "Work 3");

  // Ends the hold, so the standing failure set next answers each attempt by itself.
  installs.stop();
  core.fail(id::install_yaml_as_preset, conflict);
  // The call counter runs on from the held attempts above, so only the difference belongs to the
  // second install.
  const int before = core.calls(id::install_yaml_as_preset);
  auto g = model.installYaml("Work", std::nullopt, "yaml");
  settle(g);
  EXPECT_TRUE(g.failed());
  // With a conflict on each try the model gives up after 20 calls and fails the future instead of
  // looping on.
  EXPECT_EQ(core.calls(id::install_yaml_as_preset) - before, 20);
}

TEST_F(PresetsListModelTest, AThrowingDeleteHookIsLoggedAndTheListIsReloaded) {
  loadList({listedPreset("A")});
  std::string hooked;
  model.onPresetDeleted = [&](const std::string& presetId) {
    hooked = presetId;
    throw std::runtime_error("hook broke");
  };
  // The core now reports an empty list. The model can only end up empty by asking again, which
  // proves that the reload still runs after the hook has thrown.
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{});
  auto f = model.deletePreset("A");
  settle(f);
  // The preset is already deleted when the hook runs, so its exception goes to the log and does
  // not fail the future.
  EXPECT_FALSE(f.failed());
  EXPECT_EQ(hooked, "A");
  EXPECT_EQ(logs, Strings{"PresetsListModel: onPresetDeleted(A) failed: hook broke"});
  EXPECT_TRUE(model.presets().empty());
}

TEST_F(PresetsListModelTest, AThrowingStoredHookIsLoggedAndTheListIsReloaded) {
  loadList({listedPreset("A")});
  std::string hooked;
  model.storedPresetHook = [&](const std::string& presetId) {
    hooked = presetId;
    throw std::runtime_error("hook broke");
  };
  // The hook gets the id from this answer. The caller passes only a URL, so the model learns the
  // stored id from the core.
  core.answer(id::add_preset_from_url, listedPreset("B"));
  core.answer(id::list_presets, std::vector<bridge::PresetSummary>{listedPreset("A"), listedPreset("B")});
  auto f = model.addFromUrl("https://presets.example/b.yaml");
  settle(f);
  EXPECT_FALSE(f.failed());
  EXPECT_EQ(hooked, "B");
  // The text is matched exactly, and its label is onPresetStored while the member is
  // storedPresetHook.
  EXPECT_EQ(logs, Strings{"PresetsListModel: onPresetStored(B) failed: hook broke"});
  EXPECT_EQ(model.presets().size(), 2u);
}

TEST_F(PresetsListModelTest, TheStarterPresetIsFoundOrInstalledFromThePack) {
  struct Case {
    const char* name;
    std::vector<bridge::PresetSummary> list;
    std::string want;
    int installs;
  };
  // A preset qualifies by its catalog id, not its name alone. Among those the starter's own name
  // wins over list order, as "Mine" comes first in the first case. "Russia Default" is passed over
  // even with the right catalog id, and without one it does not stop an install.
  const std::vector<Case> cases = {
      {"by its name",
       {listedPreset("Mine", "russian-default-all"), listedPreset("Russian Default All", "russian-default-all")},
       "Russian Default All",
       0},
      {"else the first",
       {listedPreset("Russia Default", "russian-default-all"), listedPreset("Mine", "russian-default-all")},
       "Mine",
       0},
      {"none stored", {listedPreset("Russia Default")}, "Russian Default All", 1},
      {"a numbered starter",
       {listedPreset("Russian Default All 2", "russian-default-all")},
       "Russian Default All 2",
       0},
  };
  core.answer(id::install_yaml_as_preset, listedPreset("Russian Default All", "russian-default-all"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loadList(c.list);
    // Calls add up over the cases, so each case compares with the count before it. Only the "none
    // stored" case installs, which makes the arguments read after the loop its own.
    const int before = core.calls(id::install_yaml_as_preset);
    auto f = model.ensureDefaultPreset();
    settle(f);
    ASSERT_FALSE(f.failed());
    EXPECT_EQ(f.get(), c.want);
    EXPECT_EQ(core.calls(id::install_yaml_as_preset) - before, c.installs);
  }
  // The shipped pack installs under its own name and the pack's id.
  const auto [yaml, name, catalog] = core.lastArgs<std::string, std::optional<std::string>, std::optional<std::string>>(
      id::install_yaml_as_preset);
  EXPECT_TRUE(yaml.starts_with("name: Russian Default All\n")) << yaml;
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(catalog, "russian-default-all");
}

TEST_F(PresetsListModelTest, TheStarterTakesANumberedNameWhenItsOwnIsTaken) {
  using InstallArgs = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  const auto lastInstall = [&] {
    return core.lastArgs<std::string, std::optional<std::string>, std::optional<std::string>>(
        id::install_yaml_as_preset);
  };
  // A user preset holds the name: installed numbered, with the pack's id.
  loadList({listedPreset("Russian Default All")});
  // The future's id comes from this canned answer whatever the model asked for, so the requested
  // name is checked separately in the call's arguments.
  core.answer(id::install_yaml_as_preset, listedPreset("Russian Default All 2", "russian-default-all"));
  auto numbered = model.ensureDefaultPreset();
  settle(numbered);
  ASSERT_FALSE(numbered.failed());
  EXPECT_EQ(numbered.get(), "Russian Default All 2");
  {
    const InstallArgs args = lastInstall();
    EXPECT_EQ(std::get<1>(args), "Russian Default All 2");
    EXPECT_EQ(std::get<2>(args), "russian-default-all");
  }

  // The core refuses the own name (a preset the list did not show yet):
  // the numbered install follows.
  loadList({});
  auto installs = core.hold(id::install_yaml_as_preset);
  auto fallback = model.ensureDefaultPreset();
  ASSERT_TRUE(runUntil([&] { return installs.waiting() == 1; }));
  // No name is passed on the first attempt, which leaves the naming to the pack.
  EXPECT_EQ(std::get<1>(lastInstall()), std::nullopt);
  installs.releaseWithError(bridge::WgError{bridge::WgError::PresetNameConflict{"Russian Default All"}});
  ASSERT_TRUE(runUntil([&] { return installs.waiting() == 1; }));
  // The list is still empty here, so the number comes from the refusal and not from a listed
  // preset.
  EXPECT_EQ(std::get<1>(lastInstall()), "Russian Default All 2");
  installs.releaseWith(listedPreset("Russian Default All 2", "russian-default-all"));
  settle(fallback);
  ASSERT_FALSE(fallback.failed());
  EXPECT_EQ(fallback.get(), "Russian Default All 2");
}

// "Russia Default" is not in the list, yet it is treated as taken and gets a 2. Only a preset that
// already has that id may keep it.
TEST_F(PresetsListModelTest, ANewRoutingPresetIsNeverNamedAfterTheRetiredPreset) {
  loadList({listedPreset("Work")});
  EXPECT_EQ(model.routingPresetName("Russia Default", std::nullopt, {}), "Russia Default 2");
  EXPECT_EQ(model.routingPresetName("Russia Default", "Russia Default", {}), "Russia Default");
}

}  // namespace
}  // namespace vexo::app::shell

namespace vexo::app::shell {
namespace {

// Both futures must be ready on return, as nothing here pumps an event loop. A missing asset gives
// a failed future rather than an exception, and asking again for the same path fails again.
TEST(LoadTextAsset, ReadsTheShippedPackOnceAndKeepsAFailure) {
  auto first = loadTextAsset(kStarterPackAsset);
  ASSERT_TRUE(first.ready());
  ASSERT_FALSE(first.failed());
  EXPECT_TRUE(first.get().starts_with("name: Russian Default All\n")) << first.get();
  EXPECT_NE(first.get().find("catalog_version:"), std::string::npos);
  auto missing = loadTextAsset("assets/presets/starter-packs/none.yaml");
  ASSERT_TRUE(missing.ready());
  EXPECT_TRUE(missing.failed());
  EXPECT_TRUE(loadTextAsset("assets/presets/starter-packs/none.yaml").failed());
}

}  // namespace
}  // namespace vexo::app::shell
