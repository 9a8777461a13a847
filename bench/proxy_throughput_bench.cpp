// Bulk transfer through the engine beside real peers, all on loopback, with
// the engine run as the built vexo_engine process (its normal runtime).
//
// Upload: a client sends 64 MiB through the mixed port (HTTP CONNECT) to a
// loopback sink, the engine carrying it DIRECT, or through VMess
// (aes-128-gcm) to Debian's v2ray, or through Trojan to Debian's trojan; each
// figure counts once the sink has confirmed every byte.
//
// Download: curl fetches a 256 MiB file from Debian's nginx once, and 16
// curl processes at once fetch a 64 MiB file each (VEXO_BENCH_PARALLEL_MIB=256:
// the large one), through
//   - the engine's mixed port (SOCKS5 with the name sent to the proxy, and
//     the HTTP proxy form) to DIRECT, beside v2ray's own SOCKS and HTTP
//     inbounds with its freedom outbound;
//   - the engine's VMess outbound (aes-128-gcm, chacha20-poly1305) to a v2ray
//     VMess server, beside a v2ray client (SOCKS inbound, VMess outbound with
//     the same cipher) to the same server;
//   - the same over WebSocket (VMess aes-128-gcm, network ws), beside a v2ray
//     client with the same WebSocket outbound;
//   - the engine's Trojan outbound to a trojan server, beside trojan in client
//     mode to the same server;
//   - nothing (curl straight to nginx): the ceiling.
// Each figure: MiB/s, wall seconds (curl's own total for one download; from
// the first start to the last end for 16), the CPU seconds the client-side
// proxy process used (utime+stime from /proc) and those of the far server.
//
// Memory: the engine's resident set (VmRSS, VmHWM) idle, at its peak and
// after 8 and 16 parallel 64 MiB downloads through mixed -> DIRECT, beside
// v2ray's SOCKS inbound under the same load; once with curl reading as fast
// as it can, once with curl reading 32 MB/s (a client slower than the server);
// and with 900 idle connections held open through it, then closed.
//
// A table with the engine/peer ratios closes the run. Cases are chosen with
// --benchmark_filter (names such as Download/vmess_aes/engine/16).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/download_lab.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/socket_options.hpp"

namespace {

using namespace vexo::bench;

constexpr std::size_t kUploadBytes = 64u << 20;
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "zavira-bench-pass";

// ------------------------------------------------------------ /proc figures

struct Resident {
  double rss_mib = 0;
  double peak_mib = 0;  // VmHWM
};

Resident resident(pid_t pid) {
  Resident r;
  std::istringstream status(ts::read_text(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream words(line);
    std::string key;
    double kib = 0;
    words >> key >> kib;
    if (key == "VmRSS:") r.rss_mib = kib / 1024;
    if (key == "VmHWM:") r.peak_mib = kib / 1024;
  }
  return r;
}

// ---------------------------------------------------------------- the peers

// What every case shares, started on first use and stopped at the end:
// nginx with the files, the v2ray VMess server and the trojan server.
class Lab : public DownloadLab {
 public:
  // v2ray as a VMess server (AEAD headers, any cipher the client picks)
  // with its freedom outbound, and its twin over WebSocket (path "/ws").
  std::expected<std::uint16_t, std::string> vmess_server() {
    return v2ray_vmess_server(vmess_server_, vmess_port_, "v2ray-server", "");
  }
  pid_t vmess_server_pid() const { return vmess_server_ ? vmess_server_->pid() : -1; }
  std::expected<std::uint16_t, std::string> vmess_ws_server() {
    return v2ray_vmess_server(vmess_ws_server_, vmess_ws_port_, "v2ray-ws-server",
                              R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}})");
  }
  pid_t vmess_ws_server_pid() const { return vmess_ws_server_ ? vmess_ws_server_->pid() : -1; }

