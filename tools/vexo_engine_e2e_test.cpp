// End to end: the built vexo_engine runs a configuration with a mixed port,
// curl reaches a loopback HTTP server through it (HTTP proxy and SOCKS5),
// the rules decide DIRECT or REJECT, a SIGHUP reload switches the rules on
// the same port, and SIGINT tears the engine down in order and exits 0.
// Besides: --check, the usage text, and no engine thread after shutdown.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/lib/load.hpp"
#include "tools/e2e_support.hpp"
#include "engine/lib/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace vexo::e2e_test;

TEST_F(EngineProcessTest, ServesRoutesReloadsOnHangupAndStopsOnInterrupt) {
  port_ = free_port();
  fs::path yaml = dir_ / "engine.yaml";
  // "localhost" is a name the direct outbound could reach; the rules decide.
  write_text(yaml, engine_yaml(port_,
                               "  - DOMAIN,localhost,REJECT\n"
                               "  - IP-CIDR,127.0.0.1/32,DIRECT\n"
                               "  - MATCH,DIRECT\n"));
  start_engine(yaml);

  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "http proxy");
    RunResult direct = fetch(socks, "127.0.0.1");
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    EXPECT_EQ(direct.out, "hello from loopback");
    RunResult rejected = fetch(socks, "localhost");
    EXPECT_NE(rejected.exit_code, 0);
    EXPECT_THAT(rejected.out, Not(HasSubstr("hello")));
  }

  // The same port, the opposite decisions.
  write_text(yaml, engine_yaml(port_,
                               "  - DOMAIN,localhost,DIRECT\n"
                               "  - IP-CIDR,127.0.0.1/32,REJECT\n"
                               "  - MATCH,DIRECT\n"));
  ASSERT_TRUE(engine_->signal(SIGHUP));
  ASSERT_TRUE(wait_for([&] { return read_text(err_).find("configuration reload") != std::string::npos; }))
      << read_text(err_);
  ASSERT_THAT(read_text(err_), HasSubstr("configuration reloaded"));
  EXPECT_TRUE(wait_for([&] { return reaches(false, "localhost"); })) << read_text(err_);
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "http proxy");
    EXPECT_TRUE(reaches(socks, "localhost"));
    RunResult rejected = fetch(socks, "127.0.0.1");
    EXPECT_NE(rejected.exit_code, 0);
    EXPECT_THAT(rejected.out, Not(HasSubstr("hello")));
  }

  // A reload that fails keeps the running rules.
  write_text(yaml, "mixed-port: false\n");
  ASSERT_TRUE(engine_->signal(SIGHUP));
  ASSERT_TRUE(wait_for([&] { return read_text(err_).find("configuration reload failed") != std::string::npos; }));
  EXPECT_TRUE(reaches(true, "localhost"));

  ASSERT_TRUE(engine_->signal(SIGINT));
  auto status = engine_->wait_exit(20s);
  std::string log = read_text(err_);
  ASSERT_TRUE(status.has_value()) << "vexo_engine did not stop on SIGINT:\n" << log;
  ASSERT_TRUE(WIFEXITED(*status)) << log;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log;

  // The teardown announces itself, then stops the pieces in a fixed order;
  // a piece the engine does not run yet has no line, the others keep order.
  auto first = log.find("shutdown signal received, tearing down runtime components");
  ASSERT_NE(first, std::string::npos) << log;
  std::size_t at = first;
  for (const char* line : {"shutting down tun runner", "Shutting down DNS server", "Shutting down API server"}) {
    auto found = log.find(line, at);
    if (found == std::string::npos) continue;
    EXPECT_GT(found, at) << line << " out of order:\n" << log;
    at = found;
  }
  auto stopped = log.find("engine stopped");
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_GT(stopped, at) << log;
  EXPECT_FALSE(port_accepts(port_));
}

