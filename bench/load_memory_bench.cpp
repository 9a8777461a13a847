// Memory and CPU of the engine under a download load: C clients each fetch
// M MiB at once through the engine's mixed port from a loopback HTTP
// server, the engine sending every connection DIRECT or through VMess to
// Debian's v2ray. The clients ask as an HTTP proxy's clients do (a GET in
// absolute form), through SOCKS5 CONNECT, or through HTTP CONNECT. In the
// "hold" case the C clients only open their connections (SOCKS5), hold them
// idle and close them together: what stays resident afterwards is what the
// process keeps of freed connections.
//
// The server and the clients live in a forked child (forked before the
// engine starts its thread), so the measuring process holds the engine and
// nothing else. Counters:
//   rss_idle_MiB   resident set of the started engine before the load
//   rss_peak_MiB   the highest resident set during the load (VmHWM, reset
//                  just before the load)
//   rss_held_MiB   resident set while the held connections are open
//   rss_after_MiB  resident set 2 s after the last download finished (or
//                  the held connections closed)
//   heap_after_MiB what the heap still hands out then (glibc's count of
//                  allocated bytes): the rest of rss_after is code, stacks
//                  and free memory the allocator kept
//   cpu_s          the process's user + system time during the load
//   MiB_per_s      payload of all clients over the load's wall time

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/lib/load.hpp"
#include "engine/lib/engine.hpp"
#include "engine/testing/loopback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vexo::engine;

constexpr const char* kVmessId = "6a1c3f0e-93d2-4c5b-8e7f-0d4b2a9c1e55";

enum class Ask : int { HttpGet = 0, Socks5 = 1, Connect = 2, Hold = 3 };
enum class Via : int { Direct = 0, VmessAes = 1, VmessChacha = 2 };

struct LoadPlan {
  Ask ask = Ask::HttpGet;
  Via via = Via::Direct;
  int clients = 16;
  std::size_t bytes_each = 64u << 20;
};

// ---------------------------------------------------------------- child

using test_support::recv_exact;
using test_support::send_all;


// Reads up to the blank line that ends a head; what follows it stays in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
  char buf[4096];
  std::string got;
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = got.substr(0, end + 4);
      rest = got.substr(end + 4);
      return true;
    }
    if (got.size() > 65536) return false;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<std::size_t>(r));
  }
}

// The origin: answers every request with `bytes` bytes and closes.
void serve_origin(int listener, std::size_t bytes) {
  for (;;) {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c, bytes] {
      std::string head, rest;
      if (read_head(c, head, rest)) {
        const std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                               bytes);
        std::vector<char> block(1 << 16, 'z');
        bool ok = send_all(c, answer.data(), answer.size());
        for (std::size_t sent = 0; ok && sent < bytes; sent += block.size()) {
          ok = send_all(c, block.data(), std::min(block.size(), bytes - sent));
        }
      }
      ::close(c);
    }).detach();
  }
}

int connect_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens a connection through the mixed port to the origin: SOCKS5 or
// HTTP CONNECT as the plan asks, nothing yet for a GET; -1 when it failed.
int open_through(const LoadPlan& plan, std::uint16_t mixed, std::uint16_t origin) {
  const int fd = connect_port(mixed);
  if (fd < 0) return -1;
  std::string head, rest;
  bool ok = true;
  if (plan.ask == Ask::Socks5 || plan.ask == Ask::Hold) {
    const std::uint8_t hello[] = {5, 1, 0};
    std::uint8_t choice[2] = {};
    std::uint8_t request[10] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(origin >> 8), static_cast<std::uint8_t>(origin)};
    std::uint8_t reply[10] = {};
    ok = send_all(fd, hello, sizeof hello) && recv_exact(fd, choice, 2) && choice[1] == 0 &&
         send_all(fd, request, sizeof request) && recv_exact(fd, reply, sizeof reply) && reply[1] == 0;
  } else if (plan.ask == Ask::Connect) {
    const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin);
    ok = send_all(fd, connect.data(), connect.size()) && read_head(fd, head, rest) && head.starts_with("HTTP/1.1 200");
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One download through the mixed port; true when every body byte came.
bool download(const LoadPlan& plan, std::uint16_t mixed, std::uint16_t origin) {
  const int fd = open_through(plan, mixed, origin);
  if (fd < 0) return false;
  std::string head, rest;
  bool ok = true;
  const std::string get =
      plan.ask == Ask::HttpGet
          ? fmt::format("GET http://127.0.0.1:{0}/big HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n",
                        origin)
          : fmt::format("GET /big HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", origin);
  ok = ok && send_all(fd, get.data(), get.size()) && read_head(fd, head, rest) && head.starts_with("HTTP/1.1 200");
  std::size_t body = rest.size();
  std::vector<char> buf(1 << 16);
  while (ok && body < plan.bytes_each) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    body += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return ok && body == plan.bytes_each;
}

