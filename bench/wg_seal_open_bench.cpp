// WireGuard data messages through the core: one core encapsulates 1420-byte
// IPv4 packets, a second one (the other end of a live session) decapsulates
// them, beside `openssl speed -evp chacha20-poly1305 -bytes 1420 -seconds 2`
// on the same machine, both per second of CPU time.
//
// openssl counts one pass of ChaCha20-Poly1305 over each block (encryption
// only); one seal+open pair does two passes over the packet. The table
// therefore compares per AEAD operation: ratio = the pair's packet bytes/s
// x 2 / openssl's bytes/s, with 0.8 as the target. It also counts the
// allocations per packet in the measured loops, through this program's own
// operator new and OpenSSL's memory functions (both expected 0), and shows
// the AEAD primitive alone, so that what the core adds to it stands apart.
//
// `openssl speed -evp` streams one context, with no nonce, final or tag per
// block; a second yardstick beside it, `openssl speed -aead -evp
// chacha20-poly1305 -bytes 1420 -seconds 2`, sets IV and AAD and makes the
// tag for every block, as each data message must: the pair's ratio to it
// is shown too (no target of its own).

#include <benchmark/benchmark.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/allocation_count.hpp"
#include "engine/proxy/wg/noise/live_pair_test_support.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/testing/peer_process.hpp"

// ------------------------------------------------------ allocation counting

namespace {
std::atomic<std::uint64_t> new_calls{0};
std::atomic<std::uint64_t> openssl_allocs{0};
}  // namespace

void vexo::bench::count_new_call() { new_calls.fetch_add(1, std::memory_order_relaxed); }
void vexo::bench::count_openssl_alloc() { openssl_allocs.fetch_add(1, std::memory_order_relaxed); }

namespace {

using namespace vexo::engine::proxy::wg::noise;
using namespace vexo::engine::proxy::wg::noise::test_support;

// `openssl speed` divides by the CPU time it used (it has -elapsed for the
// wall clock), so the loops here are timed by this thread's CPU time too: on
// a shared machine a wall-clock rate would count the time others ran.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr std::size_t kPacketSize = 1420;

struct Figures {
  bool ran = false;
  std::string error;
  double packets_per_s = 0;
  double new_per_packet = 0;
  double openssl_allocs_per_packet = 0;
};
Figures primitive_figures;
Figures seal_figures;
Figures pair_figures;
Figures turns_figures;

std::vector<std::uint8_t> test_packet() {
  const std::vector<std::uint8_t> data(kPacketSize - 28, 0xa5);
  return udp_packet({10, 0, 0, 2}, 40000, {10, 0, 0, 1}, 9, data);
}

// Runs `step` (one packet) for the benchmark's iterations and keeps the rate
// and allocation counts of the last run, which is the one reported.
template <typename Step>
void measure(benchmark::State& state, Figures& figures, Step step) {
  const std::uint64_t new_before = new_calls.load();
  const std::uint64_t openssl_before = openssl_allocs.load();
  const double began = thread_cpu_seconds();
  std::uint64_t packets = 0;
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("the core refused a packet");
      figures.error = "the core refused a packet";
      return;
    }
    ++packets;
  }
  const double seconds = thread_cpu_seconds() - began;
  figures.ran = true;
  figures.packets_per_s = seconds > 0 ? static_cast<double>(packets) / seconds : 0;
  figures.new_per_packet = static_cast<double>(new_calls.load() - new_before) / static_cast<double>(packets);
  figures.openssl_allocs_per_packet = static_cast<double>(openssl_allocs.load() - openssl_before) /
                                      static_cast<double>(packets);
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * kPacketSize));
  state.counters["allocs/pkt"] = figures.new_per_packet + figures.openssl_allocs_per_packet;
}

// The two cores, or none when the handshake failed (the case is skipped).
std::optional<LivePair> live_pair(benchmark::State& state, Figures& figures, bool system_random = false) {
  auto pair = make_live_pair(std::nullopt, system_random);
  if (pair) return std::move(*pair);
  figures.error = pair.error();
  state.SkipWithError(figures.error.c_str());
  return std::nullopt;
}

void BM_Seal(benchmark::State& state) {
  auto pair = live_pair(state, seal_figures);
  if (!pair) return;
  const auto packet = test_packet();
  std::vector<std::uint8_t> buf(65535);
  measure(state, seal_figures, [&] {
    const ZaviraResult sealed = pair->initiator->encapsulate(packet, buf);
    benchmark::DoNotOptimize(sealed.bytes.data());
    return sealed.kind == ZaviraResultKind::SendToPeer;
  });
}