// The signals were blocked with nobody waiting for them until the engine
// ran, so a start that hung (here: the country database's download from a
// loopback server that never answers) needed SIGKILL.
TEST(EngineToolTest, StopSignalDuringStartUpEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::path dir = scratch_dir();
    // Listens and never accepts: the backlog takes the download's connection.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &length), 0);
    fs::path yaml = dir / "engine.yaml";
    write_text(yaml, fmt::format("mmdb: Country.mmdb\nmmdb-download-url: http://127.0.0.1:{}/Country.mmdb\n{}",
                                 ntohs(at.sin_port), engine_yaml(free_port(), "  - MATCH,DIRECT\n")));
    fs::path err = dir / "engine.err";
    PeerProcess engine("vexo_engine", dir);
    ASSERT_TRUE(engine.start({VEXO_ENGINE_BINARY, yaml.string()}, bare_env(dir / "engine.out", err)));
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = read_text(err).find("downloading mmdb from") != std::string::npos;
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting) << read_text(err);
    ASSERT_TRUE(engine.signal(sig));
    auto status = engine.wait_exit(15s);
    ::close(silent);
    std::string log = read_text(err);
    ASSERT_TRUE(status.has_value()) << "vexo_engine did not stop during start-up:\n" << log;
    ASSERT_TRUE(WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
    EXPECT_THAT(log, HasSubstr("received during start-up, stopping")) << log;
  }
}

// A FIFO or a device in the configuration's place is refused at once, at
// the start, by --check and by a SIGHUP reload, which the running engine
// answers while it goes on serving and still stops on SIGINT.
TEST_F(EngineProcessTest, AConfigurationThatIsNoRegularFileIsRefusedAtOnce) {
  fs::path fifo = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(path.string());
    RunResult checked = run({VEXO_ENGINE_BINARY, "--check", path.string()}, dir_);
    EXPECT_EQ(checked.exit_code, 1);
    EXPECT_EQ(checked.out, path.string() + ": not a regular file\n");
    RunResult started = run({VEXO_ENGINE_BINARY, path.string()}, dir_);
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_THAT(started.err, HasSubstr("not a regular file"));
  }

  port_ = free_port();
  fs::path yaml = dir_ / "engine.yaml";
  write_text(yaml, engine_yaml(port_, "  - MATCH,DIRECT\n"));
  start_engine(yaml);
  ASSERT_TRUE(reaches(false, "127.0.0.1"));
  fs::remove(yaml);
  ASSERT_EQ(::mkfifo(yaml.c_str(), 0600), 0);
  ASSERT_TRUE(engine_->signal(SIGHUP));
  ASSERT_TRUE(wait_for([&] { return read_text(err_).find("configuration reload failed") != std::string::npos; }))
      << read_text(err_);
  EXPECT_THAT(read_text(err_), HasSubstr(yaml.string() + ": not a regular file"));
  EXPECT_TRUE(reaches(false, "127.0.0.1"));

  ASSERT_TRUE(engine_->signal(SIGINT));
  auto status = engine_->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "vexo_engine did not stop on SIGINT:\n" << read_text(err_);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// SIGINT while the accept loop backs off on EMFILE: the descriptors of a
