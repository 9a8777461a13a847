/*
 * Runs AppearanceModel with its default writer on a real file in a temporary folder. The tests
 * cover what load() accepts, when listeners are notified, and when a file is written at all. Reads
 * and writes finish in the background, so a test waits for the matching future before it looks at
 * the result.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/appearance_model.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

template <class T>
void settleAppearance(const bridge::Future<T>& f) {
  ASSERT_TRUE(runUntil([&] { return f.ready(); }));
}

std::string appearanceFileText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppearanceModelTest : public ::testing::Test {
 protected:
  fs::path file() const { return fs::path(dir.path().toStdString()) / "appearance.json"; }
  QTemporaryDir dir;
  std::vector<std::string> logs;
  // The path is worked out on each request. dir and logs are declared before the model, so they
  // outlive it and the callbacks stay valid.
  AppearanceModel model{[this] { return file(); }, {}, [this](const std::string& l) { logs.push_back(l); }};
};

// The first four checks fix the starting values, so that a kept value can be told from a loaded
// one.
TEST_F(AppearanceModelTest, LoadTakesKnownNamesAndBooleansOnly) {
  EXPECT_EQ(model.mode(), common::AppThemeMode::dark);
  EXPECT_EQ(model.accent(), common::AppAccent::mint);
  EXPECT_TRUE(model.showThroughput());
  EXPECT_FALSE(model.autoExplained());
  int notifications = 0;
  QObject::connect(&model, &AppearanceModel::changed, [&] { ++notifications; });
  auto missing = model.load();  // no file: nothing changes, listeners still hear
  settleAppearance(missing);
  EXPECT_EQ(notifications, 1);
  // The temporary stream closes at the end of this statement, so the text is on disk before load()
  // reads it. Of the four keys, "nope" and "yes" are ignored while mode and autoExplained are
  // taken.
  std::ofstream(file()) << R"({"mode":"light","accent":"nope","showThroughput":"yes","autoExplained":true})";
  auto load = model.load();
  settleAppearance(load);
  EXPECT_EQ(model.mode(), common::AppThemeMode::light);
  EXPECT_EQ(model.accent(), common::AppAccent::mint);
  EXPECT_TRUE(model.showThroughput());
  EXPECT_TRUE(model.autoExplained());
  EXPECT_EQ(notifications, 2);
}

TEST_F(AppearanceModelTest, EachChangeNotifiesAtOnceAndTheFileEndsWithTheLast) {
  int notifications = 0;
  QObject::connect(&model, &AppearanceModel::changed, [&] { ++notifications; });
  model.setMode(common::AppThemeMode::light);
  model.setDensity(common::AppDensity::compact);
  model.setShowActivity(false);
  EXPECT_EQ(notifications, 3);
  // Waiting for the last save is enough, because each one starts only after the one before it has
  // ended.
  settleAppearance(model.pendingSave());
  EXPECT_EQ(appearanceFileText(file()), encodeAppearance(model.settings()));
  EXPECT_TRUE(logs.empty());
}

// No wait is needed before checking the file: setters given the current value return before
// anything is queued.
TEST_F(AppearanceModelTest, TheStoredValueAgainChangesNothing) {
  int notifications = 0;
  QObject::connect(&model, &AppearanceModel::changed, [&] { ++notifications; });
  model.setMode(model.mode());
  model.setAccent(model.accent());
  model.setDensity(model.density());
  model.setShowThroughput(model.showThroughput());
  model.setShowActivity(model.showActivity());
  model.setAutoExplained(model.autoExplained());
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace vexo::app::shell
