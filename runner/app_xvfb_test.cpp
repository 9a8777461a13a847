// The program with the real UI module and core library beside it, on a
// virtual X display with a fresh user home: start-up runs its steps in
// order, the window is titled "Vexo Zavira" and shows "/" after "/splash";
// a core library of another API definition ends on the error view, whose
// text names both hashes; a second start with a "clash:" link hands it to
// the running one, whose UI opens "/import" with it and fetches nothing.
// Skipped when Xvfb (or, for the link, nginx) is not installed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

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

// A loopback port nobody listens on now.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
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

TEST_F(AppOnXvfb, ASecondStartWithAClashLinkOpensImportInTheFirstAndFetchesNothing) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (package nginx-light)";
  // The link's server: every request it gets lands in its access log.
  const fs::path web = root_ / "nginx";
  fs::create_directories(web / "www");
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  {
    std::ofstream conf(web / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << (web / "nginx.pid").string() << ";\nerror_log "
         << (web / "error.log").string() << ";\nevents { worker_connections 16; }\nhttp {\n access_log "
         << (web / "access.log").string() << ";\n client_body_temp_path " << (web / "cb").string()
         << ";\n server { listen 127.0.0.1:" << port << "; root " << (web / "www").string() << "; }\n}\n";
  }
  {
    std::ofstream(web / "www" / "s") << "proxies: []\n";
  }
  const pid_t server = Spawn({nginx, "-p", web.string(), "-c", (web / "nginx.conf").string()}, {}, web,
                             web / "nginx.out");
  ASSERT_GT(server, 0);
  procs_.pids.push_back(server);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(web / "nginx.pid"); }, 10000ms)) << ReadFile(web / "error.log");

  auto env = FreshHome("link");
  // The current terms are already accepted in this home.
  const fs::path support = fs::path(env["XDG_DATA_HOME"]) / "vexo-zavira";
  fs::create_directories(support);
  std::ofstream(support / "terms.json") << R"({"version":"2026-11-25","acceptedAt":"2026-12-01T00:00:00Z"})";
  const fs::path first_log = root_ / "link_first.log";
  ASSERT_GT(Start(env, first_log), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(first_log).find("[ui] route: /\n") != std::string::npos; }, 30000ms))
      << ReadFile(first_log);
  const std::string link = "clash://install-config?url=http://127.0.0.1:" + std::to_string(port) + "/s";
  const pid_t second = Spawn({(root_ / "app" / "vexo_wg_client").string(), link}, env, root_, root_ / "link_second.log");
  ASSERT_GT(second, 0);
  procs_.pids.push_back(second);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(first_log).find("[ui] route: /import\n") != std::string::npos; }, 30000ms))
      << ReadFile(first_log) << ReadFile(root_ / "link_second.log");
  // The second start hands the link over and ends.
  EXPECT_EQ(WaitExit(second, 10000ms), 0) << ReadFile(root_ / "link_second.log");
  // Only text for the import screen: no request reached the server, and the
  // link (it may carry a token) is in no log line.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(web / "access.log"), "");
  EXPECT_EQ(ReadFile(first_log).find("install-config"), std::string::npos) << ReadFile(first_log);
}

}  // namespace
