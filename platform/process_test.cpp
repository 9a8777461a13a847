/*
 * Exercises the process functions against the running Linux system: resident memory, the program's
 * own path and detached starts. The detached child reports on itself through a file, which the
 * test polls for and then checks line by line.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 10 ms for up to about 5 s. The condition is tested before the clock, so one that
// already holds succeeds without sleeping.
template <class Pred>
bool wait_for(Pred pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Process, ResidentMemoryIsReportedAndFollowsUse) {
  auto before = resident_memory_bytes();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_GT(*before, 0u);
  // Touched pages count; merely reserved ones would not.
  constexpr std::size_t kTouched = 64u << 20;
  auto* block = static_cast<char*>(std::malloc(kTouched));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kTouched);
  auto after = resident_memory_bytes();
  volatile char keep = block[kTouched - 1];
  (void)keep;
  // Freed before the assertion below, since a failing ASSERT returns from the test at once.
  std::free(block);
  ASSERT_TRUE(after);
  // Half of the 64 MiB is enough, because other pages may leave the resident set between the two
  // readings.
  EXPECT_GE(*after, *before + kTouched / 2);
}

TEST(Process, ProgramPathIsThisTestProgram) {
  auto path = program_path();
  ASSERT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "vexo_platform_tests");
  EXPECT_TRUE(fs::exists(path));
}

TEST(Process, DetachedStartRunsInItsOwnSessionAndIsReaped) {
  auto dir = testing::fresh_test_dir("process", "detached");
  const fs::path out = dir / "out.txt";
  // The child writes its arguments, its pid and session, and its ignored
  // signals; this process ignores SIGPIPE, the child must not inherit that.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // `sh -c` takes the first argument after the script as $0, here the output path, and the rest as
  // "$@". Field 6 of /proc/PID/stat is the session id. Writing to a ".part" file and renaming it
  // means the polling below never sees a half-written result.
  const std::string script =
      "{ printf '%s\\n' \"$@\"; echo $$; cut -d' ' -f6 /proc/$$/stat; "
      "grep SigIgn /proc/$$/status | cut -f2; } > \"$0.part\" && mv \"$0.part\" \"$0\"";
  auto started = start_detached_process("/bin/sh", {"-c", script, out.string(), "two words", "'quoted' \"too\"", ""});
  ::signal(SIGPIPE, old_pipe);
  // The old SIGPIPE handling is back before this first assertion can leave the test.
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(wait_for([&] { return fs::exists(out); }));
  auto lines = lines_of(out);
  // Three arguments, the pid, the session and the signal mask. The empty argument must survive as
  // a blank line of its own.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "two words");
  EXPECT_EQ(lines[1], "'quoted' \"too\"");
  EXPECT_EQ(lines[2], "");
  // A session's id is the pid of its leader, so equal values prove it.
  EXPECT_EQ(lines[3], lines[4]) << "the child leads a session of its own";
  // SigIgn is a hexadecimal mask in which signal n has bit n-1. SIGPIPE is 13 on Linux, so the bit
  // tested is 0x1000.
  EXPECT_EQ(std::stoull(lines[5], nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << lines[5];
  // Ended and reaped: no zombie is left under this process.
  const fs::path proc = "/proc/" + lines[3];
  // A zombie keeps its /proc entry until it is waited for, so the entry's disappearance shows the
  // reaping too.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(proc); }));
}

TEST(Process, AProgramThatCannotStartIsAnError) {
  auto missing = start_detached_process("/nonexistent/vexo-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(start_detached_process("sh", {"-c", "true"}));  // not an absolute path
  EXPECT_FALSE(start_detached_process("", {}));
  auto dir = testing::fresh_test_dir("process", "not_executable");
  // The temporary stream closes at the end of this statement. A newly created file has no execute
  // bit, which makes execution fail with EACCES even for root.
  std::ofstream(dir / "plain") << "#!/bin/sh\n";
  auto refused = start_detached_process(dir / "plain", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
}

}  // namespace
}  // namespace vexo::platform
