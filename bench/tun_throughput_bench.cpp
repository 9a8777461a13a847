// TUN -> DIRECT throughput: iperf3 from the application namespace to the
// server namespace through vexo_engine's TUN inbound (the lab of
// engine/testing/netns_tun_lab.hpp), beside iperf3 between the same two
// namespaces straight over their veth, in the same run. Both directions
// (upload, and download with -R), 10 s each; the target is a ratio of at
// least 0.5. Then curl downloads a file from nginx in the server namespace
// the same two ways, in alternating rounds. Needs root; prints why it does
// not run otherwise.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "engine/testing/netns_tun_lab.hpp"

namespace {

namespace ts = vexo::engine::test_support;
using namespace ts::tun_lab;

constexpr int kIperfPort = 5201;
constexpr int kSeconds = 10;
constexpr std::size_t kFileBytes = 256u << 20;
constexpr int kCurlRounds = 3;

// Mbit/s the receiver counted, or the reason there is none.
std::expected<double, std::string> iperf(const TunLab& lab, const char* server, bool reverse) {
  std::vector<std::string> argv{lab.program("iperf3"),    "-c", server, "-p", std::to_string(kIperfPort), "-t",
                                std::to_string(kSeconds), "-J"};
  if (reverse) argv.push_back("-R");
  const auto ran = lab.run_in_app(argv, std::chrono::seconds(kSeconds + 20));
  const auto json = nlohmann::json::parse(ran.out, nullptr, false);
  if (ran.exit_code != 0 || json.is_discarded() || !json.contains("end")) {
    return std::unexpected(fmt::format("iperf3 -c {} failed ({}): {}{}", server, ran.exit_code, ran.out, ran.err));
  }
  return json["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
}

// MB/s of one curl download of the file from `server`, or the reason there
// is none.
std::expected<double, std::string> curl_download(const TunLab& lab, const char* server) {
  const auto ran = lab.run_in_app({lab.program("curl"), "-sS", "-f", "-o", "/dev/null", "-w", "%{speed_download}",
                                   fmt::format("http://{}:{}/big.bin", server, kNginxPort)},
                                  std::chrono::seconds(60));
  if (ran.exit_code != 0) return std::unexpected(fmt::format("curl {} failed: {}", server, ran.err));
  return std::stod(ran.out) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (auto reason = TunLab::unavailable_reason({{"iperf3", "iperf3"}, {"ss", "iproute2"}})) {
    fmt::print("tun_throughput_bench: not run: {}\n", *reason);
    return 0;
  }
  TunLab lab(VEXO_ENGINE_BINARY);
  if (auto up = lab.start(); !up) {
    fmt::print(stderr, "lab: {}\n", up.error());
    return 1;
  }
  // ss runs in the namespace of the thread that forks it.
  auto iperf_up = lab.start_server("iperf3", {lab.program("iperf3"), "-s", "-p", std::to_string(kIperfPort)}, [&] {
    const auto r = ts::run_program({lab.program("ss"), "-Hltn", fmt::format("sport = :{}", kIperfPort)},
                                   lab.dir().path(), 3s);
    return !r.out.empty();
  });
  if (!iperf_up) {
    fmt::print(stderr, "iperf3: {}\n", iperf_up.error());
    return 1;
  }
  if (auto engine = lab.start_engine(TunLab::engine_yaml("  dns-hijack: false\n", "  - MATCH,DIRECT\n"), "warn");
      !engine) {
    fmt::print(stderr, "vexo_engine: {}\n", engine.error());
    return 1;
  }
  fmt::print("{:<20} {:>12} {:>14} {:>8} {:>18}\n", "iperf3, 10 s", "TUN Mbit/s", "direct Mbit/s", "ratio",
             "engine CPU s (TUN)");
  int failures = 0;
  for (bool reverse : {false, true}) {
    const double cpu0 = ts::cpu_seconds(lab.engine()->pid());
    const auto through_tun = iperf(lab, kSrvInner, reverse);
    const double cpu = ts::cpu_seconds(lab.engine()->pid()) - cpu0;
    const auto direct = iperf(lab, kSrvLink, reverse);
    if (!through_tun || !direct) {
      fmt::print(stderr, "{}\n{}\n", through_tun ? "" : through_tun.error(), direct ? "" : direct.error());
      fmt::print(stderr, "engine log:\n{}\n", lab.engine_log());
      ++failures;
      continue;
    }
    const double ratio = *through_tun / *direct;
    fmt::print("{:<20} {:>12.0f} {:>14.0f} {:>8.2f} {:>18.1f}{}\n", reverse ? "download (-R)" : "upload", *through_tun,
               *direct, ratio, cpu, ratio >= 0.5 ? "" : "  (below the 0.5 target)");
  }
  if (auto nginx = lab.start_nginx({{"big.bin", std::string(kFileBytes, 'x')}}); !nginx) {
    fmt::print(stderr, "nginx: {}\n", nginx.error());
    return 1;
  }
  std::vector<double> tun_mbs;
  std::vector<double> direct_mbs;
  for (int round = 0; round < kCurlRounds; ++round) {
    const auto through_tun = curl_download(lab, kSrvInner);
    const auto direct = curl_download(lab, kSrvLink);
    if (!through_tun || !direct) {
      fmt::print(stderr, "{}\n{}\n", through_tun ? "" : through_tun.error(), direct ? "" : direct.error());
      ++failures;
      break;
    }
    tun_mbs.push_back(*through_tun);
    direct_mbs.push_back(*direct);
  }
  if (!tun_mbs.empty()) {
    const double ratio = median(tun_mbs) / median(direct_mbs);
    fmt::print("curl {} MiB from nginx, median of {}: {:.0f} MB/s through the TUN, {:.0f} MB/s direct, {:.2f}{}\n",
               kFileBytes >> 20, tun_mbs.size(), median(tun_mbs), median(direct_mbs), ratio,
               ratio >= 0.5 ? "" : "  (below the 0.5 target)");
  }
  const auto status = ts::read_text(fmt::format("/proc/{}/status", lab.engine()->pid()));
  if (auto at = status.find("VmHWM:"); at != std::string::npos) {
    fmt::print("vexo_engine peak resident: {} KiB\n", std::stoul(status.substr(at + 6)));
  }
  return failures == 0 ? 0 : 1;
}