  // trojan as a server with a certificate from a test CA; a connection
  // with a wrong password goes to nginx (or nowhere without it).
  std::expected<std::uint16_t, std::string> trojan_server() {
    if (trojan_port_) return *trojan_port_;
    auto trojan = ts::require_program("trojan", "trojan");
    if (!trojan) return std::unexpected(trojan.error());
    auto certs = ts::make_test_certificates(dir());
    if (!certs) return std::unexpected(certs.error());
    const std::uint16_t fallback = nginx().value_or(9);
    const std::uint16_t port = free_port();
    const auto conf = dir_.write(
        "trojan-server.json",
        fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",)"
                    R"("remote_port":{},"password":["{}"],"log_level":3,"ssl":{{"cert":"{}","key":"{}",)"
                    R"("sni":"localhost","alpn":["http/1.1"]}},"tcp":{{"no_delay":true}}}})",
                    port, fallback, kTrojanPassword, certs->cert.string(), certs->key.string()));
    return serve(trojan_server_, trojan_port_, "trojan-server", {*trojan, "-c", conf.string()}, port);
  }
  pid_t trojan_server_pid() const { return trojan_server_ ? trojan_server_->pid() : -1; }

 private:
  std::expected<std::uint16_t, std::string> v2ray_vmess_server(std::optional<PeerProcess>& process,
                                                               std::optional<std::uint16_t>& kept,
                                                               const std::string& label, std::string_view stream) {
    if (kept) return *kept;
    auto v2ray = ts::require_program("v2ray", "v2ray");
    if (!v2ray) return std::unexpected(v2ray.error());
    const std::uint16_t port = free_port();
    const auto conf = dir_.write(
        label + ".json",
        fmt::format(R"({{"log":{{"access":"none","loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1",)"
                    R"("port":{},"protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}}{}}}],)"
                    R"("outbounds":[{{"protocol":"freedom"}}]}})",
                    port, kUuid, stream));
    return serve(process, kept, label, {*v2ray, "-config", conf.string()}, port);
  }

  std::optional<PeerProcess> vmess_server_;
  std::optional<std::uint16_t> vmess_port_;
  std::optional<PeerProcess> vmess_ws_server_;
  std::optional<std::uint16_t> vmess_ws_port_;
  std::optional<PeerProcess> trojan_server_;
  std::optional<std::uint16_t> trojan_port_;
};

std::unique_ptr<Lab> the_lab;
Lab& lab() {
  if (!the_lab) the_lab = std::make_unique<Lab>();
  return *the_lab;
}

}  // namespace

vexo::bench::DownloadLab& vexo::bench::download_lab() { return lab(); }

namespace {

Outcome engine_direct(Via via) { return start_engine("", via, -1); }

Outcome engine_vmess(const std::string& cipher, Via via) {
  auto server = lab().vmess_server();
  if (!server) return std::unexpected(server.error());
  return start_engine(fmt::format("{{name: through, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, "
                                  "cipher: {}}}",
                                  *server, kUuid, cipher),
                      via, lab().vmess_server_pid());
}

Outcome engine_vmess_ws(Via via) {
  auto server = lab().vmess_ws_server();
  if (!server) return std::unexpected(server.error());
  return start_engine(fmt::format("{{name: through, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, "
                                  "cipher: aes-128-gcm, network: ws, ws-opts: {{path: /ws}}}}",
                                  *server, kUuid),
                      via, lab().vmess_ws_server_pid());
}

Outcome engine_trojan(Via via) {
  auto server = lab().trojan_server();
  if (!server) return std::unexpected(server.error());
  return start_engine(fmt::format("{{name: through, type: trojan, server: 127.0.0.1, port: {}, password: {}, "
                                  "sni: localhost, skip-cert-verify: true}}",
                                  *server, kTrojanPassword),
                      via, lab().trojan_server_pid());
}

constexpr const char* kV2rayLog = R"("log":{"access":"none","loglevel":"warning"})";

// v2ray's own SOCKS or HTTP inbound with its freedom outbound.
Outcome v2ray_direct(Via via) {
  auto v2ray = ts::require_program("v2ray", "v2ray");
  if (!v2ray) return std::unexpected(v2ray.error());
  const std::uint16_t port = free_port();
  const std::string inbound = via == Via::Socks ? R"("protocol":"socks","settings":{"auth":"noauth","udp":false})"
                                                : R"("protocol":"http","settings":{})";
  const fs::path d = case_dir("v2ray-config");
  ts::write_text(d / "v2ray.json", fmt::format(R"({{{},"inbounds":[{{"listen":"127.0.0.1","port":{},{}}}],)"
                                               R"("outbounds":[{{"protocol":"freedom"}}]}})",
                                               kV2rayLog, port, inbound));
  return start_proxy("v2ray", {*v2ray, "-config", (d / "v2ray.json").string()}, port, via, -1);
}

// v2ray as a VMess client: SOCKS inbound, VMess outbound to the lab's server
// (its WebSocket twin with `ws`).
Outcome v2ray_vmess(const std::string& cipher, bool ws = false) {
  auto v2ray = ts::require_program("v2ray", "v2ray");
  if (!v2ray) return std::unexpected(v2ray.error());
  auto server = ws ? lab().vmess_ws_server() : lab().vmess_server();
  if (!server) return std::unexpected(server.error());
  const std::uint16_t port = free_port();
  const fs::path d = case_dir("v2ray-config");
  const std::string stream = ws ? R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}})" : "";
  ts::write_text(
      d / "v2ray.json",
      fmt::format(R"({{{},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"socks",)"
                  R"("settings":{{"auth":"noauth","udp":false}}}}],"outbounds":[{{"protocol":"vmess","settings":)"
                  R"({{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0,)"
                  R"("security":"{}"}}]}}]}}{}}}]}})",
                  kV2rayLog, port, *server, kUuid, cipher, stream));
  return start_proxy("v2ray-client", {*v2ray, "-config", (d / "v2ray.json").string()}, port, Via::Socks,
                     ws ? lab().vmess_ws_server_pid() : lab().vmess_server_pid());
}

