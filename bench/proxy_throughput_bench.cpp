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
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/socket_options.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vexo::engine::test_support;
using namespace std::chrono_literals;
using ts::PeerOptions;
using ts::PeerProcess;
using ts::cpu_seconds;

constexpr std::size_t kUploadBytes = 64u << 20;
constexpr std::uint64_t kLargeFile = 256u << 20;
constexpr std::uint64_t kMemoryFile = 64u << 20;
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kTrojanPassword = "zavira-bench-pass";

std::uint16_t free_port() { return ts::free_loopback_port(); }

struct ServedFile {
  const char* path;
  std::uint64_t size;
};

// 16 downloads at once fetch the 64 MiB file, so that a whole run stays
// within minutes; VEXO_BENCH_PARALLEL_MIB=256 makes them fetch the large one.
ServedFile parallel_file() {
  const char* mib = std::getenv("VEXO_BENCH_PARALLEL_MIB");
  if (mib != nullptr && std::string_view(mib) == "256") return {"big.bin", kLargeFile};
  return {"mid.bin", kMemoryFile};
}

// Children get a bare environment: no proxy variables reach curl.
PeerOptions bare(fs::path out = {}, fs::path err = {}) {
  PeerOptions options;
  options.out = std::move(out);
  options.err = std::move(err);
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  return options;
}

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

std::string load_average() {
  std::string text = ts::read_text("/proc/loadavg");
  std::istringstream words(text);
  std::string one, five, fifteen;
  words >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------- the peers

// What every case shares, started on first use and stopped at the end:
// nginx with the files, the v2ray VMess server and the trojan server.
class Lab {
 public:
  const fs::path& dir() const { return dir_.path(); }

  std::expected<std::string, std::string> curl() {
    if (!curl_) curl_ = ts::require_program("curl", "curl");
    return *curl_;
  }

  // nginx serving big.bin (256 MiB) and mid.bin (64 MiB) of pseudo-random
  // bytes; unprivileged (as nobody when this runs as root), its own
  // configuration, pid, logs and temporary folders in a scratch folder.
  std::expected<std::uint16_t, std::string> nginx() {
    if (nginx_port_) return *nginx_port_;
    if (nginx_error_) return std::unexpected(*nginx_error_);
    auto binary = ts::require_program("nginx", "nginx");
    if (!binary) return fail_nginx(binary.error());
    nginx_dir_ = std::make_unique<ts::ScratchDir>("vexo-bench-nginx");
    const fs::path& d = nginx_dir_->path();
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    write_random(d / "www" / "big.bin", kLargeFile);
    write_random(d / "www" / "mid.bin", kMemoryFile);
    const std::uint16_t port = free_port();
    const auto conf = nginx_dir_->write(
        "nginx.conf",
        fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                    "error_log {0}/error.log warn;\nevents {{ worker_connections 1024; }}\n"
                    "http {{\n  access_log off;\n  default_type application/octet-stream;\n"
                    "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 5;\n"
                    "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                    "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                    "  scgi_temp_path {0}/temp/scgi;\n"
                    "  server {{\n    listen 127.0.0.1:{1};\n    root {0}/www;\n  }}\n}}\n",
                    d.string(), port));
    ts::hand_to_unprivileged(d);
    nginx_.emplace("nginx", d);
    PeerOptions options = bare();
    options.unprivileged = true;
    options.logs = {d / "error.log"};
    auto up = nginx_->start_listening(
        {*binary, "-p", d.string(), "-e", (d / "error.log").string(), "-c", conf.string()}, port, options);
    if (!up) return fail_nginx(up.error());
    nginx_port_ = port;
    return port;
  }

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

  // Starts a shared server; its port is kept once it accepts.
  std::expected<std::uint16_t, std::string> serve(std::optional<PeerProcess>& process,
                                                  std::optional<std::uint16_t>& kept, const std::string& label,
                                                  const std::vector<std::string>& argv, std::uint16_t port) {
    process.emplace(label, dir());
    auto up = process->start_listening(argv, port, bare());
    if (!up) return std::unexpected(up.error());
    kept = port;
    return port;
  }

  std::unexpected<std::string> fail_nginx(std::string why) {
    nginx_error_ = why;
    return std::unexpected(std::move(why));
  }

  // xorshift bytes: nothing along the way can shortcut them.
  static void write_random(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t written = 0; written < size; written += chunk.size() * sizeof(std::uint64_t)) {
      for (auto& word : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        word = x;
      }
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(size - written, chunk.size() * 8)));
    }
  }

  ts::ScratchDir dir_{"vexo-bench"};
  std::optional<std::expected<std::string, std::string>> curl_;
  std::unique_ptr<ts::ScratchDir> nginx_dir_;
  // The processes go before their folders (declared after them).
  std::optional<PeerProcess> nginx_;
  std::optional<std::uint16_t> nginx_port_;
  std::optional<std::string> nginx_error_;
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

