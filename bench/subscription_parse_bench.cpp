// One subscription answer of nearly the body cap read into its record: a
// base64 link list of about 20,000 share links (the common large answer),
// and beside it an engine-YAML body of the same size. Both go through
// read_subscription_headers and parse_subscription_response with the
// headers a provider sends. The link list is read in runs on up to 8
// threads (run it under taskset to see fewer cores); the engine-YAML reader
// reads its first 2,000 entries and counts the rest.
//
// Counters (from one extra run before the timed ones):
//   body_MiB        size of the body as it arrives
//   entries         servers in the result
//   heap_peak_MiB   the most bytes asked of operator new and not yet freed
//                   at any one time during the run, on every thread
//   heap_x_body     heap_peak_MiB over body_MiB
//   rss_peak_MiB    growth of the peak resident set (VmHWM, reset through
//                   /proc/self/clear_refs just before the run)
//   rss_x_body      rss_peak_MiB over body_MiB
//   allocs          operator new calls during the run

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/encoding/base64.hpp"
#include "core/subscription/subscription_response.hpp"
#include "engine/lib/protocols.hpp"

// ---- Heap accounting: every allocation of the process passes here ----

namespace {

// Counting is on for the measured run only, so that the timed runs do not
// share these counters between the reading threads. Each block remembers in
// a header whether it was counted, so a block counted during the measured
// run is taken off when it is freed, whenever that is.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::uint64_t> g_allocs{0};

constexpr std::size_t kHeader = 16;  // keeps malloc's alignment

struct BlockHeader {
  std::uint64_t size;
  std::uint64_t counted;
};

void* counted_alloc(std::size_t size) {
  auto* block = static_cast<BlockHeader*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  block->size = size;
  block->counted = g_counting.load(std::memory_order_relaxed) ? 1 : 0;
  if (block->counted != 0) {
    const auto live = g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    g_allocs.fetch_add(1, std::memory_order_relaxed);
  }
  return reinterpret_cast<char*>(block) + kHeader;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  auto* block = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  if (block->counted != 0) g_live.fetch_sub(static_cast<std::int64_t>(block->size));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace vexo::core::subscription;

constexpr std::size_t kTargetBody = 5'200'000;  // just under the 5 MiB cap
constexpr double kMiB = 1024.0 * 1024.0;

std::string b64(std::string_view text) {
  return vexo::encoding::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The i-th server: VLESS with REALITY, Trojan over WebSocket, Shadowsocks.
std::string link_of(std::size_t i) {
  switch (i % 3) {
    case 0:
      return fmt::format(
          "vless://{:08x}-6b7c-4d2e-9a1b-2c3d4e5f6a7b@de{}.nodes.example.net:443?encryption=none&flow=xtls-rprx-vision"
          "&security=reality&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
          "&sid=6ba85179&type=tcp#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20{}",
          i, i, i);
    case 1:
      return fmt::format(
          "trojan://p{:012x}secret@nl{}.nodes.example.net:443?security=tls&sni=nl{}.nodes.example.net&type=ws"
          "&host=nl{}.nodes.example.net&path=%2Fws%3Fed%3D2048#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam%20{}",
          i, i, i, i, i);
    default:
      return fmt::format("ss://{}@fi{}.nodes.example.net:8388#%F0%9F%87%AB%F0%9F%87%AE%20Helsinki%20{}",
                         b64(fmt::format("chacha20-ietf-poly1305:pass{:016x}word", i)), i, i);
  }
}

// Lines of 76 characters, as most providers send them.
std::string wrap76(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 + 1);
  for (std::size_t at = 0; at < text.size(); at += 76) {
    out.append(text.substr(at, 76));
    out.push_back('\n');
  }
  return out;
}

std::string base64_link_list(std::size_t& links) {
  std::string list;
  links = 0;
  // Base64 with line breaks grows a text by 4/3 and 1/76.
  while ((list.size() * 4 / 3) * 77 / 76 < kTargetBody - 400) {
    list += link_of(links++);
    list.push_back('\n');
  }
  return wrap76(b64(list));
}

std::string engine_yaml(std::size_t& proxies) {
  std::string yaml = "mixed-port: 7890\nproxies:\n";
  proxies = 0;
  while (yaml.size() < kTargetBody - 600) {
    const std::size_t i = proxies++;
    switch (i % 3) {
      case 0:
        yaml += fmt::format(
            "  - name: \"DE Frankfurt {}\"\n    type: vless\n    server: de{}.nodes.example.net\n    port: 443\n"
            "    uuid: {:08x}-6b7c-4d2e-9a1b-2c3d4e5f6a7b\n    network: tcp\n    tls: true\n    udp: true\n"
            "    flow: xtls-rprx-vision\n    servername: www.example.com\n    client-fingerprint: chrome\n"
            "    reality-opts:\n      public-key: SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc\n"
            "      short-id: 6ba85179\n",
            i, i, i);
        break;
      case 1:
        yaml += fmt::format(
            "  - name: \"NL Amsterdam {}\"\n    type: trojan\n    server: nl{}.nodes.example.net\n    port: 443\n"
            "    password: p{:012x}secret\n    sni: nl{}.nodes.example.net\n    udp: true\n",
            i, i, i, i);
        break;
      default:
        yaml += fmt::format(
            "  - name: \"FI Helsinki {}\"\n    type: ss\n    server: fi{}.nodes.example.net\n    port: 8388\n"
            "    cipher: chacha20-ietf-poly1305\n    password: pass{:016x}word\n    udp: true\n",
            i, i, i);
        break;
    }
  }
  yaml +=
      "proxy-groups:\n  - name: Auto\n    type: url-test\n    include-all: true\n"
      "    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
      "rules:\n  - MATCH,Auto\n";
  return yaml;
}

const HeaderList& provider_headers() {
  static const HeaderList headers = {
      {"subscription-userinfo", "upload=1073741824; download=5368709120; total=107374182400; expire=1893456000"},
      {"profile-title", "base64:" + b64("Benchmark provider")},
      {"profile-update-interval", "12"},
      {"content-disposition", "attachment; filename=\"benchmark.txt\""},
  };
  return headers;
}

FetchedSubscription read_answer(const std::string& body) {
  auto headers = read_subscription_headers(provider_headers(), body);
  if (!headers) std::abort();
  return parse_subscription_response(*headers, false);
}

std::int64_t rss_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::int64_t rss_now_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void reset_rss_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void run(benchmark::State& state, const std::string& body, std::size_t generated) {
  // One measured run first: the peaks belong to the parse alone.
  malloc_trim(0);
  reset_rss_peak();
  const std::int64_t rss_before = rss_now_kib();
  const std::int64_t live_before = g_live.load();
  g_peak.store(live_before);
  const std::uint64_t allocs_before = g_allocs.load();
  g_counting.store(true);
  std::size_t entries = 0;
  {
    const FetchedSubscription got = read_answer(body);
    entries = got.entries.size();
    if (entries == 0) state.SkipWithError("no entries");
  }
  g_counting.store(false);
  const double heap_peak = static_cast<double>(g_peak.load() - live_before) / kMiB;
  const double rss_peak = static_cast<double>(rss_peak_kib() - rss_before) / 1024.0;
  const double body_mib = static_cast<double>(body.size()) / kMiB;
  state.counters["body_MiB"] = body_mib;
  state.counters["generated"] = static_cast<double>(generated);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["heap_peak_MiB"] = heap_peak;
  state.counters["heap_x_body"] = heap_peak / body_mib;
  state.counters["rss_peak_MiB"] = rss_peak;
  state.counters["rss_x_body"] = rss_peak / body_mib;
  state.counters["allocs"] = static_cast<double>(g_allocs.load() - allocs_before);

  for (auto _ : state) {
    FetchedSubscription got = read_answer(body);
    benchmark::DoNotOptimize(got);
  }
}

void BM_Base64LinkList(benchmark::State& state) {
  static std::size_t links = 0;
  static const std::string body = base64_link_list(links);
  run(state, body, links);
}

void BM_EngineYaml(benchmark::State& state) {
  // Entries are proved against the engine's protocols, as in the product.
  static const bool registered = (vexo::engine::lib::register_protocols(), true);
  benchmark::DoNotOptimize(registered);
  static std::size_t proxies = 0;
  static const std::string body = engine_yaml(proxies);
  run(state, body, proxies);
}

BENCHMARK(BM_Base64LinkList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EngineYaml)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
