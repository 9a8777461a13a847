// The built program on a virtual X display: it starts from a folder of its
// own with the stand-in UI module beside it, shows its window, hides to the
// tray on close while it keeps running, and a second start hands its link to
// it and ends with code 0; the tray's quit item and a SIGTERM end it with
// code 0 after the UI saw the end coming. Skipped when Xvfb is not installed.

#include <gtest/gtest.h>

#include <signal.h>

#include "runner/testing/process_support.hpp"

namespace {

using namespace vexo::runner::testing;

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
  int display = StartXvfb(xvfb, root, procs);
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

// The program in a folder of its own with the stand-in module, on a display
// of its own; `extra` adds to its environment.
struct QuitRun {
  fs::path root, out;
  Processes procs;
  pid_t pid = -1;

  bool Start(const std::string& name, const std::map<std::string, std::string>& extra) {
    const char* base = std::getenv("VEXO_TEST_TMP");
    root = fs::path(base ? base : fs::temp_directory_path().string()) / name;
    fs::remove_all(root);
    const fs::path app = root / "app", rt = root / "rt";
    out = root / "out";
    fs::create_directories(app / "data");
    fs::create_directories(out);
    fs::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    fs::copy_file(VEXO_WG_CLIENT, app / "vexo_wg_client");
    fs::copy_file(VEXO_RUNNER_TEST_APP, app / "data" / "app.so");
    const int display = StartXvfb(FindProgram("Xvfb"), root, procs);
    if (display < 0) return false;
    std::map<std::string, std::string> env{{"DISPLAY", ":" + std::to_string(display)},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"XDG_RUNTIME_DIR", rt.string()},
                                           {"XDG_CONFIG_HOME", (root / "config").string()},
                                           {"VEXO_TEST_OUT", out.string()}};
    env.insert(extra.begin(), extra.end());
    pid = Spawn({(app / "vexo_wg_client").string()}, env, root, root / "program.log");
    if (pid > 0) procs.pids.push_back(pid);
    return pid > 0;
  }
  std::string Events() const { return ReadFile(out / "events.txt"); }
  std::string Log() const { return ReadFile(root / "program.log"); }
  // The exit code, once the program ended by itself (128: by a signal).
  int Ended() {
    const int code = WaitExit(pid, 20000ms);
    if (code != -1) std::erase(procs.pids, pid);
    return code;
  }
};

// The module's code serves the application until the very end: the tray's
// quit item ends the program cleanly, though the module keeps an event
// filter on the application.
TEST(RunnerOnXvfb, TheTraysQuitItemEndsTheProgramWithCodeZero) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  QuitRun run;
  ASSERT_TRUE(run.Start("runner_xvfb_quit", {{"VEXO_TEST_QUIT", "1"}})) << ReadFile(run.root / "xvfb.log");
  EXPECT_EQ(run.Ended(), 0) << run.Events() << run.Log();
  const std::string seen = run.Events();
  EXPECT_NE(seen.find("quit chosen\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("aboutToQuit\n"), std::string::npos) << seen;
}

// A SIGTERM takes the tray quit's way: the UI hears of the end (it takes
// its connections down there) and the program ends with code 0.
TEST(RunnerOnXvfb, ASigtermEndsTheProgramAsTheTraysQuitDoes) {
  if (FindProgram("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  QuitRun run;
  ASSERT_TRUE(run.Start("runner_xvfb_sigterm", {})) << ReadFile(run.root / "xvfb.log");
  ASSERT_TRUE(WaitFor([&] { return run.Events().find("loop running\n") != std::string::npos; }, 15000ms))
      << run.Events() << run.Log();
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  EXPECT_EQ(run.Ended(), 0) << run.Events() << run.Log();
  EXPECT_NE(run.Events().find("aboutToQuit\n"), std::string::npos) << run.Events();
}

}  // namespace