// trojan in client mode: a SOCKS5 listener that carries to the lab's server.
Outcome trojan_client() {
  auto trojan = ts::require_program("trojan", "trojan");
  if (!trojan) return std::unexpected(trojan.error());
  auto server = lab().trojan_server();
  if (!server) return std::unexpected(server.error());
  const std::uint16_t port = free_port();
  const fs::path d = case_dir("trojan-config");
  ts::write_text(d / "trojan.json",
                 fmt::format(R"({{"run_type":"client","local_addr":"127.0.0.1","local_port":{},)"
                             R"("remote_addr":"127.0.0.1","remote_port":{},"password":["{}"],"log_level":3,)"
                             R"("ssl":{{"verify":false,"verify_hostname":false,"sni":"localhost",)"
                             R"("alpn":["h2","http/1.1"]}},"tcp":{{"no_delay":true}}}})",
                             port, *server, kTrojanPassword));
  auto proxy = start_proxy("trojan-client", {*trojan, "-c", (d / "trojan.json").string()}, port, Via::Socks,
                           lab().trojan_server_pid());
  if (!proxy) return proxy;
  // A listener alone is not a working client: one small fetch must pass.
  auto nginx = lab().nginx();
  auto curl = lab().curl();
  if (nginx && curl) {
    const auto probe = ts::run_program({*curl, "-sS", "-o", "/dev/null", "--max-time", "10", "--socks5-hostname",
                                        fmt::format("127.0.0.1:{}", port), fmt::format("http://127.0.0.1:{}/", *nginx)},
                                       d, 15s, bare());
    if (probe.exit_code != 0) {
      return std::unexpected("trojan's client mode does not carry a fetch here: " + probe.err + "\n" +
                             proxy->process->log_tail());
    }
  }
  return proxy;
}

Outcome no_proxy() { return Proxy{}; }

// ---------------------------------------------------------------- downloads

struct MemoryFigures {
  bool ran = false;
  std::string skipped;
  double idle = 0, peak = 0, after = 0;
};
std::map<std::string, std::map<int, MemoryFigures>> memory;