[[noreturn]] void run_child(const LoadPlan& plan, int origin_fd, std::uint16_t origin_port, std::uint16_t mixed,
                            int from_parent, int to_parent) {
  std::thread(serve_origin, origin_fd, plan.bytes_each).detach();
  char c = 0;
  if (::read(from_parent, &c, 1) != 1) _exit(3);
  if (plan.ask == Ask::Hold) {
    std::vector<int> held;
    for (int i = 0; i < plan.clients; ++i) {
      const int fd = open_through(plan, mixed, origin_port);
      if (fd < 0) _exit(5);
      held.push_back(fd);
    }
    c = 'H';
    if (::write(to_parent, &c, 1) != 1 || ::read(from_parent, &c, 1) != 1) _exit(4);
    for (int fd : held) ::close(fd);
    c = 'D';
    if (::write(to_parent, &c, 1) != 1) _exit(4);
    _exit(0);
  }
  std::vector<std::thread> clients;
  std::vector<char> done(static_cast<std::size_t>(plan.clients), 0);
  for (int i = 0; i < plan.clients; ++i) {
    clients.emplace_back([&, i] { done[static_cast<std::size_t>(i)] = download(plan, mixed, origin_port) ? 1 : 0; });
  }
  for (auto& t : clients) t.join();
  const bool all = std::all_of(done.begin(), done.end(), [](char d) { return d == 1; });
  c = all ? 'D' : 'F';
  if (::write(to_parent, &c, 1) != 1) _exit(4);
  _exit(0);
}

// ---------------------------------------------------------------- parent

double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string wanted = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(wanted)) return std::stod(line.substr(wanted.size())) / 1024.0;  // kB
  }
  return 0;
}

