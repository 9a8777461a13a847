// The built program on a virtual X display: it starts from a folder of its
// own with the stand-in UI module beside it, shows its window, hides to the
// tray on close while it keeps running, and a second start hands its link to
// it and ends with code 0. Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Starts `argv` in `cwd` with the environment changed by `env`; its output
// goes to `log`.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& cwd, const fs::path& log) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit code, or -1 when the process did not end in time.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, 3000ms) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Processes {
  std::vector<pid_t> pids;
  ~Processes() {
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) Stop(*it);
  }
};

TEST(RunnerOnXvfb, StartsHidesToTrayAndTakesHandOver) {
  const std::string xvfb = FindProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";

  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path root = fs::path(base ? base : fs::temp_directory_path().string()) / "runner_xvfb";
  fs::remove_all(root);
  fs::path app = root / "app", out = root / "out", rt = root / "rt";
  fs::create_directories(app / "data");
  fs::create_directories(out);
  fs::create_directories(rt);
  ::chmod(rt.c_str(), 0700);
  // The program and its UI module where it looks for it: "data/app.so" beside it.
  fs::copy_file(VEXO_WG_CLIENT, app / "vexo_wg_client");
  fs::copy_file(VEXO_RUNNER_TEST_APP, app / "data" / "app.so");

  Processes procs;
  int display = -1;
  for (int n = 90; n < 190 && display < 0; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    pid_t x = Spawn({xvfb, ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, root,
                    root / "xvfb.log");
    if (x <= 0) continue;
    if (WaitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 5000ms)) {
      procs.pids.push_back(x);
      display = n;
    } else {
      Stop(x);
    }
  }
  ASSERT_GE(display, 0) << "Xvfb did not start: " << ReadFile(root / "xvfb.log");

  std::map<std::string, std::string> env{{"DISPLAY", ":" + std::to_string(display)},
                                         {"QT_QPA_PLATFORM", "xcb"},
                                         {"XDG_RUNTIME_DIR", rt.string()},
                                         {"XDG_CONFIG_HOME", (root / "config").string()},
                                         {"VEXO_TEST_OUT", out.string()}};
  auto firstEnv = env;
  firstEnv["VEXO_TEST_CLOSE"] = "1";
  // Started from another folder: the module is found beside the program.
  const std::string program = (app / "vexo_wg_client").string();
  pid_t first = Spawn({program, "--flag"}, firstEnv, root, root / "first.log");
  ASSERT_GT(first, 0);
  procs.pids.push_back(first);

  const fs::path events = out / "events.txt";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(events).find("closed visible=") != std::string::npos; }, 15000ms))
      << ReadFile(events) << ReadFile(root / "first.log");
  std::string seen = ReadFile(events);
  EXPECT_NE(seen.find("started --flag"), std::string::npos) << seen;
  EXPECT_NE(seen.find("takePending done"), std::string::npos) << seen;
  EXPECT_NE(seen.find("shown 1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("closed visible=0"), std::string::npos) << seen;
  // The picture of the view stays under VEXO_TEST_TMP as the run's artefact.
  EXPECT_TRUE(fs::exists(out / "screenshot.png") && fs::file_size(out / "screenshot.png") > 0);
  // Hidden to the tray, not ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(WaitExit(first, 0ms), -1) << "the program ended on close: " << ReadFile(root / "first.log");

  pid_t second = Spawn({program, "clash://x"}, env, root, root / "second.log");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitExit(second, 10000ms), 0) << ReadFile(root / "second.log");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(events).find("link clash://x\n") != std::string::npos; }, 5000ms))
      << ReadFile(events);
  // The second start never became an instance of its own.
  EXPECT_EQ(seen.find("started clash://x"), std::string::npos);
  EXPECT_EQ(ReadFile(events).find("started clash://x"), std::string::npos);
  EXPECT_EQ(WaitExit(first, 0ms), -1);
}

}  // namespace