// Starts a fresh proxy for a memory case and reads its idle RSS; on
// failure the case is skipped.
std::optional<Proxy> start_for_memory(benchmark::State& state, MemoryFigures& figures,
                                      const std::function<Outcome()>& start) {
  auto proxy = start();
  if (!proxy) {
    figures.skipped = proxy.error();
    state.SkipWithError(proxy.error().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(500ms);
  figures.idle = resident(proxy->pid()).rss_mib;
  return std::move(*proxy);
}

// After the load: the peak (VmHWM) and what is still resident three
// seconds later.
void settle(benchmark::State& state, MemoryFigures& figures, const Proxy& proxy) {
  std::this_thread::sleep_for(3s);
  const Resident after = resident(proxy.pid());
  figures.ran = true;
  figures.peak = after.peak_mib;
  figures.after = after.rss_mib;
  state.counters["idle_rss_MiB"] = figures.idle;
  state.counters["peak_rss_MiB"] = figures.peak;
  state.counters["after_rss_MiB"] = figures.after;
}

// `parallel` downloads of 64 MiB at once. With `rate`, curl reads slower
// than nginx sends: a proxy that keeps reading what it cannot pass on yet
// holds it in memory.
void memory_case(benchmark::State& state, const std::string& side, const std::function<Outcome()>& start, int parallel,
                 const std::string& rate) {
  MemoryFigures& figures = memory[rate.empty() ? side : side + ", curl at " + rate + "B/s"][parallel];
  auto proxy = start_for_memory(state, figures, start);
  if (!proxy) return;
  for (auto _ : state) {
    Fetched got = fetch(*proxy, "mid.bin", kMemoryFile, parallel, rate);
    if (!got.error.empty()) {
      figures.skipped = got.error;
      state.SkipWithError(got.error.c_str());
      return;
    }
    state.SetIterationTime(got.wall);
  }
  settle(state, figures, *proxy);
}

// ------------------------------------------------------------------ uploads

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = ts::loopback_address(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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
    sockaddr_in addr = ts::loopback_address(0);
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
          if (!answered && total >= kUploadBytes) {
            (void)!::write(c, &total, sizeof total);
            answered = true;
          }
        }
        if (!answered) (void)!::write(c, &total, sizeof total);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string transfer_error;

// Sends the payload on `fd` (already connected towards the sink) and waits
// for the sink's count.
bool transfer(int fd) {
  static const std::vector<char> chunk(1 << 16, 'x');
  std::size_t sent = 0;
  while (sent < kUploadBytes) {
    ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kUploadBytes - sent));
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
  if (got != kUploadBytes) transfer_error = fmt::format("the sink got {} bytes", got);
  return got == kUploadBytes;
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kUploadBytes));
}

void BM_DirectLoopback(benchmark::State& state) {
  Sink sink;
  run_transfers(state, [&] { return connect_loopback(sink.port()); });
}

void upload_through(benchmark::State& state, const Outcome& engine) {
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  Sink sink;
  run_transfers(state, [&] { return connect_through(engine->port, sink.port()); });
}

void BM_VmessAes128Gcm(benchmark::State& state) { upload_through(state, engine_vmess("aes-128-gcm", Via::HttpProxy)); }

void BM_Trojan(benchmark::State& state) { upload_through(state, engine_trojan(Via::HttpProxy)); }

// ------------------------------------------------------- idle connections