// How curl (or the upload client) reaches the proxy.
enum class Via { None, Socks, HttpProxy };

// A client-side proxy for one case, and the far server it uses, if any.
struct Proxy {
  std::unique_ptr<PeerProcess> process;  // null: curl goes straight to nginx
  std::uint16_t port = 0;
  Via via = Via::None;
  pid_t server_pid = -1;
  pid_t pid() const { return process ? process->pid() : -1; }
};

using Outcome = std::expected<Proxy, std::string>;

// A folder of its own below the lab for each proxy process.
fs::path case_dir(const std::string& label) {
  static int counter = 0;
  fs::path d = lab().dir() / fmt::format("{}-{}", label, ++counter);
  fs::create_directories(d);
  return d;
}

Outcome start_proxy(const std::string& label, std::vector<std::string> argv, std::uint16_t port, Via via,
                    pid_t server_pid) {
  Proxy proxy;
  proxy.process = std::make_unique<PeerProcess>(label, case_dir(label));
  proxy.port = port;
  proxy.via = via;
  proxy.server_pid = server_pid;
  auto up = proxy.process->start_listening(argv, port, bare());
  if (!up) return std::unexpected(up.error());
  return proxy;
}

// The built vexo_engine with a mixed port; `outbound` empty: DIRECT.
Outcome start_engine(const std::string& outbound, Via via, pid_t server_pid) {
  const std::uint16_t port = free_port();
  const fs::path d = case_dir("engine-config");
  const std::string proxies = outbound.empty() ? "" : fmt::format("proxies:\n  - {}\n", outbound);
  const fs::path yaml = d / "engine.yaml";
  ts::write_text(yaml, fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
                                   "log-level: warning\n{}rules:\n  - MATCH,{}\n",
                                   port, proxies, outbound.empty() ? "DIRECT" : "through"));
  return start_proxy("vexo_engine", {VEXO_ENGINE_BINARY, "-d", d.string(), "-l", "warn", yaml.string()}, port, via,
                     server_pid);
}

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
  ts::write_text(d / "v2ray.json",
                 fmt::format(R"({{{},"inbounds":[{{"listen":"127.0.0.1","port":{},{}}}],)"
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
                                        fmt::format("127.0.0.1:{}", port),
                                        fmt::format("http://127.0.0.1:{}/", *nginx)},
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

struct Fetched {
  double wall = 0;  // seconds
  std::uint64_t bytes = 0;
  std::string error;
};

// `parallel` curl processes at once fetch `path` from nginx through the
// proxy, each reading at most `rate` bytes a second when given ("32M");
// every one must get the whole file.
Fetched fetch(const Proxy& proxy, const std::string& path, std::uint64_t size, int parallel,
              const std::string& rate = {}) {
  Fetched result;
  auto curl = lab().curl();
  auto nginx = lab().nginx();
  if (!curl || !nginx) {
    result.error = !curl ? curl.error() : nginx.error();
    return result;
  }
  std::vector<std::string> argv = {*curl, "-sS", "-o", "/dev/null", "--max-time", "600", "-w",
                                   "%{speed_download} %{time_total} %{size_download} %{http_code}"};
  if (proxy.via == Via::Socks) argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", proxy.port)});
  if (proxy.via == Via::HttpProxy) argv.insert(argv.end(), {"-x", fmt::format("http://127.0.0.1:{}", proxy.port)});
  if (!rate.empty()) argv.insert(argv.end(), {"--limit-rate", rate});
  argv.push_back(fmt::format("http://127.0.0.1:{}/{}", *nginx, path));

  const fs::path d = lab().dir();
  std::vector<PeerProcess> curls;
  curls.reserve(static_cast<std::size_t>(parallel));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < parallel; ++i) {
    PeerProcess& c = curls.emplace_back(fmt::format("curl-{}", i), d);
    if (auto started = c.start(argv, bare(d / fmt::format("curl-{}.out", i), d / fmt::format("curl-{}.err", i)));
        !started) {
      result.error = started.error();
      return result;
    }
  }
  // Polled often: the last end is the figure for parallel downloads.
  const auto deadline = start + 620s;
  auto last = start;
  for (std::size_t done = 0; done < curls.size();) {
    done = 0;
    for (auto& c : curls) done += c.exited() ? 1 : 0;
    last = std::chrono::steady_clock::now();
    if (last > deadline) {
      result.error = "curl did not finish within 620 s";
      return result;
    }
    if (done < curls.size()) std::this_thread::sleep_for(1ms);
  }
  double longest = 0;
  for (auto& c : curls) {
    std::istringstream words(c.out());
    double speed = 0, total = 0, got = 0;
    int code = 0;
    words >> speed >> total >> got >> code;
    if (code != 200 || static_cast<std::uint64_t>(got) != size) {
      result.error = fmt::format("{}: HTTP {} with {} of {} bytes: {}", c.label(), code, got, size, c.err());
      return result;
    }
    longest = std::max(longest, total);
    result.bytes += size;
  }
  // One download: curl's own total leaves out its start-up.
  result.wall = parallel == 1 ? longest : std::chrono::duration<double>(last - start).count();
  return result;
}

