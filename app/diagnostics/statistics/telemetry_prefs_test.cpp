/*
 * Checks the statistics switch from the stored text up to TelemetryModel, using real files in a
 * temporary folder. The parse test works on texts alone; the fixture's tests start a future, wait
 * for it with settleTelemetry and then look at the model or the file. File contents are read past
 * TelemetryPrefs, so these checks see what reached the disk and not what the class answers.
 */
#include "app/diagnostics/statistics/telemetry_prefs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QTemporaryDir>

#include "app/diagnostics/statistics/serialized_per_file.hpp"
#include "app/diagnostics/statistics/telemetry_model.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace telemetry_prefs_test {

// A future that failed is ready as well, so a true answer does not mean success; get() has to be
// called to see the exception.
template <class T>
bool settleTelemetry(const bridge::Future<T>& f) {
  return app::testing::runUntil([&] { return f.ready(); });
}

// A file that cannot be opened gives an empty text, which parseTelemetryPrefs turns into an empty
// object.
std::string readTelemetryFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ConsentCase {
  const char* name;
  std::optional<std::string> text;
  bool allowed;
  TelemetryMap map;
};

TEST(TelemetryPrefsParse, StatisticsAreOnOnlyForAStoredTrue) {
  // An object keeps a wrongly typed "enabled" as it is and merely reads as off, while a text that
  // does not parse, or is no object, is replaced by {"enabled": false}.
  const ConsentCase cases[] = {
      {"no file", std::nullopt, false, TelemetryMap::object()},
      {"blank", std::string(" \n"), false, TelemetryMap::object()},
      {"no key", std::string(R"({"crashMarker":"x"})"), false, TelemetryMap{{"crashMarker", "x"}}},
      {"true", std::string(R"({"enabled":true})"), true, TelemetryMap{{"enabled", true}}},
      {"false", std::string(R"({"enabled":false})"), false, TelemetryMap{{"enabled", false}}},
      {"text", std::string(R"({"enabled":"true"})"), false, TelemetryMap{{"enabled", "true"}}},
      {"number", std::string(R"({"enabled":1})"), false, TelemetryMap{{"enabled", 1}}},
      {"null", std::string(R"({"enabled":null})"), false, TelemetryMap{{"enabled", nullptr}}},
      {"not JSON", std::string("{\"enabled\":tr"), false, TelemetryMap{{"enabled", false}}},
      {"a list", std::string("[true]"), false, TelemetryMap{{"enabled", false}}},
  };
  for (const ConsentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TelemetryMap map = parseTelemetryPrefs(c.text);
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(telemetryEnabled(map), c.allowed);
  }
}

class TelemetryPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::testing::ensureQtApp();
    ASSERT_TRUE(dir_.isValid());
    // open() also creates the diagnostics folder, which the tests that write the file by hand rely
    // on.
    prefs_ = TelemetryPrefs::open(dir_.path().toStdString());
  }

  // GoogleTest builds a new fixture for each test, so each one starts in an empty folder.
  QTemporaryDir dir_;
  std::shared_ptr<TelemetryPrefs> prefs_;
};

TEST_F(TelemetryPrefsTest, PlacesTheFileInTheDiagnosticsFolder) {
  EXPECT_EQ(prefs_->file(), std::filesystem::path(dir_.path().toStdString()) / "diagnostics" / "telemetry.json");
  EXPECT_TRUE(std::filesystem::is_directory(prefs_->file().parent_path()));
}

TEST_F(TelemetryPrefsTest, WithoutConsentNothingIsWritten) {
  // The empty log sink is allowed: the model tests it before calling it.
  TelemetryModel consent(prefs_, {});
  auto loading = consent.load();
  ASSERT_TRUE(settleTelemetry(loading));
  EXPECT_FALSE(consent.enabled());

  auto marking = prefs_->setCrashMarker("-340d631b7bdddcdb");
  ASSERT_TRUE(settleTelemetry(marking));
  auto editing = prefs_->update([](TelemetryMap& map) {
    map["period"] = TelemetryMap{{"day", "2026-01-01"}};
    return true;
  });
  ASSERT_TRUE(settleTelemetry(editing));
  // That no file exists shows that changeMap stopped at the switch check, before the write;
  // writing an unchanged map would have created one.
  EXPECT_FALSE(std::filesystem::exists(prefs_->file()));
}

TEST_F(TelemetryPrefsTest, OnlyTheSwitchStoresConsentAndDecliningDropsTheDay) {
  TelemetryModel consent(prefs_, {});
  int notices = 0;
  QObject::connect(&consent, &TelemetryModel::changed, [&] { ++notices; });
  auto on = consent.setEnabled(true);
  ASSERT_TRUE(settleTelemetry(on));
  EXPECT_NO_THROW(on.get());
  EXPECT_TRUE(consent.enabled());
  // A save that succeeds notifies once, before the write.
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(parseTelemetryPrefs(readTelemetryFile(prefs_->file())), (TelemetryMap{{"enabled", true}}));

  auto marking = prefs_->setCrashMarker("08d59807b575ec6d");
  ASSERT_TRUE(settleTelemetry(marking));
  auto editing = prefs_->update([](TelemetryMap& map) {
    map["period"] = TelemetryMap{{"day", "2026-01-01"}};
    return true;
  });
  ASSERT_TRUE(settleTelemetry(editing));
  auto marker = prefs_->crashMarker();
  ASSERT_TRUE(settleTelemetry(marker));
  EXPECT_EQ(marker.get(), std::optional<std::string>("08d59807b575ec6d"));

  auto off = consent.setEnabled(false);
  ASSERT_TRUE(settleTelemetry(off));
  // ordered_json compares keys in their order. "enabled" was stored first and keeps its place when
  // overwritten, so it has to come first here too.
  EXPECT_EQ(parseTelemetryPrefs(readTelemetryFile(prefs_->file())),
            (TelemetryMap{{"enabled", false}, {"crashMarker", "08d59807b575ec6d"}}));

  // A later load reads what is stored.
  TelemetryModel again(prefs_, {});
  auto loading = again.load();
  ASSERT_TRUE(settleTelemetry(loading));
  EXPECT_FALSE(again.enabled());
}