void BM_SealOpen(benchmark::State& state) {
  auto pair = live_pair(state, pair_figures);
  if (!pair) return;
  const auto packet = test_packet();
  std::vector<std::uint8_t> sealing(65535);
  std::vector<std::uint8_t> opening(65535);
  const PeerAddress from = pair->initiator_address;
  measure(state, pair_figures, [&] {
    const ZaviraResult sealed = pair->initiator->encapsulate(packet, sealing);
    if (sealed.kind != ZaviraResultKind::SendToPeer) return false;
    const ZaviraResult opened = pair->responder->decapsulate(from, sealed.bytes, opening);
    benchmark::DoNotOptimize(opened.bytes.data());
    return opened.kind == ZaviraResultKind::DeliverIPv4 && opened.bytes.size() == kPacketSize;
  });
}

// Traffic both ways, as a TCP download with its acknowledgements: the sides
// take turns, so each sends right after it received. The cores draw from
// the system's generator, as in use: a send after a receive sets a timer
// threshold with a random jitter.
void BM_SealOpenTurns(benchmark::State& state) {
  auto pair = live_pair(state, turns_figures, true);
  if (!pair) return;
  const auto packet = test_packet();
  std::vector<std::uint8_t> sealing(65535);
  std::vector<std::uint8_t> opening(65535);
  bool from_initiator = true;
  measure(state, turns_figures, [&] {
    NoiseZavira& sender = from_initiator ? *pair->initiator : *pair->responder;
    NoiseZavira& receiver = from_initiator ? *pair->responder : *pair->initiator;
    const PeerAddress from = from_initiator ? pair->initiator_address : pair->responder_address;
    from_initiator = !from_initiator;
    const ZaviraResult sealed = sender.encapsulate(packet, sealing);
    if (sealed.kind != ZaviraResultKind::SendToPeer) return false;
    const ZaviraResult opened = receiver.decapsulate(from, sealed.bytes, opening);
    benchmark::DoNotOptimize(opened.bytes.data());
    return opened.kind == ZaviraResultKind::DeliverIPv4 && opened.bytes.size() == kPacketSize;
  });
}

// The AEAD primitive the core seals with, alone, on the packet where the
// core puts it (after the 16-byte header): what the core adds shows above it.
void BM_AeadSeal(benchmark::State& state) {
  AeadKey key(filled_key(0x33));
  std::vector<std::uint8_t> buf(65535);
  const auto packet = test_packet();
  std::copy(packet.begin(), packet.end(), buf.begin() + kDataHeaderSize);
  const auto text = std::span(buf).subspan(kDataHeaderSize, kPacketSize);
  std::uint64_t counter = 0;
  measure(state, primitive_figures, [&] {
    key.seal(counter++, {}, text, text, std::span(buf).subspan(kDataHeaderSize + kPacketSize).first<kTagSize>());
    benchmark::DoNotOptimize(buf.data());
    return true;
  });
}

BENCHMARK(BM_AeadSeal)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Seal)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SealOpen)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SealOpenTurns)->Unit(benchmark::kNanosecond);

// openssl's bytes per second for 1420-byte blocks, or why there is none.
struct OpensslFigure {
  std::optional<double> bytes_per_s;
  std::string why_not;
};

// `per_message`: OpenSSL 3's -aead mode, IV, AAD and tag for every block.
OpensslFigure openssl_speed(bool per_message) {
  auto openssl = vexo::engine::test_support::require_program("openssl", "openssl");
  if (!openssl) return {std::nullopt, openssl.error()};
  vexo::engine::test_support::ScratchDir dir("wg-bench");
  std::vector<std::string> args = {
      *openssl, "speed", "-evp", "chacha20-poly1305", "-bytes", std::to_string(kPacketSize), "-seconds", "2"};
  if (per_message) args.insert(args.begin() + 2, "-aead");
  const auto run = vexo::engine::test_support::run_program(args, dir.path(), std::chrono::seconds(60));
  // The last line of the table: "ChaCha20-Poly1305  1913506.80k" (1000s of bytes per second).
  const std::regex row(R"(^chacha20-poly1305\s+([0-9.]+)k\s*$)", std::regex::icase);
  std::istringstream lines(run.out);
  std::optional<double> found;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) found = std::stod(m[1].str()) * 1000;
  }
  if (!found)
    return {std::nullopt, "no figure in openssl's output (exit " + std::to_string(run.exit_code) +
                              "): " + run.out.substr(0, 300) + run.err.substr(0, 300)};
  return {found, ""};
}