struct Figures {
  bool ran = false;
  std::string skipped;
  double mib_s = 0;
  double wall = 0;        // seconds per iteration
  double proxy_cpu = 0;   // seconds per iteration
  double server_cpu = 0;  // seconds per iteration
};

// Case name -> side -> parallel count.
std::map<std::string, std::map<std::string, std::map<int, Figures>>> downloads;
std::vector<std::string> case_order;

struct MemoryFigures {
  bool ran = false;
  std::string skipped;
  double idle = 0, peak = 0, after = 0;
};
std::map<std::string, std::map<int, MemoryFigures>> memory;

void download_case(benchmark::State& state, const std::string& name, const std::string& side,
                   const std::function<Outcome()>& start, int parallel) {
  Figures& figures = downloads[name][side][parallel];
  auto proxy = start();
  if (!proxy) {
    figures.skipped = proxy.error();
    state.SkipWithError(proxy.error().c_str());
    return;
  }
  double wall = 0, proxy_cpu = 0, server_cpu = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds(proxy->pid()), srv0 = cpu_seconds(proxy->server_pid);
    const ServedFile file = parallel == 1 ? ServedFile{"big.bin", kLargeFile} : parallel_file();
    Fetched got = fetch(*proxy, file.path, file.size, parallel);
    const double cpu1 = cpu_seconds(proxy->pid()), srv1 = cpu_seconds(proxy->server_pid);
    if (!got.error.empty()) {
      figures.skipped = got.error;
      state.SkipWithError(got.error.c_str());
      break;
    }
    state.SetIterationTime(got.wall);
    wall += got.wall;
    bytes += got.bytes;
    proxy_cpu += cpu1 - cpu0;
    server_cpu += srv1 - srv0;
  }
  if (!figures.skipped.empty() || state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  figures = {true, "", static_cast<double>(bytes) / (1 << 20) / wall, wall / n, proxy_cpu / n, server_cpu / n};
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MiB/s"] = figures.mib_s;
  state.counters["wall_s"] = figures.wall;
  state.counters["proxy_cpu_s"] = figures.proxy_cpu;
  state.counters["server_cpu_s"] = figures.server_cpu;
}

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
void memory_case(benchmark::State& state, const std::string& side, const std::function<Outcome()>& start,
                 int parallel, const std::string& rate) {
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
  const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                                   static_cast<unsigned char>(port & 0xff)};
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

