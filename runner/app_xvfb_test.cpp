// The program with the real UI module and core library beside it, on a
// virtual X display with a fresh user home: start-up runs its steps in
// order, the window is titled "Vexo Zavira" and shows "/" after "/splash";
// a core library of another API definition ends on the error view, whose
// text names both hashes. Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "runner/testing/process_support.hpp"

namespace {

using namespace vexo::runner::testing;

// The window names on the display, as xwininfo lists them.
std::string WindowNames(int display) {
  const std::string command = "xwininfo -root -tree -display :" + std::to_string(display) + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

class AppOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = FindProgram("Xvfb");
    if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    const char* base = std::getenv("VEXO_TEST_TMP");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) / "app_xvfb";
    fs::remove_all(root_);
    const fs::path app = root_ / "app";
    fs::create_directories(app / "data");
    // The installed layout: the program, its UI module and the core beside it.
    fs::copy_file(VEXO_WG_CLIENT, app / "vexo_wg_client");
    fs::copy_file(VEXO_APP_MODULE, app / "data" / "app.so");
    fs::copy_file(VEXO_WG_CORE_PATH, app / "libvexo_wg_core.so");
    display_ = StartXvfb(xvfb_, root_, procs_);
    ASSERT_GE(display_, 0) << "Xvfb did not start: " << ReadFile(root_ / "xvfb.log");
  }

  // A fresh home for one run.
  std::map<std::string, std::string> FreshHome(const std::string& name) {
    const fs::path home = root_ / name;
    for (const char* sub : {"home", "config", "data", "state", "cache", "rt"}) fs::create_directories(home / sub);
    ::chmod((home / "rt").c_str(), 0700);
    return {{"DISPLAY", ":" + std::to_string(display_)},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", (home / "home").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_RUNTIME_DIR", (home / "rt").string()}};
  }

  pid_t Start(const std::map<std::string, std::string>& env, const fs::path& log) {
    pid_t pid = Spawn({(root_ / "app" / "vexo_wg_client").string()}, env, root_, log);
    if (pid > 0) procs_.pids.push_back(pid);
    return pid;
  }

  std::string xvfb_;
  fs::path root_;
  int display_ = -1;
  Processes procs_;
};

TEST_F(AppOnXvfb, StartsThroughTheStepsToHomeUnderItsTitle) {
  const fs::path log = root_ / "run.log";
  ASSERT_GT(Start(FreshHome("fresh"), log), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("[ui] route: /\n") != std::string::npos; }, 30000ms))
      << ReadFile(log);
  const std::string text = ReadFile(log);
  EXPECT_LT(text.find("[ui] route: /splash\n"), text.find("[ui] route: /\n")) << text;
  // Every step is logged, in order.
  std::size_t last = 0;
  for (int step = 1; step <= 60; ++step) {
    const std::size_t at = text.find("[ui] startup: step " + std::to_string(step) + " ");
    ASSERT_NE(at, std::string::npos) << step << "\n" << text;
    EXPECT_TRUE(step == 1 || at > last) << step;
    last = at;
  }
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  EXPECT_TRUE(WaitFor([&] { return WindowNames(display_).find("\"Vexo Zavira\"") != std::string::npos; }, 10000ms))
      << WindowNames(display_);
}

TEST_F(AppOnXvfb, ACoreOfAnotherApiDefinitionEndsOnTheErrorViewNamingBothHashes) {
  auto env = FreshHome("wrong_hash");
  // A developer build looks in this folder before the program's own.
  env["VEXO_CORE_LIBRARY_DIR"] = VEXO_FAKE_CORE_WRONG_HASH_DIR;
  const fs::path log = root_ / "wrong_hash.log";
  ASSERT_GT(Start(env, log), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("[ui] startup: stopped: ") != std::string::npos; }, 30000ms))
      << ReadFile(log);
  const std::string text = ReadFile(log);
  const std::regex both_hashes(R"(startup: stopped: Content hash on the UI side \((-?\d+)\) is different from the core library side \((-?\d+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, both_hashes)) << text;
  EXPECT_NE(m[1].str(), m[2].str());
  // Nothing after the bridge ran, and no route was opened.
  EXPECT_EQ(text.find("startup: step 8 "), std::string::npos) << text;
  EXPECT_EQ(text.find("[ui] route: "), std::string::npos) << text;
  EXPECT_TRUE(WaitFor([&] { return WindowNames(display_).find("\"Vexo Zavira\"") != std::string::npos; }, 10000ms));
}

}  // namespace