// openssl's -aead rate and the pair's ratio to it: no target of its own.
void print_per_message_yardstick(const OpensslFigure& openssl_aead) {
  if (!openssl_aead.bytes_per_s) {
    std::printf("openssl speed -aead: skipped: %s\n", openssl_aead.why_not.c_str());
    return;
  }
  std::printf("%-40s %12.0f %10.1f   (one pass per message: IV, AAD and tag each block)\n",
              "openssl speed -aead chacha20-poly1305", *openssl_aead.bytes_per_s / kPacketSize,
              *openssl_aead.bytes_per_s / 1e6);
  std::printf("ratio per AEAD message = seal+open bytes/s x 2 / openssl -aead bytes/s = %.2f\n",
              pair_figures.packets_per_s * kPacketSize * 2 / *openssl_aead.bytes_per_s);
}

void print_table(const OpensslFigure& openssl, const OpensslFigure& openssl_aead) {
  std::printf("\nWireGuard data messages of %zu-byte IPv4 packets between two cores with a live session (no padding)\n",
              kPacketSize);
  std::printf("%-40s %12s %10s %12s %16s\n", "case", "packets/s", "MB/s", "new/packet", "openssl mallocs/packet");
  auto row = [](const char* name, const Figures& f) {
    if (!f.ran) {
      std::printf("%-40s skipped: %s\n", name, f.error.c_str());
      return;
    }
    std::printf("%-40s %12.0f %10.1f %12.3f %16.3f\n", name, f.packets_per_s, f.packets_per_s * kPacketSize / 1e6,
                f.new_per_packet, f.openssl_allocs_per_packet);
  };
  row("AeadKey::seal alone (one pass)", primitive_figures);
  row("seal (encapsulate)", seal_figures);
  row("seal + open (encapsulate, decapsulate)", pair_figures);
  row("seal + open, both ways by turns", turns_figures);
  // Nonzero: the counters see the set-up's allocations, so the zeros above are real.
  std::printf("(whole run: %llu operator new calls, %llu OpenSSL allocations)\n",
              static_cast<unsigned long long>(new_calls.load()),
              static_cast<unsigned long long>(openssl_allocs.load()));
  if (!openssl.bytes_per_s) {
    std::printf("openssl speed: skipped: %s\n", openssl.why_not.c_str());
    return;
  }
  std::printf("%-40s %12.0f %10.1f   (one pass: encryption only)\n", "openssl speed chacha20-poly1305",
              *openssl.bytes_per_s / kPacketSize, *openssl.bytes_per_s / 1e6);
  if (!pair_figures.ran) return;
  const double ratio = pair_figures.packets_per_s * kPacketSize * 2 / *openssl.bytes_per_s;
  std::printf("ratio per AEAD operation = seal+open bytes/s x 2 / openssl bytes/s = %.2f (target >= 0.80: %s)\n", ratio,
              ratio >= 0.8 ? "met" : "NOT met");
  print_per_message_yardstick(openssl_aead);
  if (seal_figures.ran) {
    std::printf("encapsulate vs openssl = %.2f", seal_figures.packets_per_s * kPacketSize / *openssl.bytes_per_s);
    if (primitive_figures.ran) {
      std::printf("; encapsulate vs AeadKey::seal alone = %.2f",
                  seal_figures.packets_per_s / primitive_figures.packets_per_s);
    }
    std::printf("\n");
  }
  if (primitive_figures.ran) {
    std::printf(
        "AeadKey::seal alone vs openssl = %.2f (openssl speed streams one context: no nonce, final or tag\n"
        "per block, which a data message needs)\n",
        primitive_figures.packets_per_s * kPacketSize / *openssl.bytes_per_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so that its allocations are counted.
  if (CRYPTO_set_mem_functions(vexo::bench::openssl_malloc, vexo::bench::openssl_realloc, vexo::bench::openssl_free) ==
      0) {
    std::printf("OpenSSL had allocated already: its allocations are not counted\n");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const OpensslFigure openssl = openssl_speed(false);
  const OpensslFigure openssl_aead = openssl_speed(true);
  print_table(openssl, openssl_aead);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
