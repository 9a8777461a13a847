// New connections through the built vexo_engine beside v2ray, on loopback:
// a client of our own makes 2,000 sequential connections (blocking sockets,
// one at a time, so each figure is the latency of one step and not the
// client's own speed) and times each step from its side:
//   socks     SOCKS5 CONNECT, then "GET /204" with Connection: close;
//             phases: connect (TCP handshake), greeting (the method reply:
//             accept, detection of the mixed port, greeting), request (the
//             CONNECT reply), first byte (rule match, dial, relay and nginx),
//             total (to the end of the answer's head; the client closes then).
//   connect   the same through HTTP CONNECT (the request phase is the 200).
//   keepalive one SOCKS5 connection carrying 2,000 GETs with keep-alive; the
//             phase is one request to its whole response.
//   forward   one connection to the HTTP proxy carrying 2,000 GETs in proxy
//             form with keep-alive (each opens its own way to the origin).
// The peer is v2ray with its SOCKS inbound (HTTP inbound for connect and
// forward) to its freedom outbound; nginx answers 204 on /204. The sides run
// in turns, several rounds each; the table gives per-phase p50/p99 in
// microseconds and the wall time engine/peer beside the target (0.5).
//
// `new_connection_bench client MODE PORT NGINX_PORT [COUNT]` runs only the
// client against a proxy already listening, for paired timing from outside;
// `new_connection_bench serve` starts the lab, prints its ports and waits.
// VEXO_BENCH_ENGINE names another vexo_engine binary to run.

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vexo::engine::test_support;
using Clock = std::chrono::steady_clock;

constexpr int kCount = 2000;
constexpr int kRounds = 3;
constexpr double kTarget = 0.5;

enum class Mode { Socks, Connect, KeepAlive, Forward };

struct ModeInfo {
  Mode mode;
  const char* name;
  bool http_peer;  // v2ray's HTTP inbound rather than its SOCKS one
  std::vector<const char*> phases;
};

const std::vector<ModeInfo>& modes() {
  static const std::vector<ModeInfo> all{
      {Mode::Socks, "socks", false, {"connect", "greeting", "request", "first byte", "total"}},
      {Mode::Connect, "connect", true, {"connect", "request", "first byte", "total"}},
      {Mode::KeepAlive, "keepalive", false, {"round trip"}},
      {Mode::Forward, "forward", true, {"round trip"}},
  };
  return all;
}

