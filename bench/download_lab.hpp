#pragma once
// For the download benchmarks that run the built vexo_engine beside real
// peers on loopback: nginx serving large files of random bytes, curl
// fetching them through a client-side proxy process (the engine's mixed
// port or a peer's own client), the figures per case (MiB/s, wall, the CPU
// of the proxy and of its far server) and the table that compares the
// engine with the peer beside it. Each benchmark defines download_lab()
// (its lab, a DownloadLab with its own servers) and VEXO_ENGINE_BINARY.

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::bench {

namespace fs = std::filesystem;
namespace ts = engine::test_support;
using namespace std::chrono_literals;
using ts::cpu_seconds;
using ts::PeerOptions;
using ts::PeerProcess;

inline constexpr std::uint64_t kLargeFile = 256u << 20;
inline constexpr std::uint64_t kMemoryFile = 64u << 20;

inline std::uint16_t free_port() { return ts::free_loopback_port(); }

struct ServedFile {
  const char* path;
  std::uint64_t size;
};

// 16 downloads at once fetch the 64 MiB file, so that a whole run stays
// within minutes; VEXO_BENCH_PARALLEL_MIB=256 makes them fetch the large one.
inline ServedFile parallel_file() {
  const char* mib = std::getenv("VEXO_BENCH_PARALLEL_MIB");
  if (mib != nullptr && std::string_view(mib) == "256") return {"big.bin", kLargeFile};
  return {"mid.bin", kMemoryFile};
}

// Children get a bare environment: no proxy variables reach curl.
inline PeerOptions bare(fs::path out = {}, fs::path err = {}) {
  PeerOptions options;
  options.out = std::move(out);
  options.err = std::move(err);
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  return options;
}

inline std::string load_average() {
  std::string text = ts::read_text("/proc/loadavg");
  std::istringstream words(text);
  std::string one, five, fifteen;
  words >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// What the download cases share: a scratch folder, curl and nginx, started
// on first use; a benchmark derives its lab with its own servers.
class DownloadLab {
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
    nginx_dir_ = std::make_unique<ts::ScratchDir>("vexo-bench-nginx", ts::ScratchReach::OtherUsers);
    const fs::path& d = nginx_dir_->path();
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    write_random(d / "www" / "big.bin", kLargeFile);
    write_random(d / "www" / "mid.bin", kMemoryFile);
    const std::uint16_t port = free_port();
    const auto conf = nginx_dir_->write(
        "nginx.conf", fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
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

 protected:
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

 private:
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

 protected:
  ts::ScratchDir dir_{"vexo-bench"};
  std::optional<std::expected<std::string, std::string>> curl_;
  std::unique_ptr<ts::ScratchDir> nginx_dir_;
  // The processes go before their folders (declared after them; those of
  // a derived lab go first).
  std::optional<PeerProcess> nginx_;
  std::optional<std::uint16_t> nginx_port_;
  std::optional<std::string> nginx_error_;
};

// The benchmark's lab, started on first use.
DownloadLab& download_lab();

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
inline fs::path case_dir(const std::string& label) {
  static int counter = 0;
  fs::path d = download_lab().dir() / fmt::format("{}-{}", label, ++counter);
  fs::create_directories(d);
  return d;
}

inline Outcome start_proxy(const std::string& label, std::vector<std::string> argv, std::uint16_t port, Via via,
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

// The built vexo_engine with a mixed port; `outbound` (named "through")
// takes every connection, DIRECT when empty.
inline Outcome start_engine(const std::string& outbound, Via via, pid_t server_pid) {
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

inline Outcome no_proxy() { return Proxy{}; }

// ---------------------------------------------------------------- downloads

struct Fetched {
  double wall = 0;  // seconds
  std::uint64_t bytes = 0;
  std::string error;
};

// `parallel` curl processes at once fetch `path` from nginx through the
// proxy, each reading at most `rate` bytes a second when given ("32M");
// every one must get the whole file.
inline Fetched fetch(const Proxy& proxy, const std::string& path, std::uint64_t size, int parallel,
                     const std::string& rate = {}) {
  Fetched result;
  auto curl = download_lab().curl();
  auto nginx = download_lab().nginx();
  if (!curl || !nginx) {
    result.error = !curl ? curl.error() : nginx.error();
    return result;
  }
  std::vector<std::string> argv = {
      *curl,        "-sS", "-o", "/dev/null",
      "--max-time", "600", "-w", "%{speed_download} %{time_total} %{size_download} %{http_code}"};
  if (proxy.via == Via::Socks) argv.insert(argv.end(), {"--socks5-hostname", fmt::format("127.0.0.1:{}", proxy.port)});
  if (proxy.via == Via::HttpProxy) argv.insert(argv.end(), {"-x", fmt::format("http://127.0.0.1:{}", proxy.port)});
  if (!rate.empty()) argv.insert(argv.end(), {"--limit-rate", rate});
  argv.push_back(fmt::format("http://127.0.0.1:{}/{}", *nginx, path));

  const fs::path d = download_lab().dir();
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
inline std::map<std::string, std::map<std::string, std::map<int, Figures>>> downloads;
inline std::vector<std::string> case_order;

inline void download_case(benchmark::State& state, const std::string& name, const std::string& side,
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

// The sides of a download case ("engine" and the peer beside it), each
// registered as Download/<case>/<side>/<1 or 16>.
struct DownloadSide {
  std::string name;
  std::function<Outcome()> start;
};
struct DownloadCase {
  std::string name;
  std::vector<DownloadSide> sides;
};

inline void register_download_cases(const std::vector<DownloadCase>& cases) {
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
}

// ---------------------------------------------------------------- the table

// `processes` names the client-side proxies and far servers of the run.
inline void print_downloads(std::string_view processes) {
  if (downloads.empty()) return;
  std::printf(
      "\nDownloads from nginx on loopback: one of %llu MiB, or 16 at once of %llu MiB each"
      " (load average now %s)\n",
      static_cast<unsigned long long>(kLargeFile >> 20), static_cast<unsigned long long>(parallel_file().size >> 20),
      load_average().c_str());
  std::printf(
      "wall: curl's total for one download, first start to last end for 16 at once; cpu: the client-side\n"
      "%s;\nx: engine / the peer beside it\n\n",
      std::string(processes).c_str());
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
        if (!f.skipped.empty())
          std::printf("skipped %s/%s/%d: %s\n", name.c_str(), side.c_str(), parallel, f.skipped.substr(0, 400).c_str());
      }
    }
  }
}

// The main of a download benchmark: registers its cases, runs them, prints
// the table and then `more` (its own tables); `stop` ends the lab's peers
// (and its scratch folders) before the process ends.
inline int run_download_bench(int argc, char** argv, const std::function<void()>& register_cases,
                              std::string_view processes, const std::function<void()>& more,
                              const std::function<void()>& stop) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_cases();
  std::printf("load average at the start: %s\n", load_average().c_str());
  benchmark::RunSpecifiedBenchmarks();
  print_downloads(processes);
  more();
  std::fflush(stdout);
  benchmark::Shutdown();
  stop();
  return 0;
}

}  // namespace vexo::bench
