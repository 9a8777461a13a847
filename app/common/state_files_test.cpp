/*
 * Exercises the state file routines on real files in a folder made for each test. The tests plant
 * targets, siblings, links and folders, set their modification times, then compare contents and
 * the folder's full list of names. A fixed clock is passed where a name or an age must be exact.
 * Since the routines answer with settled futures, get() is called directly and no event loop runs.
 */
#include "app/common/state_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <QJsonDocument>
#include <gtest/gtest.h>

#include "platform/testing/test_files.hpp"

namespace vexo::app::common {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

class StateFilesTest : public ::testing::Test {
 protected:
  // The folder carries the test's name, which keeps the tests apart. The target is only a path
  // here; a test that needs the file creates it.
  void SetUp() override {
    dir_ = platform::testing::fresh_test_dir("state_files",
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    target_ = dir_ / "ui_prefs.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void put(const fs::path& path, const std::string& bytes) { platform::testing::write_test_file(path, bytes); }
  static std::string contents(const fs::path& path) { return platform::testing::read_test_file(path); }
  // The file's modification time set to `at` (a whole second).
  static void touch(const fs::path& path, system_clock::time_point at) {
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(at));
  }
  // Lists everything in the folder, so a forgotten temporary shows up as an extra name.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // get() rethrows a failure, which lets the tests use EXPECT_THROW on this helper.
  static std::optional<QString> read(const fs::path& target, const StateTextCheck& check = {}) {
    return readTextWithRecovery(target, check).get();
  }

  fs::path dir_;
  fs::path target_;
};

TEST_F(StateFilesTest, TempNamesFollowTheSiblingPatternAndNeverRepeat) {
  const auto at = system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  const StateFileClock fixed = [at] { return at; };
  const fs::path a = tempSiblingFor(target_, fixed);
  const fs::path b = tempSiblingFor(target_, fixed);
  EXPECT_NE(a, b);  // the same microsecond: the counter tells them apart
  // The prefix stops before the counter, because its value depends on how many names this process
  // has taken already.
  const std::string prefix = target_.string() + "." + std::to_string(::getpid()) + "-1700000000123456-";
  EXPECT_TRUE(a.string().starts_with(prefix)) << a;
  EXPECT_TRUE(isTempSiblingName(QString::fromStdString(a.filename().string()), "ui_prefs.json"));
  EXPECT_FALSE(fs::exists(a));
}

TEST_F(StateFilesTest, SiblingNamesTable) {
  struct Row {
    const char* name;
    const char* target;
    bool sibling;
  };
  // The last rows fail if the target's name is treated as a pattern: "a+b" would then match "aab",
  // and "[1]" would match a plain "1". "xui_prefs.json.tmp" checks that the target's name must
  // stand at the start.
  const Row rows[] = {
      {"ui_prefs.json.tmp", "ui_prefs.json", true},
      {"ui_prefs.json.1-100-0.tmp", "ui_prefs.json", true},
      {"ui_prefs.json.12-1700000000000000-42.tmp", "ui_prefs.json", true},
      {"ui_prefs.json.1-2.tmp", "ui_prefs.json", false},
      {"ui_prefs.json.a-1-2.tmp", "ui_prefs.json", false},
      {"ui_prefs.json.1-2-3-4.tmp", "ui_prefs.json", false},
      {"ui_prefs.json.1--2.tmp", "ui_prefs.json", false},
      {"ui_prefs.json.bak", "ui_prefs.json", false},
      {"UI_PREFS.json.tmp", "ui_prefs.json", false},
      {"ui_prefs.json.1-2-3.TMP", "ui_prefs.json", false},
      {"ui_prefs.json.١-2-3.tmp", "ui_prefs.json", false},  // an Arabic-Indic digit
      {"a+b[1].json.1-2-3.tmp", "a+b[1].json", true},
      {"aab[1].json.1-2-3.tmp", "a+b[1].json", false},
      {"a+b1.json.1-2-3.tmp", "a+b[1].json", false},
      {"xui_prefs.json.tmp", "ui_prefs.json", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isTempSiblingName(QString::fromUtf8(row.name), QString::fromUtf8(row.target)), row.sibling) << row.name;
  }
}

TEST_F(StateFilesTest, WriteReplacesTheTargetUserOnlyAndLeavesNoTemporary) {
  put(target_, "old");
  writeTextAtomically(target_, QStringLiteral("{\"locale\":\"ru\"} ✓")).get();
  // The check mark is three bytes in UTF-8, so this compares the stored bytes and not only the
  // decoded text.
  EXPECT_EQ(contents(target_), "{\"locale\":\"ru\"} \xE2\x9C\x93");
  EXPECT_EQ(names(), std::set<std::string>{"ui_prefs.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFilesTest, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  const fs::path target = dir_ / "missing" / "appearance.json";
  auto done = writeTextAtomically(target, QStringLiteral("{}"));
  ASSERT_TRUE(done.failed());
  EXPECT_THROW(done.get(), StateFileError);
  // The write does not create the folder; that remains the owner's task.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StateFilesTest, FailedWriteKeepsTheTargetAndRunsNoSweep) {
  put(target_, "kept");
  const fs::path stale = dir_ / "ui_prefs.json.1-1-1.tmp";
  put(stale, "stale");
  touch(stale, system_clock::now() - seconds(3600));
  // The target is a folder: the rename over it is refused.
  const fs::path folder_target = dir_ / "ui_prefs.json";
  fs::remove(folder_target);
  fs::create_directory(folder_target);
  auto done = writeTextAtomically(folder_target, QStringLiteral("new"));
  EXPECT_TRUE(done.failed());
  // At an hour old the stale sibling would have gone in any sweep, so its presence shows that none
  // ran. The absence of a third name shows that the failed write removed its own temporary.
  EXPECT_EQ(names(), (std::set<std::string>{"ui_prefs.json", "ui_prefs.json.1-1-1.tmp"}));
}

TEST_F(StateFilesTest, TheTemporaryIsNeverWrittenThroughAPlantedLink) {
  // Whoever guesses the next name and plants a link there gets it removed,
  // not followed: the file it points to stays as it was.
  const auto at = system_clock::time_point(std::chrono::microseconds(5'000'000));
  const StateFileClock fixed = [at] { return at; };
  const fs::path victim = dir_ / "victim";
  put(victim, "precious");
  // Asking for a name uses up one counter value, so the write below gets the following one.
  const fs::path guess = tempSiblingFor(target_, fixed);
  // The counter moved on; plant links for the next few names.
  for (int i = 1; i <= 3; ++i) {
    // If the guess ended in "-7.tmp", stoi reads 7 and stops at the dot; the links then take 8, 9
    // and 10, and the write's first name is the one with 8.
    std::string name = guess.string();
    const auto dash = name.rfind('-');
    const int counter = std::stoi(name.substr(dash + 1));
    fs::create_symlink(victim, name.substr(0, dash + 1) + std::to_string(counter + i) + ".tmp");
  }
  writeTextAtomically(target_, QStringLiteral("state"), fixed).get();
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_EQ(contents(target_), "state");
  EXPECT_FALSE(fs::is_symlink(target_));
}

TEST_F(StateFilesTest, SweepAfterAWriteRemovesOnlySiblingsOlderThanTenMinutes) {
  // File ages are set relative to this fixed time, so the real clock has no influence on which
  // ones count as stale.
  const auto now = system_clock::time_point(seconds(2'000'000'000));
  const StateFileClock fixed = [now] { return now; };
  struct Row {
    const char* name;
    int age;
    bool kept;
  };
  // 601 seconds is past the limit and 600 is not, because the comparison is strict. The last two
  // rows are old enough but do not carry a sibling's name for this target.
  const Row rows[] = {
      {"ui_prefs.json.1-1-1.tmp", 601, false}, {"ui_prefs.json.tmp", 3600, false},
      {"ui_prefs.json.1-1-2.tmp", 600, true},  {"ui_prefs.json.1-1-3.tmp", 10, true},
      {"ui_prefs.json.bak", 3600, true},       {"other.json.1-1-1.tmp", 3600, true},
  };
  for (const Row& row : rows) {
    put(dir_ / row.name, "x");
    touch(dir_ / row.name, now - seconds(row.age));
  }
  fs::create_directory(dir_ / "ui_prefs.json.9-9-9.tmp");  // a folder is no sibling
  touch(dir_ / "ui_prefs.json.9-9-9.tmp", now - seconds(3600));
  writeTextAtomically(target_, QStringLiteral("{}"), fixed).get();
  for (const Row& row : rows) EXPECT_EQ(fs::exists(dir_ / row.name), row.kept) << row.name;
  // An empty folder could be deleted by fs::remove, so it survives only because the listing takes
  // regular files alone.
  EXPECT_TRUE(fs::is_directory(dir_ / "ui_prefs.json.9-9-9.tmp"));
}

TEST_F(StateFilesTest, ReadGivesNothingWithoutTargetSiblingsOrFolder) {
  EXPECT_EQ(read(target_), std::nullopt);
  // Here even the parent folder is missing, which counts as no siblings and not as a failure.
  EXPECT_EQ(read(dir_ / "gone" / "ui_prefs.json"), std::nullopt);
  EXPECT_TRUE(listTempSiblings(dir_ / "gone" / "ui_prefs.json").get().empty());
}

TEST_F(StateFilesTest, ReadReturnsTheTargetAsWrittenNotTrimmed) {
  put(target_, "  {\"a\":1}\n");
  put(dir_ / "ui_prefs.json.1-1-1.tmp", "{\"b\":2}");
  // Trimming serves only the blank test; the returned text keeps its leading spaces and line
  // break. The sibling is untouched because a target with content ends the read before any
  // listing.
  EXPECT_EQ(read(target_), QStringLiteral("  {\"a\":1}\n"));
  EXPECT_TRUE(fs::exists(dir_ / "ui_prefs.json.1-1-1.tmp"));
}

TEST_F(StateFilesTest, BlankTargetRecoversTheNewestNonBlankSibling) {
  put(target_, " \n\t");
  const auto base = system_clock::now() - seconds(30);
  // This sibling is ten seconds newer and is tried first, but it holds only spaces, so the search
  // moves on to the older one.
  put(dir_ / "ui_prefs.json.1-100-0.tmp", "   ");
  touch(dir_ / "ui_prefs.json.1-100-0.tmp", base + seconds(10));
  put(dir_ / "ui_prefs.json.1-90-0.tmp", "{\"older\":true}");
  touch(dir_ / "ui_prefs.json.1-90-0.tmp", base);
  EXPECT_EQ(read(target_), QStringLiteral("{\"older\":true}"));
  EXPECT_EQ(contents(target_), "{\"older\":true}");
  // The recovered sibling was renamed, so its old name is gone, while the blank one stays: a read
  // deletes nothing.
  EXPECT_EQ(names(), (std::set<std::string>{"ui_prefs.json", "ui_prefs.json.1-100-0.tmp"}));
}

TEST_F(StateFilesTest, RecoverySkipsASiblingTheOwnersCheckRefuses) {
  // The newest sibling was cut short by a crash before its flush.
  const auto base = system_clock::now() - seconds(30);
  put(dir_ / "ui_prefs.json.1-2-0.tmp", "{\"locale\":");
  touch(dir_ / "ui_prefs.json.1-2-0.tmp", base + seconds(5));
  put(dir_ / "ui_prefs.json.1-1-0.tmp", "{\"locale\":\"de\"}");
  touch(dir_ / "ui_prefs.json.1-1-0.tmp", base);
  // QJsonDocument::fromJson gives a null document on a parse error, so the text that ends after
  // "locale": is refused. Without a check that sibling would win, being newer and not blank.
  const StateTextCheck parses = [](const QString& t) { return !QJsonDocument::fromJson(t.toUtf8()).isNull(); };
  EXPECT_EQ(read(target_, parses), QStringLiteral("{\"locale\":\"de\"}"));
  EXPECT_TRUE(fs::exists(dir_ / "ui_prefs.json.1-2-0.tmp"));
}

TEST_F(StateFilesTest, RecoveryTakesTheBareTmpSiblingAndSkipsLinksAndBadUtf8) {
  const auto base = system_clock::now() - seconds(30);
  const fs::path outside = dir_ / "outside";
  put(outside, "{\"planted\":1}");
  // The name fits the pattern, but the entry is a link, so the listing leaves it out before any
  // content is read.
  fs::create_symlink(outside, dir_ / "ui_prefs.json.3-3-3.tmp");
  // The byte 0xFF never occurs in UTF-8, so this newer sibling is read, fails to decode and is
  // passed over for the bare one.
  put(dir_ / "ui_prefs.json.2-2-2.tmp", "\xff\xfe{}");
  touch(dir_ / "ui_prefs.json.2-2-2.tmp", base + seconds(5));
  put(dir_ / "ui_prefs.json.tmp", "{\"bare\":1}");
  touch(dir_ / "ui_prefs.json.tmp", base);
  EXPECT_EQ(read(target_), QStringLiteral("{\"bare\":1}"));
  EXPECT_FALSE(fs::is_symlink(target_));
}

TEST_F(StateFilesTest, UnreadableTargetsReachTheCaller) {
  put(target_, "\xc3\x28");  // not UTF-8
  EXPECT_THROW(read(target_), StateFileError);
  fs::remove(target_);
  ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0);  // never blocks on a FIFO
  EXPECT_THROW(read(target_), StateFileError);
  fs::remove(target_);
  {
    std::ofstream big(target_, std::ios::binary);
    // Seeking to 8388608 and writing one byte gives a size of 8388609, one over the limit. The
    // enclosing block closes the stream, so the byte is in the file before the read.
    big.seekp(static_cast<std::streamoff>(kStateFileMaxBytes));
    big.put('}');
  }
  EXPECT_THROW(read(target_), StateFileError);
}

}  // namespace
}  // namespace vexo::app::common