// lowered limit are used up by clients that never speak, then the engine must
// still tear down in order and exit 0 (under the sanitizers, without a
// report on the way: the undefined-behaviour sanitizer probes memory through
// a pipe before it trusts a vtable, and the accept loop leaves it the
// descriptors for that).
TEST_F(EngineProcessTest, StopsOnInterruptWhileOutOfDescriptors) {
  auto prlimit = find_program("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  port_ = free_port();
  fs::path yaml = dir_ / "engine.yaml";
  write_text(yaml, engine_yaml(port_, "  - MATCH,DIRECT\n"));
  auto listening = engine_->start_listening({*prlimit, "--nofile=256:256", VEXO_ENGINE_BINARY, yaml.string()},
                                            static_cast<std::uint16_t>(port_), bare_env(dir_ / "engine.out", err_));
  ASSERT_TRUE(listening) << listening.error();

  std::vector<int> clients;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  auto out_of_descriptors = [&] { return read_text(err_).find("Too many open files") != std::string::npos; };
  for (int i = 0; i < 600 && !out_of_descriptors(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // The backlog takes it even when the engine cannot accept.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (i % 50 == 49) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(wait_for(out_of_descriptors)) << read_text(err_);
  // The accept loop stops short of the limit: the last descriptors stay
  // free for the rest of the process (under the sanitizers, their probes).
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(engine_->pid()) / "fd")) {
    ++open;
  }
  // The reserve is 16; one more may be the accepted one it is closing.
  EXPECT_LE(open, 256u - 15u);

  ASSERT_TRUE(engine_->signal(SIGINT));
  auto status = engine_->wait_exit(20s);
  for (int fd : clients) ::close(fd);
  std::string log = read_text(err_);
  ASSERT_TRUE(status.has_value()) << "vexo_engine did not stop on SIGINT:\n" << log;
  ASSERT_TRUE(WIFEXITED(*status)) << log;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
  EXPECT_THAT(log, HasSubstr("engine stopped"));
  EXPECT_THAT(log, Not(HasSubstr("runtime error")));
}

TEST(EngineToolTest, CheckPrintsTheLoadErrorExactly) {
  fs::path dir = scratch_dir();
  struct Case {
    const char* name;
    std::optional<std::string> yaml;  // nullopt: the file does not exist
  };
  const Case cases[] = {
      {"port of the wrong type", "mixed-port: false\n"},
      {"rule to an unknown proxy", "rules:\n  - MATCH,nowhere\n"},
      {"not YAML", "rules: [\n"},
      {"missing file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / fmt::format("{}.yaml", c.name);
    if (c.yaml) write_text(file, *c.yaml);
    auto expected = vexo::engine::lib::load_config(vexo::engine::config::ConfigFile{file});
    ASSERT_FALSE(expected.has_value());
    RunResult r = run({VEXO_ENGINE_BINARY, "--check", file.string()}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, expected.error().display() + "\n");
  }

  fs::path good = dir / "good.yaml";
  write_text(good, engine_yaml(7890, "  - MATCH,DIRECT\n"));
  RunResult ok = run({VEXO_ENGINE_BINARY, "--check", good.string()}, dir);
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "");

  fs::path example = fs::path(VEXO_EXAMPLE_CONFIG);
  RunResult shipped = run({VEXO_ENGINE_BINARY, "--check", example.string()}, dir);
  EXPECT_EQ(shipped.exit_code, 0) << "examples/engine.yaml: " << shipped.out << shipped.err;
}

TEST(EngineToolTest, UsageNamesBothForms) {
  fs::path dir = scratch_dir();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stdout;
  };
  const Case cases[] = {
      {{}, 2, false},
      {{"--help"}, 0, true},
      {{"--bogus", "x.yaml"}, 2, false},
      {{"a.yaml", "b.yaml"}, 2, false},
      {{"-d"}, 2, false},
      {{"-l", "loud", "a.yaml"}, 2, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VEXO_ENGINE_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = run(argv, dir);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_THAT(text, HasSubstr("vexo_engine [-d WORKDIR] [-l LEVEL] CONFIG.yaml"));
    EXPECT_THAT(text, HasSubstr("vexo_engine --check CONFIG.yaml"));
  }
}

int engine_threads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_text(task.path() / "comm");
    if (name == "clash-rt\n") ++count;
  }
  return count;
}

// The pool's workers ("clash-rt-1", ...).
int engine_workers() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_text(task.path() / "comm").starts_with("clash-rt-")) ++count;
  }
  return count;
}

// One start and shutdown of the runtime in this process; returns the number
// of "clash-rt" threads left afterwards.
int start_and_stop_engine(const fs::path& dir) {
  int port = free_port();
  auto loaded = vexo::engine::lib::load_config(
      vexo::engine::config::ConfigText{engine_yaml(port, "  - MATCH,DIRECT\n")});
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  if (!loaded) return -1;
  int before = engine_threads();
  auto engine = vexo::engine::lib::EngineRuntime::start(std::move(*loaded), dir);
  EXPECT_TRUE(engine.has_value()) << engine.error().display();
  if (!engine) return -1;
  // A worker is named "clash-rt-N" by itself once it runs; until then it
  // carries the name of the thread that made it, so the count settles.
  for (int i = 0; i < 200 && engine_threads() != before + 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_threads(), before + 1);
  // Listeners bind in the background.
  bool accepting = false;
  for (int i = 0; i < 500 && !(accepting = port_accepts(port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(accepting);
  EXPECT_GE(engine_workers(), 1);
  (*engine)->shutdown();
  EXPECT_EQ(engine_workers(), 0);
  int after = engine_threads();
  (*engine)->shutdown();  // idempotent
  engine->reset();
  EXPECT_EQ(engine_threads(), after);
  EXPECT_FALSE(port_accepts(port));
  return after;
}

TEST(EngineRuntimeThreadTest, NoEngineThreadOutlivesShutdown) {
  fs::path dir = scratch_dir();
  // Process-wide workers (the cache store's file worker) carry names of
  // their own, so no thread named after the engine survives any run.
  int first = start_and_stop_engine(dir);
  EXPECT_EQ(first, 0);
  fs::path second_dir = scratch_dir();
  EXPECT_EQ(start_and_stop_engine(second_dir), first);
  EXPECT_EQ(start_and_stop_engine(second_dir), first);
}

}  // namespace