void print_downloads() {
  if (downloads.empty()) return;
  std::printf("\nDownloads from nginx on loopback: one of %llu MiB, or 16 at once of %llu MiB each"
              " (load average now %s)\n",
              static_cast<unsigned long long>(kLargeFile >> 20),
              static_cast<unsigned long long>(parallel_file().size >> 20), load_average().c_str());
  std::printf("wall: curl's total for one download, first start to last end for 16 at once; cpu: the client-side\n"
              "proxy process (engine, v2ray, trojan client); srv: the far server (v2ray or trojan server);\n"
              "x: engine / the peer beside it\n\n");
  std::printf("%-20s %3s | %-6s %8s %7s %6s %6s | %-14s %8s %7s %6s %6s | %6s %6s\n", "case", "n", "", "MiB/s",
              "wall s", "cpu s", "srv s", "beside", "MiB/s", "wall s", "cpu s", "srv s", "wall x", "cpu x");
  for (const auto& name : case_order) {
    const auto found = downloads.find(name);
    if (found == downloads.end()) continue;
    for (int parallel : {1, 16}) {
      const Figures* engine = nullptr;
      const Figures* peer = nullptr;
      std::string peer_name = "-";
      for (const auto& [side, by_count] : found->second) {
        const auto f = by_count.find(parallel);
        if (f == by_count.end()) continue;
        if (side == "engine") {
          engine = &f->second;
        } else {
          peer = &f->second;
          peer_name = side;
        }
      }
      if (engine == nullptr && peer == nullptr) continue;
      auto cells = [](const Figures* f) {
        if (f == nullptr) return fmt::format("{:>8} {:>7} {:>6} {:>6}", "-", "-", "-", "-");
        if (!f->ran) return fmt::format("{:>8} {:>7} {:>6} {:>6}", "skipped", "", "", "");
        return fmt::format("{:8.1f} {:7.3f} {:6.2f} {:6.2f}", f->mib_s, f->wall, f->proxy_cpu, f->server_cpu);
      };
      std::string ratios = fmt::format("{:>6} {:>6}", "-", "-");
      if (engine && peer && engine->ran && peer->ran && peer->wall > 0) {
        ratios = fmt::format("{:6.2f} {:>6}", engine->wall / peer->wall,
                             peer->proxy_cpu > 0 ? fmt::format("{:.2f}", engine->proxy_cpu / peer->proxy_cpu) : "-");
      }
      std::printf("%-20s %3d | %-6s %s | %-14s %s | %s\n", name.c_str(), parallel, engine ? "engine" : "",
                  cells(engine).c_str(), peer_name.c_str(), cells(peer).c_str(), ratios.c_str());
    }
  }
  for (const auto& [name, sides] : downloads) {
    for (const auto& [side, by_count] : sides) {
      for (const auto& [parallel, f] : by_count) {
        if (!f.skipped.empty()) std::printf("skipped %s/%s/%d: %s\n", name.c_str(), side.c_str(), parallel,
                                            f.skipped.substr(0, 400).c_str());
      }
    }
  }
}

void print_memory() {
  if (memory.empty()) return;
  std::printf("\nResident memory of the proxy process through mixed -> DIRECT (MiB): n parallel 64 MiB downloads,\n"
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
}

void register_downloads() {
  struct Side {
    std::string name;
    std::function<Outcome()> start;
  };
  struct Case {
    std::string name;
    std::vector<Side> sides;
  };
  const std::vector<Case> cases = {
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
  };
  for (const auto& c : cases) {
    case_order.push_back(c.name);
    for (int parallel : {1, 16}) {
      for (const auto& side : c.sides) {
        std::string tag = side.name;
        std::replace(tag.begin(), tag.end(), ' ', '_');
        benchmark::RegisterBenchmark(fmt::format("Download/{}/{}/{}", c.name, tag, parallel).c_str(),
                                     [name = c.name, side, parallel](benchmark::State& state) {
                                       download_case(state, name, side.name, side.start, parallel);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(parallel == 1 ? 3 : 1);
      }
    }
  }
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_downloads();
  std::printf("load average at the start: %s\n", load_average().c_str());
  benchmark::RunSpecifiedBenchmarks();
  print_downloads();
  print_memory();
  std::fflush(stdout);
  benchmark::Shutdown();
  // The peers stop (and the scratch folders go) before the process ends.
  the_lab.reset();
  return 0;
}
