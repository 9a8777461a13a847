// Cold start of the engine: from the YAML text of a configuration with
// 1,000 SOCKS5 proxies, a select group over all of them and a few rules to
// the moment its mixed port accepts a connection. Each run starts in a fresh
// working folder (no cache.db yet) on a port that was free, and is shut down
// outside the measured time. The time reported is the median of the runs;
// the counters split it into loading (parse and convert) and starting
// (assembly until the port accepts).
//
// The proxies point at loopback ports nobody serves: starting never
// connects to them, and nothing leaves the host whatever happens.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/lib/load.hpp"
#include "engine/lib/engine.hpp"
#include "engine/testing/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using vexo::engine::test_support::port_accepts;
int free_port() { return vexo::engine::test_support::free_loopback_port(); }
using namespace vexo::engine;
using Clock = std::chrono::steady_clock;

constexpr int kProxies = 1000;

std::string make_config(int mixed_port) {
  std::string y;
  y.reserve(256u << 10);
  y += fmt::format("mixed-port: {}\nallow-lan: false\nbind-address: 127.0.0.1\nmode: rule\nlog-level: info\n",
                   mixed_port);
  y += "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    y += fmt::format("  - {{name: s5-{0}, type: socks5, server: 127.0.0.1, port: {1}, udp: true}}\n", i, 20000 + i);
  }
  y += "proxy-groups:\n  - name: all\n    type: select\n    proxies:\n";
  for (int i = 0; i < kProxies; ++i) y += fmt::format("      - s5-{}\n", i);
  y += "rules:\n"
       "  - DOMAIN-SUFFIX,example.org,all\n"
       "  - DOMAIN,blocked.example.net,REJECT\n"
       "  - IP-CIDR,192.0.2.0/24,all\n"
       "  - MATCH,DIRECT\n";
  return y;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_EngineColdStart(benchmark::State& state) {
  double load_total = 0;
  double start_total = 0;
  for (auto _ : state) {
    int port = free_port();
    std::string text = make_config(port);
    std::string pattern = (fs::temp_directory_path() / "vexo_engine_start_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    fs::path workdir = pattern;

    auto t0 = Clock::now();
    auto loaded = lib::load_config(config::ConfigText{std::move(text)});
    if (!loaded) {
      state.SkipWithError(loaded.error().display().c_str());
      return;
    }
    auto t1 = Clock::now();
    auto engine = lib::EngineRuntime::start(std::move(*loaded), workdir);
    if (!engine) {
      state.SkipWithError(engine.error().display().c_str());
      return;
    }
    // Listeners bind in the background: the start ends when a client gets in.
    auto limit = t1 + std::chrono::seconds(30);
    while (!port_accepts(port)) {
      if (Clock::now() > limit) {
        state.SkipWithError("the mixed port did not accept within 30 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    load_total += ms(t1 - t0);
    start_total += ms(t2 - t1);

    (*engine)->shutdown();
    engine->reset();
    std::error_code ec;
    fs::remove_all(workdir, ec);
  }
  auto runs = static_cast<double>(state.iterations());
  state.counters["proxies"] = kProxies;
  state.counters["load_ms"] = load_total / runs;
  state.counters["start_to_accept_ms"] = start_total / runs;
}

}  // namespace

BENCHMARK(BM_EngineColdStart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
