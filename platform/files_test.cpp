/*
 * Exercises the file helpers against a real folder, a fresh one for each test, and judges them by
 * what is left on disk. Most checks come in pairs: the content of the target, then the full list
 * of names in the folder, which exposes a forgotten temporary. Failures are provoked through the
 * system itself, with a file-size limit, a non-empty folder in the way, planted links, FIFOs and
 * missing folders. Process-wide settings such as the umask and the current folder are put back,
 * because later tests run in the same process.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order, and the tests compare the result with
// literal lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat so that a link is judged itself and not through its target. The mask 0777 drops the
// file type and keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets the file-creation mask for one scope.
class Umask {
 public:
  // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
  // the whole process, so the destructor restores it even when an ASSERT leaves the test early.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicReplace, WritesTheWholeContentWithTheRequestedMode) {
  auto dir = testing::fresh_test_dir("files", "mode");
  auto target = dir / "x.json";
  // The mode asked for, whatever the creation mask would take away.
  Umask mask(0077);
  struct Case {
    fs::perms mode;
    unsigned want;
  };
  // Under mask 0077 a file merely created with 0640 or 0644 would end up as 0600, so the last two
  // cases pass only if the mode is set regardless of the mask.
  for (const auto& c :
       {Case{kUserOnlyFile, 0600u}, Case{kUserOnlyFile | fs::perms::group_read, 0640u}, Case{fs::perms(0644), 0644u}}) {
    ASSERT_TRUE(replace_file_atomically(target, "first, longer", c.mode));
    // Shorter than the content before it: writing over the old file in place without truncation
    // would leave its tail behind.
    ASSERT_TRUE(replace_file_atomically(target, "second", c.mode));
    EXPECT_EQ(testing::read_test_file(target), "second");
    EXPECT_EQ(mode_of(target), c.want);
  }
  // Six replacements have run by now, and none may leave its temporary.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});

  std::vector<std::uint8_t> bytes{0, 1, 2, 255};
  ASSERT_TRUE(replace_file_atomically(target, bytes));
  // The explicit length is needed because the content starts with a NUL byte, at which a plain
  // literal would end.
  EXPECT_EQ(testing::read_test_file(target), std::string("\0\1\2\xff", 4));
}

TEST(AtomicReplace, StreamsThroughATemporaryBesideTheTarget) {
  auto dir = testing::fresh_test_dir("files", "stream");
  auto target = dir / "x.json";
  auto writer = AtomicFileWriter::create(target);
  ASSERT_TRUE(writer) << writer.error().message();
  const fs::path temp = writer->temp_path();
  // The temporary has to share the target's folder, because a rename cannot cross file systems.
  EXPECT_EQ(temp.parent_path(), dir);
  auto name = temp.filename().string();
  EXPECT_TRUE(name.starts_with("x.json." + std::to_string(::getpid()) + ".")) << name;
  EXPECT_TRUE(name.ends_with(".tmp")) << name;
  EXPECT_EQ(mode_of(temp), 0600u);
  ASSERT_TRUE(writer->write("part one, "));
  ASSERT_TRUE(writer->write("part two"));
  EXPECT_FALSE(fs::exists(target));  // nothing shows before the commit
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(testing::read_test_file(target), "part one, part two");
  EXPECT_FALSE(fs::exists(temp));

  // Names are fresh every time.
  EXPECT_NE(temp_sibling_path(target), temp_sibling_path(target));
  EXPECT_EQ(temp_sibling_path("plain").parent_path(), fs::path());
}

TEST(AtomicReplace, AFailureKeepsTheOldFileAndRemovesTheTemporary) {
  auto dir = testing::fresh_test_dir("files", "failure");
  auto target = dir / "x.json";
  ASSERT_TRUE(replace_file_atomically(target, "old"));

  {  // A writer dropped before its commit.
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("half"));
  }
  EXPECT_EQ(testing::read_test_file(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});

  {  // A write the system refuses half-way: a file-size limit stands in for
     // a full disk.
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with EFBIG instead.
    auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so an unprivileged process can raise it again. Of the 4096
    // bytes the first 1024 fit, so the failure meets a temporary that is already partly written.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = replace_file_atomically(target, std::string(4096, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_signal);
    // Checked only after the limit and the signal handler are back: a failed ASSERT returns at
    // once, and the small limit would then hit later tests.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EFBIG);
    EXPECT_TRUE(result.error().what.starts_with("write ")) << result.error().what;
  }
  EXPECT_EQ(testing::read_test_file(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});

  {  // A rename the system refuses: a folder with content in the target's place.
    auto folder = dir / "busy";
    fs::create_directories(folder / "inner");
    // A file cannot be renamed over a folder, so this fails at the last step, when the temporary
    // is already complete.
    auto result = replace_file_atomically(folder, "new");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().what.starts_with("replace ")) << result.error().what;
    EXPECT_TRUE(fs::is_directory(folder / "inner"));
    fs::remove_all(folder);
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});

  {  // A placement of the caller's that fails: its errno, and the temporary goes.
    auto writer = AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("refused"));
    fs::path placed_temp;
    // The returned errno decides the outcome, and any value but 0 makes the commit fail. The
    // lambda uses EXPECT because ASSERT needs a function that returns void.
    auto result = writer->commit([&](const fs::path& temp, const fs::path& to) {
      placed_temp = temp;
      EXPECT_EQ(to, target);
      EXPECT_EQ(testing::read_test_file(temp), "refused");  // flushed and closed by now
      return EACCES;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EACCES);
    EXPECT_TRUE(result.error().what.starts_with("replace ")) << result.error().what;
    EXPECT_FALSE(fs::exists(placed_temp));
  }
  EXPECT_EQ(testing::read_test_file(target), "old");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"x.json"});

  // No folder: nothing is created.
  auto missing = replace_file_atomically(dir / "missing" / "x.json", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(AtomicReplace, PlantedLinksAreNeverFollowed) {
  auto dir = testing::fresh_test_dir("files", "links");
  auto victim = dir / "victim.txt";
  std::ofstream(victim) << "untouched";
  auto target = dir / "x.json";

  // Links at the names earlier writers used, and at a sibling name of this
  // process: the random name misses them and they stay as they are.
  for (const char* name : {"x.json.tmp", "x.json.0.tmp", ".x.json.download-abcdef"}) {
    fs::create_symlink(victim, dir / name);
  }
  // Carries the right process id but a single digit where a generated name has sixteen, so it can
  // never collide with one.
  fs::create_symlink(victim, dir / ("x.json." + std::to_string(::getpid()) + ".0.tmp"));
  ASSERT_TRUE(replace_file_atomically(target, "content"));
  EXPECT_EQ(testing::read_test_file(target), "content");
  EXPECT_EQ(testing::read_test_file(victim), "untouched");

  // A link at a chosen temporary name is removed, not written through.
  auto chosen = dir / "chosen.tmp";
  fs::create_symlink(victim, chosen);
  auto writer = AtomicFileWriter::create(target, kUserOnlyFile, chosen);
  ASSERT_TRUE(writer) << writer.error().message();
  // is_symlink looks at the entry itself, so this shows that the link was already gone before the
  // first write.
  EXPECT_FALSE(fs::is_symlink(chosen));
  ASSERT_TRUE(writer->write("through the chosen name"));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(testing::read_test_file(target), "through the chosen name");
  EXPECT_EQ(testing::read_test_file(victim), "untouched");
  EXPECT_FALSE(fs::exists(chosen));

  // A stale temporary file under the chosen name goes the same way.
  std::ofstream(chosen) << "stale";
  ::chmod(chosen.c_str(), 0666);
  auto again = AtomicFileWriter::create(target, kUserOnlyFile, chosen);
  ASSERT_TRUE(again);
  // Mode 0600 instead of the stale file's 0666 shows that the file was created anew and not
  // reused.
  EXPECT_EQ(mode_of(chosen), 0600u);
  ASSERT_TRUE(again->commit());
  // Nothing was written before the commit, so the target becomes empty: neither its former content
  // nor the stale text survives.
  EXPECT_EQ(testing::read_test_file(target), "");

  // A target that is itself a link is replaced by the file; the link's
  // destination is left alone.
  auto linked = dir / "linked.json";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(replace_file_atomically(linked, "own file"));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(testing::read_test_file(linked), "own file");
  EXPECT_EQ(testing::read_test_file(victim), "untouched");
}

TEST(AtomicReplace, CommitNewKeepsAnExistingTarget) {
  auto dir = testing::fresh_test_dir("files", "new");
  auto target = dir / "key";
  auto first = AtomicFileWriter::create(target);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write("mine"));
  ASSERT_TRUE(first->commit_new());
  EXPECT_EQ(testing::read_test_file(target), "mine");

  // Creating a writer succeeds although the target exists; the conflict is found only in
  // commit_new().
  auto second = AtomicFileWriter::create(target);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write("theirs"));
  auto kept = second->commit_new();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, EEXIST);
  EXPECT_EQ(testing::read_test_file(target), "mine");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"key"});
}

TEST(AtomicReplace, ATargetWithoutFolderPartLivesInTheCurrentFolder) {
  // The folder flushed after the rename is then ".".
  auto dir = testing::fresh_test_dir("files", "relative");
  auto old_cwd = fs::current_path();
  fs::current_path(dir);
  auto written = replace_file_atomically("plain.json", "here");
  auto writer = AtomicFileWriter::create("new.json");
  // The chain stops at the first failed step, so an unusable writer is not touched and the result
  // is simply false.
  bool committed = writer && writer->write("n") && writer->commit_new();
  // Restored before the first ASSERT, since an early return would leave the process in the test
  // folder and break relative paths elsewhere.
  fs::current_path(old_cwd);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(committed);
  EXPECT_EQ(testing::read_test_file(dir / "plain.json"), "here");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"new.json", "plain.json"}));
}

TEST(AtomicReplace, CopiesAFileOfAnySize) {
  auto dir = testing::fresh_test_dir("files", "copy");
  // 307207 bytes is an odd size, so copying in chunks of an even size has to end with a partial
  // one.
  std::string big(300 * 1024 + 7, '\0');
  // The multiplier 31 is odd, so each run of 256 bytes holds every byte value once, NUL and line
  // ends included; treating the data as text would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  std::ofstream(dir / "source", std::ios::binary) << big;
  std::ofstream(dir / "copy") << "older copy";
  ASSERT_TRUE(copy_file_atomically(dir / "source", dir / "copy"));
  EXPECT_EQ(testing::read_test_file(dir / "copy"), big);
  EXPECT_EQ(mode_of(dir / "copy"), 0600u);

  auto missing = copy_file_atomically(dir / "none", dir / "copy");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // A source that cannot be opened must not cost the target its earlier copy.
  EXPECT_EQ(testing::read_test_file(dir / "copy"), big);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"copy", "source"}));
}

TEST(LockFile, HoldsAnExclusiveLockUntilItsDescriptorCloses) {
  auto dir = testing::fresh_test_dir("files", "lock");
  const fs::path path = dir / "state.lock";
  // Another holder opens the file afresh, as another process does.
  const auto try_other = [&] {
    // flock() locks belong to the open file description, so a second open() conflicts even within
    // one process, where a duplicated descriptor would not. LOCK_NB makes the attempt fail instead
    // of waiting forever, and a lock gained here is released when the descriptor closes on return.
    UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    return other.valid() && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
  };
  {
    auto lock = lock_file(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(try_other());
  }
  // The open in try_other does not create files, so success also shows that the lock file stays
  // after its lock is released.
  EXPECT_TRUE(try_other());
  auto missing = lock_file(dir / "gone" / "state.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(SyncFolder, FlushesAFolderAndNamesAMissingOne) {
  auto dir = testing::fresh_test_dir("files", "sync");
  EXPECT_TRUE(sync_folder(dir));
  auto missing = sync_folder(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  testing::write_test_file(dir / "file", "x");
  auto not_folder = sync_folder(dir / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().code, ENOTDIR);
}

TEST(ReadRegularFile, ReadsOnlyASmallRegularFile) {
  auto dir = testing::fresh_test_dir("files", "read");
  std::ofstream(dir / "small") << "0123456789";
  // The limit is inclusive: ten bytes pass with a limit of 10, and the first case below fails with
  // 9.
  EXPECT_EQ(read_regular_file(dir / "small", 10),
            (std::vector<std::uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
  fs::create_symlink(dir / "small", dir / "link");
  // This FIFO has no writer, so an ordinary blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::uint64_t max;
    int code;
  };
  for (const auto& c : {Case{"small", 9, EFBIG}, Case{"none", 10, ENOENT}, Case{"link", 10, ELOOP},
                        Case{"fifo", 10, EINVAL}, Case{".", 10, EINVAL}}) {
    auto read = read_regular_file(dir / c.name, c.max);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
  }

  // Followed, a link counts as its target: still never a FIFO or a device.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "fifo", dir / "fifo_link");
  // value_or turns a failed read into an empty vector, so the comparison with 10 fails cleanly
  // instead of reading a missing value.
  EXPECT_EQ(read_regular_file(dir / "link", 10, FileLinks::Follow).value_or(std::vector<std::uint8_t>{}).size(), 10u);
  EXPECT_EQ(check_regular_file(dir / "link", 10, FileLinks::Follow), 10u);
  for (const auto& c : {Case{"link", 9, EFBIG}, Case{"zero", 1u << 20, EINVAL}, Case{"fifo_link", 10, EINVAL},
                        Case{"fifo", 10, EINVAL}, Case{".", 10, EINVAL}}) {
    auto read = read_regular_file(dir / c.name, c.max, FileLinks::Follow);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, c.code) << c.name;
    // check_regular_file has to refuse with the same codes as the read, since its caller hands the
    // path to a library afterwards.
    auto checked = check_regular_file(dir / c.name, c.max, FileLinks::Follow);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
  }
}

TEST(SetFileAside, CopiesWhatWasReadAndMovesTheUnreadEntry) {
  auto dir = testing::fresh_test_dir("files", "aside");
  std::ofstream(dir / "db") << "damaged";
  std::ofstream(dir / "db.corrupt") << "older copy";
  const std::string_view read = "damaged";
  // Passing the content asks for a copy, so the damaged original stays where it is and the older
  // copy is overwritten.
  ASSERT_TRUE(set_file_aside(dir / "db", dir / "db.corrupt", &read));
  EXPECT_EQ(testing::read_test_file(dir / "db.corrupt"), "damaged");
  EXPECT_EQ(testing::read_test_file(dir / "db"), "damaged");

  // Unread: the entry itself goes, whatever it is, over the older copy.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(set_file_aside(dir / "fifo", dir / "db.corrupt", nullptr));
  EXPECT_FALSE(fs::exists(dir / "fifo"));
  EXPECT_EQ(fs::status(dir / "db.corrupt").type(), fs::file_type::fifo);
  fs::create_directory(dir / "folder");
  // A plain rename cannot put a folder over a FIFO, so the older entry has to make way first.
  ASSERT_TRUE(set_file_aside(dir / "folder", dir / "db.corrupt", nullptr));
  EXPECT_TRUE(fs::is_directory(dir / "db.corrupt"));
  // The reverse case: a regular file takes the place of a folder, which a plain rename refuses as
  // well.
  ASSERT_TRUE(set_file_aside(dir / "db", dir / "db.corrupt", nullptr));
  EXPECT_EQ(testing::read_test_file(dir / "db.corrupt"), "damaged");
  // Each unread entry was moved and not copied, so only the name set aside remains.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"db.corrupt"}));
}

}  // namespace
}  // namespace vexo::platform
