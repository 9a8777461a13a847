#pragma once
// What the end-to-end tests of the tools share: scratch folders, free
// loopback ports, a loopback HTTP server, child processes (through the
// engine's peer-process helper), and a fixture that runs the built
// vexo_engine and fetches through its mixed port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::e2e_test {

namespace fs = std::filesystem;
using engine::test_support::find_program;
using engine::test_support::PeerOptions;
using engine::test_support::PeerProcess;
using engine::test_support::port_accepts;
using engine::test_support::read_text;
using engine::test_support::RunResult;
using engine::test_support::write_text;

// A loopback TCP port that was free a moment ago.
inline int free_port() { return engine::test_support::free_loopback_port(); }
using namespace std::chrono_literals;

// A fresh folder below the test scratch folder.
inline fs::path scratch_dir() { return engine::test_support::make_scratch_dir("vexo_engine_e2e"); }

// Every child runs with a bare environment: no proxy variables reach curl.
inline PeerOptions bare_env(fs::path out = {}, fs::path err = {}) {
  PeerOptions options;
  options.out = std::move(out);
  options.err = std::move(err);
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return options;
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
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(),
        body);
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::vector<int> fds_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline RunResult run(const std::vector<std::string>& argv, const fs::path& dir) {
  return engine::test_support::run_program(argv, dir, 30s, bare_env());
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
    err_ = dir_ / "engine.err";
    engine_.emplace("vexo_engine", dir_);
  }

  // Runs the built vexo_engine on `yaml` until its mixed port (port_) accepts.
  void start_engine(const fs::path& yaml) {
    auto listening = engine_->start_listening({VEXO_ENGINE_BINARY, yaml.string()}, static_cast<std::uint16_t>(port_),
                                              bare_env(dir_ / "engine.out", err_));
    ASSERT_TRUE(listening) << listening.error();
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
      if (engine_ && engine_->pid() > 0 && engine_->exited()) {
        ADD_FAILURE() << "vexo_engine ended early:\n" << read_text(err_);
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
  // Stopped (SIGTERM, then SIGKILL) with the fixture.
  std::optional<PeerProcess> engine_;
  LoopbackHttpServer server_;
};

}  // namespace vexo::e2e_test
