// Bulk TCP throughput through the engine: a client sends 64 MiB through the
// mixed port (HTTP CONNECT) to a loopback sink, the engine carrying it
// through one outbound to a real proxy server on loopback: VMess (AEAD,
// aes-128-gcm) through Debian's v2ray, and Trojan through Debian's trojan.
// A direct loopback transfer to the same sink, measured in the same run, is
// the reference. Each figure is bytes per second of payload, counted once
// the sink has confirmed every byte.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/lib/load.hpp"
#include "engine/lib/engine.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/socket_options.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexo::engine::test_support::port_accepts;
int free_port() { return vexo::engine::test_support::free_loopback_port(); }
using namespace vexo::engine;
using namespace std::chrono_literals;

constexpr std::size_t kTransferBytes = 64u << 20;
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "zavira-bench-pass";

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_accepts(int port) {
  for (int i = 0; i < 300; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Reads what a client sends; once the whole transfer has arrived it answers
// with the byte count (8 bytes), so the sender knows every byte got there.
// The answer does not wait for the client's end of stream: not every proxy
// server carries a half-closed connection on.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)vexo::platform::set_reuse_address(fd_, true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        std::vector<char> buf(1 << 16);
        std::uint64_t total = 0;
        bool answered = false;
        for (;;) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          total += static_cast<std::uint64_t>(n);
          if (!answered && total >= kTransferBytes) {
            ::write(c, &total, sizeof total);
            answered = true;
          }
        }
        if (!answered) ::write(c, &total, sizeof total);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends the payload on `fd` (already connected towards the sink) and waits
// for the sink's count.
std::string transfer_error;

bool transfer(int fd) {
  static const std::vector<char> chunk(1 << 16, 'x');
  std::size_t sent = 0;
  while (sent < kTransferBytes) {
    ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kTransferBytes - sent));
    if (n <= 0) {
      transfer_error = fmt::format("write failed after {} bytes", sent);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::uint64_t got = 0;
  std::size_t have = 0;
  while (have < sizeof got) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&got) + have, sizeof got - have);
    if (n <= 0) {
      transfer_error = "the sink's count did not come back";
      return false;
    }
    have += static_cast<std::size_t>(n);
  }
  if (got != kTransferBytes) transfer_error = fmt::format("the sink got {} bytes", got);
  return got == kTransferBytes;
}

// A connection through the mixed port's HTTP CONNECT to the sink.
int connect_through(int mixed_port, int sink_port) {
  int fd = connect_loopback(mixed_port);
  if (fd < 0) return -1;
  const std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", sink_port);
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char c = 0;
  while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
    if (::read(fd, &c, 1) != 1) break;
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 200")) {
    transfer_error = "CONNECT was not answered with 200";
    ::close(fd);
    return -1;
  }
  return fd;
}

class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

fs::path work_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("vexo-bench-{}-{}", name, ::getpid());
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::unique_ptr<lib::EngineRuntime> start_engine(const fs::path& dir, int mixed_port, const std::string& proxy) {
  const std::string yaml = fmt::format(
      "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nlog-level: warning\n"
      "proxies:\n  - {}\nrules:\n  - MATCH,through\n",
      mixed_port, proxy);
  auto config = lib::load_config(config::ConfigText{yaml});
  if (!config) return nullptr;
  auto runtime = lib::EngineRuntime::start(std::move(*config), dir);
  if (!runtime || !wait_accepts(mixed_port)) return nullptr;
  return std::move(*runtime);
}

void run_transfers(benchmark::State& state, const std::function<int()>& open) {
  for (auto _ : state) {
    int fd = open();
    if (fd < 0 || !transfer(fd)) {
      if (fd >= 0) ::close(fd);
      const std::string why = fd < 0 ? (transfer_error.empty() ? "no connection" : transfer_error) : transfer_error;
      state.SkipWithError(why.c_str());
      return;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTransferBytes));
}

void BM_DirectLoopback(benchmark::State& state) {
  Sink sink;
  run_transfers(state, [&] { return connect_loopback(sink.port()); });
}

void BM_VmessAes128Gcm(benchmark::State& state) {
  auto v2ray = find_program("v2ray");
  if (!v2ray) {
    state.SkipWithError("v2ray is not installed (Debian package v2ray)");
    return;
  }
  Sink sink;
  const fs::path dir = work_dir("vmess");
  const int server_port = free_port();
  write_file(dir / "v2ray.json",
             fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                         R"("protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}}}],)"
                         R"("outbounds":[{{"protocol":"freedom"}}]}})",
                         server_port, kUuid));
  Process server({*v2ray, "-config", (dir / "v2ray.json").string()});
  const int mixed = free_port();
  auto engine = wait_accepts(server_port)
                    ? start_engine(dir, mixed,
                                   fmt::format("{{name: through, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, "
                                               "alterId: 0, cipher: aes-128-gcm}}",
                                               server_port, kUuid))
                    : nullptr;
  if (!engine) {
    state.SkipWithError("the engine or v2ray did not start");
    return;
  }
  run_transfers(state, [&] { return connect_through(mixed, sink.port()); });
  engine->shutdown();
  fs::remove_all(dir);
}

void BM_Trojan(benchmark::State& state) {
  auto trojan = find_program("trojan");
  auto openssl = find_program("openssl");
  if (!trojan || !openssl) {
    state.SkipWithError("trojan or openssl is not installed (Debian packages trojan, openssl)");
    return;
  }
  Sink sink;
  const fs::path dir = work_dir("trojan");
  const std::string make_cert = fmt::format(
      "{} req -x509 -newkey rsa:2048 -nodes -keyout {}/k.pem -out {}/c.pem -days 1 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost >/dev/null 2>&1",
      *openssl, dir.string(), dir.string());
  if (std::system(make_cert.c_str()) != 0) {
    state.SkipWithError("could not make the test certificate");
    return;
  }
  const int server_port = free_port();
  write_file(dir / "trojan.json",
             fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
                         R"("remote_port":{},"password":["{}"],"log_level":5,"ssl":{{"cert":"{}/c.pem","key":"{}/k.pem",)"
                         R"("sni":"localhost"}},"tcp":{{"no_delay":true}}}})",
                         server_port, sink.port(), kTrojanPassword, dir.string(), dir.string()));
  Process server({*trojan, "-c", (dir / "trojan.json").string()});
  const int mixed = free_port();
  auto engine = wait_accepts(server_port)
                    ? start_engine(dir, mixed,
                                   fmt::format("{{name: through, type: trojan, server: 127.0.0.1, port: {}, "
                                               "password: {}, sni: localhost, skip-cert-verify: true}}",
                                               server_port, kTrojanPassword))
                    : nullptr;
  if (!engine) {
    state.SkipWithError("the engine or trojan did not start");
    return;
  }
  run_transfers(state, [&] { return connect_through(mixed, sink.port()); });
  engine->shutdown();
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_DirectLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VmessAes128Gcm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Trojan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