// Holds every connection it accepts without sending a byte.
class Holder {
 public:
  Holder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = ts::loopback_address(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        held_.push_back(c);
      }
    });
  }
  ~Holder() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    close_all();
  }
  std::uint16_t port() const { return port_; }
  void close_all() {
    std::lock_guard lock(mutex_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

// A SOCKS5 CONNECT (no authentication) through the proxy to 127.0.0.1:port.
int socks_connect(std::uint16_t proxy_port, std::uint16_t port) {
  const int fd = connect_loopback(proxy_port);
  if (fd < 0) return -1;
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xff)};
  unsigned char reply[10] = {};
  const auto read_all = [fd](unsigned char* into, std::size_t size) {
    for (std::size_t have = 0; have < size;) {
      const ssize_t n = ::read(fd, into + have, size - have);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (::write(fd, hello, sizeof hello) != sizeof hello || !read_all(reply, 2) || reply[1] != 0 ||
      ::write(fd, request, sizeof request) != sizeof request || !read_all(reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `count` connections open through the proxy at once, held by the far end
// without a byte, then all closed.
void idle_case(benchmark::State& state, const std::string& side, const std::function<Outcome()>& start, int count) {
  MemoryFigures& figures = memory[side + ", idle connections, then closed"][count];
  auto proxy = start_for_memory(state, figures, start);
  if (!proxy) return;
  for (auto _ : state) {
    Holder holder;
    std::vector<int> clients;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      const int fd = socks_connect(proxy->port, holder.port());
      if (fd < 0) {
        for (int c : clients) ::close(c);
        figures.skipped = fmt::format("connection {} through the proxy failed", i + 1);
        state.SkipWithError(figures.skipped.c_str());
        return;
      }
      clients.push_back(fd);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::this_thread::sleep_for(1s);
    state.counters["open_rss_MiB"] = resident(proxy->pid()).rss_mib;
    for (int c : clients) ::close(c);
    holder.close_all();
  }
  settle(state, figures, *proxy);
}

// -------------------------------------------------------------- the table

void print_memory() {
  if (memory.empty()) return;
  std::printf(
      "\nResident memory of the proxy process through mixed -> DIRECT (MiB): n parallel 64 MiB downloads,\n"
      "or n idle connections held open and then closed\n");
  std::printf("%-44s %3s %9s %9s %9s\n", "process", "n", "idle RSS", "peak HWM", "after RSS");
  for (const auto& [side, by_count] : memory) {
    for (const auto& [parallel, m] : by_count) {
      if (!m.ran) {
        std::printf("%-44s %3d skipped: %s\n", side.c_str(), parallel, m.skipped.substr(0, 400).c_str());
        continue;
      }
      std::printf("%-44s %3d %9.1f %9.1f %9.1f\n", side.c_str(), parallel, m.idle, m.peak, m.after);
    }
  }
  // Every case starts a fresh proxy: the median of its idle figures is the
  // resident set right after start.
  const auto idle_median = [](std::string_view prefix) {
    std::vector<double> seen;
    for (const auto& [side, by_count] : memory) {
      if (!side.starts_with(prefix)) continue;
      for (const auto& [parallel, m] : by_count) {
        if (m.ran) seen.push_back(m.idle);
      }
    }
    if (seen.empty()) return 0.0;
    std::sort(seen.begin(), seen.end());
    return seen[seen.size() / 2];
  };
  const double engine = idle_median("engine"), v2ray = idle_median("v2ray");
  if (engine > 0 && v2ray > 0) {
    std::printf("idle RSS at start: engine %.1f MiB, v2ray %.1f MiB: %.2fx (target: at most 1.2x)\n", engine, v2ray,
                engine / v2ray);
  }
}

void register_downloads() {
  register_download_cases({
      {"nginx_direct", {{"no proxy", no_proxy}}},
      {"mixed_socks_direct",
       {{"engine", [] { return engine_direct(Via::Socks); }}, {"v2ray", [] { return v2ray_direct(Via::Socks); }}}},
      {"mixed_http_direct",
       {{"engine", [] { return engine_direct(Via::HttpProxy); }},
        {"v2ray", [] { return v2ray_direct(Via::HttpProxy); }}}},
      {"vmess_aes",
       {{"engine", [] { return engine_vmess("aes-128-gcm", Via::Socks); }},
        {"v2ray", [] { return v2ray_vmess("aes-128-gcm"); }}}},
      {"vmess_chacha",
       {{"engine", [] { return engine_vmess("chacha20-poly1305", Via::Socks); }},
        {"v2ray", [] { return v2ray_vmess("chacha20-poly1305"); }}}},
      {"vmess_ws",
       {{"engine", [] { return engine_vmess_ws(Via::Socks); }},
        {"v2ray", [] { return v2ray_vmess("aes-128-gcm", /*ws=*/true); }}}},
      {"trojan", {{"engine", [] { return engine_trojan(Via::Socks); }}, {"trojan client", trojan_client}}},
  });
  const std::vector<std::pair<std::string, std::function<Outcome()>>> memory_sides = {
      {"engine", [] { return engine_direct(Via::Socks); }}, {"v2ray", [] { return v2ray_direct(Via::Socks); }}};
  for (const std::string rate : {"", "32M"}) {
    for (int parallel : {8, 16}) {
      for (const auto& [side, start] : memory_sides) {
        benchmark::RegisterBenchmark(
            fmt::format("Memory/mixed_socks_direct{}/{}/{}", rate.empty() ? "" : "_slow_reader", side, parallel)
                .c_str(),
            [side, start, parallel, rate](benchmark::State& state) { memory_case(state, side, start, parallel, rate); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1);
      }
    }
  }
  for (const auto& [side, start] : memory_sides) {
    benchmark::RegisterBenchmark(fmt::format("Memory/idle_connections/{}/900", side).c_str(),
                                 [side, start](benchmark::State& state) { idle_case(state, side, start, 900); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
}

}  // namespace

BENCHMARK(BM_DirectLoopback)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VmessAes128Gcm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Trojan)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  // Room for the idle-connection case's descriptors, here and in the proxies.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return run_download_bench(
      argc, argv, register_downloads,
      "proxy process (engine, v2ray, trojan client); srv: the far server (v2ray or trojan server)", print_memory,
      [] { the_lab.reset(); });
}
