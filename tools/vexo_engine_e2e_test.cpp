// End to end: the built vexo_engine runs a configuration with a mixed port,
// curl reaches a loopback HTTP server through it (HTTP proxy and SOCKS5),
// the rules decide DIRECT or REJECT, a SIGHUP reload switches the rules on
// the same port, and SIGINT tears the engine down in order and exits 0.
// Besides: --check, the usage text, and no engine thread after shutdown.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A fresh folder below the test scratch folder.
fs::path scratch_dir() {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path root = base && *base ? fs::path(base) : fs::path(::testing::TempDir());
  fs::create_directories(root);
  std::string pattern = (root / "vexo_engine_e2e_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback TCP port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Answers every request with "hello from loopback", on 127.0.0.1 and, where
// the host has it, on [::1] with the same port (a name such as "localhost"
// may resolve to either).
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    int v4 = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(v4, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof a4;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&a4), &len);
    port_ = ntohs(a4.sin_port);
    fds_.push_back(v4);
    int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (v6 >= 0) {
      int one = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = htons(static_cast<std::uint16_t>(port_));
      if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 16) == 0) {
        fds_.push_back(v6);
      } else {
        ::close(v6);
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> polls;
      for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (const auto& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        int client = ::accept(p.fd, nullptr, nullptr);
        if (client < 0) continue;
        answer(client);
        ::close(client);
      }
    }
  }
  static void answer(int client) {
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = "hello from loopback";
    std::string reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::vector<int> fds_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts `argv` with a bare environment (no proxy variables reach curl) and
// standard output and error in files; the signal mask is cleared.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string path_var = "PATH=/usr/bin:/bin";
  char* env[] = {path_var.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &files, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  return pid;
}

// Waits for the child; nullopt when it has not ended within `limit` (it is
// then killed).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

struct RunResult {
  int exit_code = -1;  // -1: did not end normally
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string>& argv, const fs::path& dir) {
  static int counter = 0;
  ++counter;
  fs::path out = dir / fmt::format("run{}.out", counter);
  fs::path err = dir / fmt::format("run{}.err", counter);
  pid_t pid = spawn(argv, out, err);
  auto status = wait_exit(pid, 30s);
  RunResult result;
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

std::string engine_yaml(int mixed_port, const std::string& rules) {
  return fmt::format(
      "mixed-port: {}\n"
      "allow-lan: false\n"
      "bind-address: 127.0.0.1\n"
      "mode: rule\n"
      "log-level: info\n"
      "rules:\n{}",
      mixed_port, rules);
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = find_program("curl");
    if (!found) GTEST_SKIP() << "curl is not installed (Debian package curl)";
    curl_ = *found;
    dir_ = scratch_dir();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // curl through the mixed port; `socks` picks SOCKS5 with the name sent to
  // the proxy, else the HTTP proxy form.
  RunResult fetch(bool socks, const std::string& host) {
    std::vector<std::string> argv = {curl_, "-sS", "-f", "--max-time", "10"};
    if (socks) {
      argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", port_)});
    } else {
      argv.insert(argv.end(), {"-x", fmt::format("http://127.0.0.1:{}", port_)});
    }
    argv.push_back(fmt::format("http://{}:{}/", host, server_.port()));
    return run(argv, dir_);
  }

  bool reaches(bool socks, const std::string& host) {
    RunResult r = fetch(socks, host);
    return r.exit_code == 0 && r.out == "hello from loopback";
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "vexo_engine ended early:\n" << read_file(err_);
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string curl_;
  fs::path dir_;
  fs::path err_;
  int port_ = 0;
  pid_t pid_ = -1;
  LoopbackHttpServer server_;
};

TEST_F(EngineProcessTest, ServesRoutesReloadsOnHangupAndStopsOnInterrupt) {
  port_ = free_port();
  fs::path yaml = dir_ / "engine.yaml";
  // "localhost" is a name the direct outbound could reach; the rules decide.
  write_file(yaml, engine_yaml(port_,
                               "  - DOMAIN,localhost,REJECT\n"
                               "  - IP-CIDR,127.0.0.1/32,DIRECT\n"
                               "  - MATCH,DIRECT\n"));
  err_ = dir_ / "engine.err";
  pid_ = spawn({VEXO_ENGINE_BINARY, yaml.string()}, dir_ / "engine.out", err_);
  ASSERT_TRUE(wait_for([&] { return port_accepts(port_); })) << read_file(err_);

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
  write_file(yaml, engine_yaml(port_,
                               "  - DOMAIN,localhost,DIRECT\n"
                               "  - IP-CIDR,127.0.0.1/32,REJECT\n"
                               "  - MATCH,DIRECT\n"));
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(wait_for([&] { return read_file(err_).find("configuration reload") != std::string::npos; }));
  ASSERT_THAT(read_file(err_), HasSubstr("configuration reloaded"));
  EXPECT_TRUE(wait_for([&] { return reaches(false, "localhost"); })) << read_file(err_);
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "socks5" : "http proxy");
    EXPECT_TRUE(reaches(socks, "localhost"));
    RunResult rejected = fetch(socks, "127.0.0.1");
    EXPECT_NE(rejected.exit_code, 0);
    EXPECT_THAT(rejected.out, Not(HasSubstr("hello")));
  }

  // A reload that fails keeps the running rules.
  write_file(yaml, "mixed-port: false\n");
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(wait_for([&] { return read_file(err_).find("configuration reload failed") != std::string::npos; }));
  EXPECT_TRUE(reaches(true, "localhost"));

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  auto status = wait_exit(pid_, 20s);
  pid_ = -1;
  std::string log = read_file(err_);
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
    if (c.yaml) write_file(file, *c.yaml);
    auto expected = vexo::engine::config::load_config(vexo::engine::config::ConfigFile{file});
    ASSERT_FALSE(expected.has_value());
    RunResult r = run({VEXO_ENGINE_BINARY, "--check", file.string()}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, expected.error().display() + "\n");
  }

  fs::path good = dir / "good.yaml";
  write_file(good, engine_yaml(7890, "  - MATCH,DIRECT\n"));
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
    std::string name = read_file(task.path() / "comm");
    if (name == "clash-rt\n") ++count;
  }
  return count;
}

// One start and shutdown of the runtime in this process; returns the number
// of "clash-rt" threads left afterwards.
int start_and_stop_engine(const fs::path& dir) {
  int port = free_port();
  auto loaded = vexo::engine::config::load_config(
      vexo::engine::config::ConfigText{engine_yaml(port, "  - MATCH,DIRECT\n")});
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  if (!loaded) return -1;
  int before = engine_threads();
  auto engine = vexo::engine::lib::EngineRuntime::start(std::move(*loaded), dir);
  EXPECT_TRUE(engine.has_value()) << engine.error().display();
  if (!engine) return -1;
  EXPECT_EQ(engine_threads(), before + 1);
  // Listeners bind in the background.
  bool accepting = false;
  for (int i = 0; i < 500 && !(accepting = port_accepts(port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(accepting);
  (*engine)->shutdown();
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