double heap_in_use_mib() {
#if defined(__GLIBC__)
  return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
#else
  return 0;
#endif
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (test_support::port_accepts(port)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Debian's v2ray as the VMess server, killed when this goes.
class V2rayServer {
 public:
  V2rayServer(const fs::path& dir, std::uint16_t port) {
    const fs::path conf = dir / "v2ray.json";
    std::ofstream(conf) << fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",)"
        R"("settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
        port, kVmessId);
    std::string program = "/usr/bin/v2ray";
    if (::access(program.c_str(), X_OK) != 0) return;
    std::string conf_text = conf.string();
    std::string flag = "-config";
    char* argv[] = {program.data(), flag.data(), conf_text.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &quiet, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~V2rayServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::string engine_yaml(const LoadPlan& plan, std::uint16_t mixed, std::uint16_t vmess_port) {
  std::string yaml = fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nlog-level: warning\n",
                                 mixed);
  if (plan.via == Via::Direct) return yaml + "rules:\n  - MATCH,DIRECT\n";
  return yaml + fmt::format(
                    "proxies:\n  - {{name: v2, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, "
                    "cipher: {}}}\nrules:\n  - MATCH,v2\n",
                    vmess_port, kVmessId, plan.via == Via::VmessAes ? "aes-128-gcm" : "chacha20-poly1305");
}

void BM_DownloadLoad(benchmark::State& state) {
  LoadPlan plan;
  plan.via = static_cast<Via>(state.range(0));
  plan.ask = static_cast<Ask>(state.range(1));
  plan.clients = static_cast<int>(state.range(2));
  plan.bytes_each = static_cast<std::size_t>(state.range(3)) << 20;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;  // held connections take two descriptors on each side
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  for (auto _ : state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vexo-load-bench-{}", ::getpid());
    fs::create_directories(dir);
    std::uint16_t origin_port = 0;
    const int origin_fd = test_support::loopback_listener(origin_port, 1024);
    const std::uint16_t mixed = test_support::free_loopback_port();
    if (origin_fd < 0) {
      state.SkipWithError("loopback setup failed");
      return;
    }
    const auto peers = test_support::fork_with_pipes([&](int from_parent, int to_parent) {
      run_child(plan, origin_fd, origin_port, mixed, from_parent, to_parent);
    });
    ::close(origin_fd);
    if (!peers) {
      state.SkipWithError("fork failed");
      return;
    }
    auto end_child = [&] {
      ::close(peers->to_child);
      ::kill(peers->pid, SIGKILL);
      ::waitpid(peers->pid, nullptr, 0);
      ::close(peers->from_child);
    };

    std::optional<V2rayServer> v2ray;
    const std::uint16_t vmess_port = test_support::free_loopback_port();
    if (plan.via != Via::Direct) {
      v2ray.emplace(dir, vmess_port);
      if (!v2ray->started() || !wait_for_port(vmess_port)) {
        end_child();
        state.SkipWithError("v2ray is not installed or did not start (Debian package v2ray)");
        return;
      }
    }
    // Registers the protocols first, as every caller outside the engine must.
    auto config = lib::load_config(config::ConfigText{engine_yaml(plan, mixed, vmess_port)});
    std::unique_ptr<lib::EngineRuntime> engine;
    if (config) {
      auto started = lib::EngineRuntime::start(std::move(*config), dir);
      if (started) engine = std::move(*started);
    }
    if (!engine || !wait_for_port(mixed)) {
      end_child();
      state.SkipWithError("the engine did not start");
      return;
    }
    std::this_thread::sleep_for(300ms);
    const double idle = status_mib("VmRSS");
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // resets VmHWM to the current resident set
    }
    const double cpu_before = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    char c = 'G';
    bool went = ::write(peers->to_child, &c, 1) == 1;
    double held = 0;
    if (plan.ask == Ask::Hold) {
      went = went && ::read(peers->from_child, &c, 1) == 1 && c == 'H';
      std::this_thread::sleep_for(500ms);  // the last relays start
      held = status_mib("VmRSS");
      c = 'C';
      went = went && ::write(peers->to_child, &c, 1) == 1;
    }
    const bool done = went && ::read(peers->from_child, &c, 1) == 1 && c == 'D';
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu_before;
    const double peak = status_mib("VmHWM");
    std::this_thread::sleep_for(2s);
    const double after = status_mib("VmRSS");
    const double heap_after = heap_in_use_mib();
    end_child();
    engine->shutdown();
    fs::remove_all(dir);
    if (!done) {
      state.SkipWithError("not every download completed");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["rss_idle_MiB"] = idle;
    state.counters["rss_peak_MiB"] = peak;
    if (plan.ask == Ask::Hold) state.counters["rss_held_MiB"] = held;
    state.counters["rss_after_MiB"] = after;
    state.counters["heap_after_MiB"] = heap_after;
    state.counters["cpu_s"] = cpu;
    if (plan.ask != Ask::Hold) {
      state.counters["MiB_per_s"] = static_cast<double>(plan.bytes_each >> 20) * plan.clients / wall;
    }
  }
}

constexpr int kDirect = static_cast<int>(Via::Direct);
constexpr int kAes = static_cast<int>(Via::VmessAes);
constexpr int kChacha = static_cast<int>(Via::VmessChacha);
constexpr int kGet = static_cast<int>(Ask::HttpGet);
constexpr int kSocks = static_cast<int>(Ask::Socks5);
constexpr int kConnect = static_cast<int>(Ask::Connect);
constexpr int kHold = static_cast<int>(Ask::Hold);

}  // namespace

// via, ask, clients, MiB each
BENCHMARK(BM_DownloadLoad)
    ->ArgNames({"via", "ask", "clients", "MiB"})
    ->Args({kDirect, kGet, 16, 64})
    ->Args({kDirect, kSocks, 16, 64})
    ->Args({kDirect, kConnect, 16, 64})
    ->Args({kAes, kSocks, 16, 64})
    ->Args({kAes, kSocks, 1, 256})
    ->Args({kChacha, kSocks, 1, 256})
    ->Args({kDirect, kHold, 900, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