const ModeInfo* find_mode(std::string_view name) {
  for (const auto& m : modes()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// ------------------------------------------------------------ the client

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return fmt::format("send: {}", std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Reads until `want` bytes are in `into` (want > 0) or until it holds
// "\r\n\r\n" (want == 0).
std::optional<std::string> recv_until(int fd, std::string& into, std::size_t want) {
  std::array<char, 4096> buf{};
  for (;;) {
    if (want > 0 ? into.size() >= want : into.find("\r\n\r\n") != std::string::npos) return std::nullopt;
    const ssize_t n = ::recv(fd, buf.data(), want > 0 ? want - into.size() : buf.size(), 0);
    if (n == 0) return std::string("closed early");
    if (n < 0) return fmt::format("recv: {}", std::strerror(errno));
    into.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::expected<int, std::string> dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string why = fmt::format("connect: {}", std::strerror(errno));
    ::close(fd);
    return std::unexpected(why);
  }
  return fd;
}

struct Samples {
  std::map<std::string, std::vector<double>> us;  // phase -> microseconds
  double wall = 0;                                // seconds for the whole run
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string get_request(std::uint16_t nginx, bool proxy_form, bool close) {
  const std::string target = proxy_form ? fmt::format("http://127.0.0.1:{}/204", nginx) : std::string("/204");
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, nginx,
                     close ? "Connection: close\r\n" : "");
}

std::string socks_request(std::uint16_t nginx) {
  std::string r{'\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01'};
  r.push_back(static_cast<char>(nginx >> 8));
  r.push_back(static_cast<char>(nginx & 0xff));
  return r;
}

// One new connection through the proxy at `port`, step by step.
std::optional<std::string> one_connection(Mode mode, std::uint16_t port, std::uint16_t nginx, Samples& out) {
  const auto t0 = Clock::now();
  auto fd = dial(port);
  if (!fd) return fd.error();
  const Fd owned(*fd);
  auto t = Clock::now();
  out.us["connect"].push_back(micros(t - t0));
  auto mark = [&](const char* phase) {
    const auto now = Clock::now();
    out.us[phase].push_back(micros(now - t));
    t = now;
  };
  std::string in;
  if (mode == Mode::Socks) {
    if (auto e = send_all(*fd, std::string_view("\x05\x01\x00", 3))) return e;
    if (auto e = recv_until(*fd, in, 2)) return e;
    if (in != std::string_view("\x05\x00", 2)) return std::string("bad method reply");
    mark("greeting");
    in.clear();
    if (auto e = send_all(*fd, socks_request(nginx))) return e;
    if (auto e = recv_until(*fd, in, 10)) return e;
    if (in[1] != 0) return std::string("CONNECT refused");
  } else {
    if (auto e = send_all(*fd, fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", nginx))) {
      return e;
    }
    if (auto e = recv_until(*fd, in, 0)) return e;
    if (!in.starts_with("HTTP/1.1 200") && !in.starts_with("HTTP/1.0 200")) return "CONNECT refused: " + in;
  }
  mark("request");
  in.clear();
  if (auto e = send_all(*fd, get_request(nginx, false, true))) return e;
  if (auto e = recv_until(*fd, in, 1)) return e;
  mark("first byte");
  // A 204 has no body: the head is the whole answer, and the client closes
  // then, as curl does (a proxy may hold its side open a while after the
  // origin's close).
  if (auto e = recv_until(*fd, in, 0)) return e;
  out.us["total"].push_back(micros(Clock::now() - t0));
  return std::nullopt;
}

// `count` GETs with keep-alive over one connection through the proxy. A
// proxy that closes after an answer (v2ray's HTTP inbound does in proxy
// form) is dialled again, within the round trip that found it closed.
std::optional<std::string> kept_alive(Mode mode, std::uint16_t port, std::uint16_t nginx, int count, Samples& out) {
  std::optional<Fd> fd;
  auto open = [&]() -> std::optional<std::string> {
    auto dialled = dial(port);
    if (!dialled) return dialled.error();
    fd.emplace(*dialled);
    if (mode != Mode::KeepAlive) return std::nullopt;
    std::string in;
    if (auto e = send_all(fd->get(), std::string_view("\x05\x01\x00", 3))) return e;
    if (auto e = recv_until(fd->get(), in, 2)) return e;
    in.clear();
    if (auto e = send_all(fd->get(), socks_request(nginx))) return e;
    return recv_until(fd->get(), in, 10);
  };
  if (auto e = open()) return e;
  const std::string request = get_request(nginx, mode == Mode::Forward, false);
  auto& round_trips = out.us["round trip"];
  std::string in;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    in.clear();
    // A 204 has no body: its head is the whole response.
    auto failed = send_all(fd->get(), request);
    if (!failed) failed = recv_until(fd->get(), in, 0);
    if (failed && in.empty() && mode == Mode::Forward) {
      if (auto e = open()) return e;
      failed = send_all(fd->get(), request);
      if (!failed) failed = recv_until(fd->get(), in, 0);
    }
    if (failed) return failed;
    if (in.find(" 204 ") == std::string::npos) return "unexpected response: " + in.substr(0, in.find('\r'));
    round_trips.push_back(micros(Clock::now() - t0));
  }
  return std::nullopt;
}

std::expected<Samples, std::string> run_client(Mode mode, std::uint16_t port, std::uint16_t nginx, int count) {
  Samples samples;
  const auto start = Clock::now();
  if (mode == Mode::KeepAlive || mode == Mode::Forward) {
    if (auto e = kept_alive(mode, port, nginx, count, samples)) return std::unexpected(*e);
  } else {
    for (int i = 0; i < count; ++i) {
      if (auto e = one_connection(mode, port, nginx, samples)) return std::unexpected(fmt::format("#{}: {}", i, *e));
    }
  }
  samples.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return samples;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_phases(const ModeInfo& info, const std::string& side, const Samples& s) {
  std::string line = fmt::format("  {:<10} {:>8.3f} s", side, s.wall);
  for (const char* phase : info.phases) {
    auto it = s.us.find(phase);
    if (it == s.us.end()) continue;
    line += fmt::format("  {} {:.0f}/{:.0f}", phase, percentile(it->second, 0.5), percentile(it->second, 0.99));
  }
  std::puts(line.c_str());
}

// ------------------------------------------------------------ the peers

std::string load_average() {
  const std::string text = ts::read_text("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

ts::PeerOptions bare() {
  ts::PeerOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  return options;
}

struct Lab {
  ts::ScratchDir dir{"vexo-newconn-bench", ts::ScratchReach::OtherUsers};
  std::optional<ts::PeerProcess> nginx, engine, v2ray_socks, v2ray_http;
  std::uint16_t nginx_port = 0, engine_port = 0, v2ray_socks_port = 0, v2ray_http_port = 0;

  std::optional<std::string> start() {
    auto nginx_bin = ts::require_program("nginx", "nginx");
    if (!nginx_bin) return nginx_bin.error();
    auto v2ray = ts::require_program("v2ray", "v2ray");
    if (!v2ray) return v2ray.error();
    const fs::path& d = dir.path();
    fs::create_directories(d / "temp");
    nginx_port = ts::free_loopback_port();
    const auto conf = dir.write(
        "nginx.conf",
        fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                    "error_log {0}/error.log warn;\nevents {{ worker_connections 1024; }}\n"
                    "http {{\n  access_log off;\n  keepalive_timeout 60;\n  keepalive_requests 1000000;\n"
                    "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                    "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                    "  scgi_temp_path {0}/temp/scgi;\n"
                    "  server {{\n    listen 127.0.0.1:{1};\n    location /204 {{ return 204; }}\n  }}\n}}\n",
                    d.string(), nginx_port));
    ts::hand_to_unprivileged(d);
    nginx.emplace("nginx", d);
    ts::PeerOptions nginx_options = bare();
    nginx_options.unprivileged = true;
    nginx_options.logs = {d / "error.log"};
    if (auto up = nginx->start_listening(
            {*nginx_bin, "-p", d.string(), "-e", (d / "error.log").string(), "-c", conf.string()}, nginx_port,
            nginx_options);
        !up) {
      return up.error();
    }

    engine_port = ts::free_loopback_port();
    const auto yaml = dir.write("engine.yaml", fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\n"
                                                           "mode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n",
                                                           engine_port));
    fs::create_directories(d / "engine");
    engine.emplace("vexo_engine", d);
    // VEXO_BENCH_ENGINE: another build of the engine (an earlier one, to compare).
    const char* other = std::getenv("VEXO_BENCH_ENGINE");
    const std::string binary = other != nullptr && *other != '\0' ? other : VEXO_ENGINE_BINARY;
    if (auto up = engine->start_listening({binary, "-d", (d / "engine").string(), "-l", "warn", yaml.string()},
                                          engine_port, bare());
        !up) {
      return up.error();
    }

    auto start_v2ray = [&](std::optional<ts::PeerProcess>& process, std::uint16_t& port, const char* name,
                           const char* inbound) -> std::optional<std::string> {
      port = ts::free_loopback_port();
      const auto json = dir.write(
          fmt::format("{}.json", name),
          fmt::format(R"({{"log":{{"access":"none","loglevel":"warning"}},"inbounds":[{{"listen":"127.0.0.1",)"
                      R"("port":{},{}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
                      port, inbound));
      process.emplace(name, d);
      if (auto up = process->start_listening({*v2ray, "-config", json.string()}, port, bare()); !up) return up.error();
      return std::nullopt;
    };
    if (auto e = start_v2ray(v2ray_socks, v2ray_socks_port, "v2ray-socks",
                             R"("protocol":"socks","settings":{"auth":"noauth","udp":false})")) {
      return e;
    }
    return start_v2ray(v2ray_http, v2ray_http_port, "v2ray-http", R"("protocol":"http","settings":{})");
  }
};

int run_client_only(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: new_connection_bench client socks|connect|keepalive|forward PORT NGINX_PORT [COUNT]\n", stderr);
    return 2;
  }
  const ModeInfo* info = find_mode(argv[2]);
  if (info == nullptr) {
    std::fprintf(stderr, "unknown mode %s\n", argv[2]);
    return 2;
  }
  const int count = argc > 5 ? std::atoi(argv[5]) : kCount;
  auto s = run_client(info->mode, static_cast<std::uint16_t>(std::atoi(argv[3])),
                      static_cast<std::uint16_t>(std::atoi(argv[4])), count);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  print_phases(*info, "client", *s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "client") return run_client_only(argc, argv);
  const char* only = argc > 1 ? argv[1] : nullptr;
  if (only != nullptr && std::string_view(only) == "serve") {
    // Blocked here and waited for below (the peers start with a clear mask).
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  Lab lab;
  if (auto e = lab.start()) {
    std::fprintf(stderr, "lab: %s\n", e->c_str());
    return 1;
  }
  std::printf("nginx :%u, vexo_engine :%u, v2ray socks :%u, v2ray http :%u; %d per run, %d rounds\n", lab.nginx_port,
              lab.engine_port, lab.v2ray_socks_port, lab.v2ray_http_port, kCount, kRounds);
  std::puts("per phase p50/p99 in microseconds (client's view)");
  if (only != nullptr && std::string_view(only) == "serve") {
    std::fflush(stdout);
    // Until SIGINT or SIGTERM; then the peers are stopped on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    int got = 0;
    sigwait(&stop, &got);
    return 0;
  }
  int failures = 0;
  for (const auto& info : modes()) {
    if (only != nullptr && std::string_view(only) != info.name) continue;
    std::printf("%s:\n", info.name);
    std::vector<double> ratios;
    const std::uint16_t peer_port = info.http_peer ? lab.v2ray_http_port : lab.v2ray_socks_port;
    for (int round = 0; round < kRounds; ++round) {
      const std::string load = load_average();
      auto engine = run_client(info.mode, lab.engine_port, lab.nginx_port, kCount);
      auto peer = run_client(info.mode, peer_port, lab.nginx_port, kCount);
      if (!engine || !peer) {
        std::printf("  failed: %s\n", (!engine ? "engine " + engine.error() : "v2ray " + peer.error()).c_str());
        ++failures;
        break;
      }
      print_phases(info, "engine", *engine);
      print_phases(info, "v2ray", *peer);
      ratios.push_back(engine->wall / peer->wall);
      std::printf("  round %d: engine/v2ray %.2f (load %s)\n", round + 1, ratios.back(), load.c_str());
    }
    if (!ratios.empty()) {
      std::printf("  median engine/v2ray %.2f, target <= %.2f\n", percentile(ratios, 0.5), kTarget);
    }
  }
  return failures == 0 ? 0 : 1;
}