TEST_F(TelemetryPrefsTest, AnUnreadableFileIsNoConsentAndOnlyTheSwitchReplacesIt) {
  // The bytes 0xff and 0xfe never occur in UTF-8, so the file reads as off in spite of the true it
  // contains.
  std::ofstream(prefs_->file(), std::ios::binary) << "{\"enabled\":true,\"x\":\"\xff\xfe\"}";
  TelemetryModel consent(prefs_, {});
  auto loading = consent.load();
  ASSERT_TRUE(settleTelemetry(loading));
  EXPECT_FALSE(consent.enabled());
  auto marking = prefs_->setCrashMarker("08d59807b575ec6d");
  ASSERT_TRUE(settleTelemetry(marking));
  // An edit skipped because the switch is off is no failure.
  EXPECT_NO_THROW(marking.get());
  EXPECT_EQ(readTelemetryFile(prefs_->file()), "{\"enabled\":true,\"x\":\"\xff\xfe\"}");
  auto on = consent.setEnabled(true);
  ASSERT_TRUE(settleTelemetry(on));
  // "x" is gone, because the edit started from {"enabled": false} and not from the old content.
  EXPECT_EQ(parseTelemetryPrefs(readTelemetryFile(prefs_->file())), (TelemetryMap{{"enabled", true}}));
}

TEST_F(TelemetryPrefsTest, AFailedSaveTurnsTheSwitchBackAndReachesTheCaller) {
  // The diagnostics folder is a file: nothing can be written below it.
  std::filesystem::remove_all(prefs_->file().parent_path());
  // With a plain file in the folder's place, neither creating the folder nor writing below it can
  // succeed.
  std::ofstream(prefs_->file().parent_path()) << "x";
  std::vector<std::string> lines;
  TelemetryModel consent(prefs_, [&](const std::string& line) { lines.push_back(line); });
  std::vector<bool> seen;
  QObject::connect(&consent, &TelemetryModel::changed, [&] { seen.push_back(consent.enabled()); });
  auto on = consent.setEnabled(true);
  ASSERT_TRUE(settleTelemetry(on));
  EXPECT_ANY_THROW(on.get());
  // The true comes from the notice sent before the write, the false from the one sent after the
  // failure, when no stored yes was found.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_FALSE(consent.enabled());
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 compares the start of the line alone, which leaves the error's type name
  // open.
  EXPECT_EQ(lines[0].rfind("telemetry: the statistics switch was not saved (", 0), 0u);
}

TEST_F(TelemetryPrefsTest, TheModelShowsTodaysStoredRecordOnlyWhileOn) {
  TelemetryModel model(prefs_, {});
  ASSERT_TRUE(settleTelemetry(model.setEnabled(true)));
  DayStatistics day("2026-01-01");
  day.crashes = 2;
  ASSERT_TRUE(settleTelemetry(prefs_->storePeriod(day)));
  // setEnabled does not read the day, so today() stays empty until load() has run.
  ASSERT_TRUE(settleTelemetry(model.load()));
  ASSERT_TRUE(model.today().has_value());
  EXPECT_EQ(model.today()->crashes, 2);
  ASSERT_TRUE(settleTelemetry(model.setEnabled(false)));
  // Switching off empties today() without another load().
  EXPECT_FALSE(model.today().has_value());
  ASSERT_TRUE(settleTelemetry(prefs_->storePeriod(day)));  // off: not stored
  EXPECT_FALSE(parseTelemetryPrefs(readTelemetryFile(prefs_->file())).contains("period"));
}

// Two owners of one file (the switch and a recorder) never lose each
// other's change, and one step's failure stays its own.
TEST_F(TelemetryPrefsTest, ChangesOfOneFileRunInCallOrderWhoeverOpenedIt) {
  // A second object on the same path: the queue has to go by the file and not by the object.
  TelemetryPrefs other(prefs_->file());
  std::vector<int> order;
  // Holds the first step unfinished until set_value(), so the later calls must wait behind it.
  bridge::Promise<void> gate;
  auto first = runSerializedPerFile(prefs_->file(), [&] {
    order.push_back(1);
    return gate.future();
  });
  auto enabling = other.setEnabled(true);
  // The same file spelled with ".." has to join the same queue.
  auto failing = runSerializedPerFile(dir_.path().toStdString() + "/diagnostics/../diagnostics/telemetry.json",
                                      [&]() -> bridge::Future<void> {
                                        order.push_back(2);
                                        // The lambda has no co_await or co_return, so this is
                                        // thrown straight out of the call and not through a
                                        // future; it still has to end up in `failing` alone.
                                        throw std::runtime_error("step failed");
                                      });
  auto marking = prefs_->setCrashMarker("m");
  app::testing::runPending();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_FALSE(enabling.ready());
  gate.set_value();
  // The last step queued, so the earlier ones have run once it is ready.
  ASSERT_TRUE(settleTelemetry(marking));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_ANY_THROW(failing.get());
  EXPECT_NO_THROW(marking.get());
  EXPECT_EQ(parseTelemetryPrefs(readTelemetryFile(prefs_->file())),
            (TelemetryMap{{"enabled", true}, {"crashMarker", "m"}}));
}

}  // namespace telemetry_prefs_test
}  // namespace vexo::app::diagnostics
