#pragma once
// Child processes and a virtual X display for the program's tests: start a
// program with a changed environment, wait for it, stop it, and wait for a
// condition with a limit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vexo::runner::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string FindProgram(const std::string& name) {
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
inline pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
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
inline int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (WaitExit(pid, 3000ms) == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Pred>
inline bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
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

// Starts Xvfb on the first free display from :90 on; its number, or -1.
// VEXO_TEST_XVFB_DISPLAY names the one display a run may take (runs of
// several people on one machine each keep to their own); none: the first
// free one from :90.
inline int StartXvfb(const std::string& xvfb, const fs::path& root, Processes& procs) {
  int from = 90;
  int to = 190;
  if (const char* only = std::getenv("VEXO_TEST_XVFB_DISPLAY"); only != nullptr && *only != '\0') {
    from = std::atoi(only);
    to = from + 1;
  }
  for (int n = from; n < to; ++n) {
    if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      continue;
    pid_t x = Spawn({xvfb, ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, root,
                    root / "xvfb.log");
    if (x <= 0) continue;
    // Ours once its lock names it: a test beside this one (another shard,
    // another binary) may have taken the same number a moment before, and
    // then this Xvfb exits while that one's socket is there.
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const auto ours = [&] {
      std::ifstream in(lock);
      long holder = 0;
      return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && (in >> holder) && holder == x;
    };
    if (WaitFor(ours, 5000ms)) {
      procs.pids.push_back(x);
      return n;
    }
    Stop(x);
  }
  return -1;
}

}  // namespace vexo::runner::testing
