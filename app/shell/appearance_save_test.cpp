/*
 * Checks the appearance format and the save chain in two groups. The AppearanceFile tests work on
 * strings alone: encoding, round trip, and what a damaged or foreign text may change. The
 * AppearanceSave tests write real files, each in its own folder, and wait on pendingSave() before
 * reading them back. They cover the order of writes, going on after a failure, and notifying
 * before writing.
 */
#include "app/shell/appearance_save.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app/common/state_files.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

// Deletes what an earlier run left in the folder, so each test needs its own name. VEXO_TEST_TMP
// moves the base folder away from /tmp.
std::filesystem::path appearanceTestDir(const char* name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / "appearance_save" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string appearanceSlurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bridge::Future<void> appearanceAtomicWrite(const std::filesystem::path& p, const QString& text) {
  return common::writeTextAtomically(p, text);
}

// The state files answer on the event thread; a save is done once its
// future has settled.
void appearanceSettle(const AppearanceSaveChain& chain) {
  ASSERT_TRUE(testing::runUntil([&] { return chain.pendingSave().ready(); }));
}

// The whole string is compared because key order is part of the format. The round trip uses
// settings that differ from the defaults in all six fields, so a field lost on either side would
// show.
TEST(AppearanceFile, EncodesEveryChoiceByNameInKeyOrder) {
  EXPECT_EQ(encodeAppearance({}), R"({"mode":"dark","accent":"mint","density":"standard","showThroughput":true,)"
                                  R"("showActivity":true,"autoExplained":false})");
  AppearanceSettings s{AppThemeMode::warm, AppAccent::gold, AppDensity::compact, false, false, true};
  AppearanceSettings back;
  ASSERT_TRUE(applyStoredAppearance(encodeAppearance(s), back));
  EXPECT_EQ(back, s);
}

// Each case starts from a fresh copy of start and checks two things: whether the text was a JSON
// object at all, and which fields changed. A true result does not mean that anything was taken.
TEST(AppearanceFile, StoredTextsChangeOnlyWhatTheyRightlyHold) {
  const AppearanceSettings start{AppThemeMode::light, AppAccent::cyan, AppDensity::comfy, true, false, false};
  const struct {
    const char* text;
    bool object;
    AppearanceSettings expected;
  } cases[] = {
      {R"({"mode":"warm"})", true, {AppThemeMode::warm, AppAccent::cyan, AppDensity::comfy, true, false, false}},
      // Unknown names, names of another enumeration, wrong JSON types: kept.
      {R"({"mode":"sepia","accent":"compact","density":3})", true, start},
      {R"({"showThroughput":"false","showActivity":1,"autoExplained":null})", true, start},
      {R"({"showActivity":true,"autoExplained":true,"accent":"red"})",
       true,
       {AppThemeMode::light, AppAccent::red, AppDensity::comfy, true, true, true}},
      {R"({"Mode":"dark"})", true, start},  // names are matched exactly
      {R"(["dark"])", false, start},
      {R"({"mode":"dark")", false, start},  // cut short
      {"", false, start},
  };
  for (const auto& c : cases) {
    AppearanceSettings s = start;
    EXPECT_EQ(applyStoredAppearance(c.text, s), c.object) << c.text;
    EXPECT_EQ(s, c.expected) << c.text;
  }
}

// The same settings object is changed between saves without waiting. The first text must still say
// "mint" and the second "lime" with density "standard", which shows that each save keeps the state
// it was queued with.
TEST(AppearanceSave, QuickChangesAreWrittenInOrderAndTheFileEndsWithTheLast) {
  const auto dir = appearanceTestDir("order");
  const auto file = dir / "appearance.json";
  std::mutex m;
  std::vector<std::string> writes;
  AppearanceSaveChain chain([&] { return file; },
                            [&](const std::filesystem::path& p, const QString& text) {
                              // Guards the list in case the writer runs on another thread than the
                              // test.
                              std::lock_guard lock(m);
                              writes.push_back(text.toStdString());
                              return appearanceAtomicWrite(p, text);
                            });
  AppearanceSettings s;
  int notified = 0;
  auto notify = [&] { ++notified; };
  s.mode = AppThemeMode::light;
  saveAppearance(s, notify, chain);
  s.accent = AppAccent::lime;
  saveAppearance(s, notify, chain);
  s.density = AppDensity::compact;
  saveAppearance(s, notify, chain);
  appearanceSettle(chain);
  EXPECT_EQ(notified, 3);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find(R"("mode":"light","accent":"mint","density":"standard")"), std::string::npos);
  EXPECT_NE(writes[1].find(R"("mode":"light","accent":"lime","density":"standard")"), std::string::npos);
  EXPECT_EQ(appearanceSlurp(file), encodeAppearance(s));
  AppearanceSettings back;
  ASSERT_TRUE(applyStoredAppearance(appearanceSlurp(file), back));
  EXPECT_EQ(back, s);
}

// The first write fails and the second goes to the real file, so the chain must log one line and
// still carry out the next save.
TEST(AppearanceSave, AFailedWriteLogsOnceAndTheNextChangeIsStillWritten) {
  const auto dir = appearanceTestDir("failure");
  const auto file = dir / "appearance.json";
  std::atomic<int> attempt{0};
  std::mutex m;
  std::vector<std::string> log;
  AppearanceSaveChain chain([&] { return file; },
                            [&](const std::filesystem::path& p, const QString& text) {
                              // The first write goes to a folder that does not exist.
                              if (attempt++ == 0)
                                return appearanceAtomicWrite(dir / "missing" / "appearance.json", text);
                              // The failing branch above is taken once: attempt++ yields the old
                              // value, 0 for the first write and 1 for the second.
                              return appearanceAtomicWrite(p, text);
                            },
                            [&](const std::string& line) {
                              std::lock_guard lock(m);
                              log.push_back(line);
                            });
  AppearanceSettings s;
  s.accent = AppAccent::red;
  // An empty notify function is allowed and is simply skipped.
  saveAppearance(s, {}, chain);
  s.accent = AppAccent::violet;
  saveAppearance(s, {}, chain);
  appearanceSettle(chain);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("[AppearanceModel] could not save: ", 0), 0u) << log[0];
  EXPECT_EQ(appearanceSlurp(file), encodeAppearance(s));
}

// The listener reads the file while it is being notified and must find the old text, as the new
// write is queued only after it returns.
TEST(AppearanceSave, ListenersHearOfTheChangeBeforeTheFileHoldsIt) {
  const auto dir = appearanceTestDir("notify_first");
  const auto file = dir / "appearance.json";
  AppearanceSaveChain chain([&] { return file; });  // writeTextAtomically
  AppearanceSettings s;
  // Puts a first version on disk, so that the listener has an older text to find.
  saveAppearance(s, {}, chain);
  appearanceSettle(chain);
  const std::string before = appearanceSlurp(file);
  s.mode = AppThemeMode::system;
  std::string seenByListener;
  saveAppearance(
      s, [&] { seenByListener = appearanceSlurp(file); }, chain);
  appearanceSettle(chain);
  EXPECT_EQ(seenByListener, before);
  EXPECT_EQ(appearanceSlurp(file), encodeAppearance(s));
}

}  // namespace
}  // namespace vexo::app::shell
