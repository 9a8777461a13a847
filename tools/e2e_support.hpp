#pragma once
// What the end-to-end tests of the tools share: scratch folders, free
// loopback ports, a loopback HTTP server, child processes, and a fixture
// that runs the built vexo_engine and fetches through its mixed port.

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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testing/loopback.hpp"

namespace vexo::e2e_test {

namespace fs = std::filesystem;
using engine::test_support::port_accepts;

// A loopback TCP port that was free a moment ago.
inline int free_port() { return engine::test_support::free_loopback_port(); }
using namespace std::chrono_literals;

// A fresh folder below the test scratch folder.
inline fs::path scratch_dir() {
  const char* base = std::getenv("VEXO_TEST_TMP");
  fs::path root = base && *base ? fs::path(base) : fs::path(::testing::TempDir());
  fs::create_directories(root);
  std::string pattern = (root / "vexo_engine_e2e_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<std::string> find_program(const std::string& name) {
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
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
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
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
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

inline RunResult run(const std::vector<std::string>& argv, const fs::path& dir) {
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

inline std::string engine_yaml(int mixed_port, const std::string& rules) {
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


}  // namespace vexo::e2e_test
