// One 256 MiB download from nginx through a WireGuard tunnel to Debian's
// wireguard-go, two ways in one run (the lab of tools/wireguard_lab.hpp,
// two network namespaces this process makes):
//   - engine: curl through the built vexo_engine's mixed port, its
//     "wireguard" outbound carrying the connection in its own TCP/IP stack;
//   - interface: curl straight through a wireguard-go client interface in
//     the client namespace (the kernel's TCP over a TUN device), with a key
//     of its own that the server allows at 10.207.0.3.
// First at the namespaces' own round-trip time, then with 10 ms of delay
// each way: netem on the veth pair when the kernel has sch_netem, else
// both paths through a UDP delay relay in the server namespace
// (bench/udp_delay_relay.hpp), measured once without delay to show what
// the relay itself costs. Prints both rates and engine/interface; the
// target is at least 1.0.
//
// Needs root; build with
//   cmake --build --preset release --target wg_throughput_bench vexo_engine

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench/curl_download.hpp"

#include "bench/udp_delay_relay.hpp"
#include "tools/wireguard_lab.hpp"

namespace {

using namespace vexo::wg_lab;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr const char* kFile = "big.bin";
// The control socket folder is shared by every namespace: one name per run.
const std::string kInterface = "vxwgc" + std::to_string(::getpid() % 100000);

// MiB/s of one download, from curl's own count; none when it failed.
std::optional<double> download(const WireguardLab& lab, const Engine* engine, std::string& error) {
  const auto r = lab.curl(engine, kInnerServer, kFile, false, 300,
                          {"-o", "/dev/null", "-w", vexo::bench::kCurlRateFormat});
  return vexo::bench::curl_rate_mib(r, kFileBytes, error);
}

// A wireguard-go client interface in the client namespace, routed to
// 10.207.0.1 only (the engine's traffic to the server goes over the veth).
std::expected<void, std::string> start_client_interface(WireguardLab& lab, ts::PeerProcess& daemon,
                                                        const noise::Key& key) {
  const fs::path control = fmt::format("/var/run/wireguard/{}.sock", kInterface);
  std::error_code ignored;
  fs::remove(control, ignored);
  ts::PeerOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "WG_PROCESS_FOREGROUND=1"};
  auto started = daemon.start(lab.in_ns(lab.client_ns(), {lab.program("wireguard-go"), "-f", kInterface}), options);
  if (!started) return started;
  auto ready = daemon.wait_until([&] { return fs::exists(control); }, "open its control socket", 5s);
  if (!ready) return ready;
  const fs::path key_file = lab.dir() / "client.key";
  ts::write_text(key_file, b64(key) + "\n");
  ::chmod(key_file.c_str(), 0600);
  const auto set = ts::run_program(
      lab.in_ns(lab.client_ns(),
                {lab.program("wg"), "set", kInterface, "private-key", key_file.string(), "peer",
                 b64(lab.server().public_key()), "endpoint",
                 fmt::format("{}:{}", kServerAddress, noise::test_support::kWgGoPort), "allowed-ips", "10.207.0.1/32"}),
      lab.dir().path(), 5s);
  if (set.exit_code != 0) return std::unexpected("wg set: " + set.out + set.err);
  for (const auto& step : std::vector<std::vector<std::string>>{{"addr", "add", "10.207.0.3/32", "dev", kInterface},
                                                                {"link", "set", kInterface, "mtu", "1420", "up"},
                                                                {"route", "add", "10.207.0.1/32", "dev", kInterface}}) {
    if (auto done = lab.client_ns().ip(step); !done) return done;
  }
  return {};
}

bool add_delay(const WireguardLab& lab) {
  const std::string tc = ts::find_program("tc").value_or("tc");
  const auto a = ts::run_program(
      lab.in_ns(lab.client_ns(), {tc, "qdisc", "add", "dev", "wga", "root", "netem", "delay", "10ms"}),
      lab.dir().path(), 5s);
  if (a.exit_code != 0) return false;
  const auto b = ts::run_program(
      lab.in_ns(lab.server().ns(), {tc, "qdisc", "add", "dev", "wgb", "root", "netem", "delay", "10ms"}),
      lab.dir().path(), 5s);
  if (b.exit_code == 0) return true;
  (void)ts::run_program(lab.in_ns(lab.client_ns(), {tc, "qdisc", "del", "dev", "wga", "root"}), lab.dir().path(), 5s);
  return false;
}

// Both paths to wireguard-go through `port` at 10.208.0.2 instead: a new
// engine (the old one stopped) and the client interface's peer endpoint.
std::expected<Engine*, std::string> point_at(WireguardLab& lab, Engine* engine, std::uint16_t port) {
  engine->process->stop(2s);
  auto moved = lab.start_engine("10.207.0.2/32", "", "warning", port);
  if (!moved) return moved;
  const auto set = ts::run_program(
      lab.in_ns(lab.client_ns(), {lab.program("wg"), "set", kInterface, "peer", b64(lab.server().public_key()),
                                  "endpoint", fmt::format("{}:{}", kServerAddress, port)}),
      lab.dir().path(), 5s);
  if (set.exit_code != 0) return std::unexpected("wg set: " + set.out + set.err);
  return moved;
}

// Prints one row; false when a download failed.
bool measure(const WireguardLab& lab, const Engine& engine, const std::string& label) {
  std::string error;
  // Warm the tunnels (handshakes, the stack's first connection, a moved
  // endpoint) with a small request each; the files are the same.
  (void)lab.curl(&engine, kInnerServer, "none", false, 10);
  (void)lab.curl(nullptr, kInnerServer, "none", false, 10);
  const auto through_engine = download(lab, &engine, error);
  if (!through_engine) fmt::print(stderr, "engine download failed: {}\n{}\n", error, ts::read_text(engine.log));
  const auto through_interface = download(lab, nullptr, error);
  if (!through_interface) fmt::print(stderr, "interface download failed: {}\n", error);
  if (!through_engine || !through_interface) return false;
  fmt::print("{:<36} {:>14.1f} {:>14.1f} {:>8.2f}\n", label, *through_engine, *through_interface,
             *through_engine / *through_interface);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  if (auto reason = WireguardLab::unavailable_reason()) {
    fmt::print("wg_throughput_bench: not run: {}\n", *reason);
    return 0;
  }
  WireguardLab lab;
  if (auto up = lab.start(); !up) {
    fmt::print(stderr, "lab: {}\n", up.error());
    return 1;
  }
  if (auto nginx = lab.start_nginx({{kFile, vexo::bench::seeded_random_bytes(kFileBytes, 7)}}); !nginx) {
    fmt::print(stderr, "nginx: {}\n", nginx.error());
    return 1;
  }
  const noise::Key client_key = noise::test_support::random_key();
  if (auto set = lab.server().wg_set(
          {"peer", b64(noise::x25519_public_key(client_key)), "allowed-ips", "10.207.0.3/32"});
      !set) {
    fmt::print(stderr, "{}\n", set.error());
    return 1;
  }
  auto engine = lab.start_engine("10.207.0.2/32", "", "warning");
  if (!engine) {
    fmt::print(stderr, "vexo_engine: {}\n", engine.error());
    return 1;
  }
  ts::PeerProcess client("wireguard-go-client", lab.dir().path());
  if (auto up = start_client_interface(lab, client, client_key); !up) {
    fmt::print(stderr, "client interface: {}\n", up.error());
    return 1;
  }

  fmt::print("{:<36} {:>14} {:>14} {:>8}\n", "256 MiB download", "engine MiB/s", "wg-go MiB/s", "ratio");
  bool ok = measure(lab, **engine, "namespaces' own RTT");
  if (add_delay(lab)) {
    ok = measure(lab, **engine, "+10 ms each way (netem)") && ok;
  } else {
    // No sch_netem: the delay in user space, in the server namespace. Its
    // row without delay shows what the relay itself costs.
    auto relay = vexo::bench::UdpDelayRelay::start(lab.server().ns(), kServerAddress, kServerAddress,
                                                   noise::test_support::kWgGoPort, 0us);
    if (!relay) {
      fmt::print(stderr, "relay: {}\n", relay.error());
      return 1;
    }
    auto moved = point_at(lab, *engine, (*relay)->port());
    if (!moved) {
      fmt::print(stderr, "through the relay: {}\n", moved.error());
      return 1;
    }
    ok = measure(lab, **moved, "+0 ms (user-space relay)") && ok;
    (*relay)->set_delay(10ms);
    ok = measure(lab, **moved, "+10 ms each way (user-space relay)") && ok;
    const auto stats = (*relay)->stats();
    fmt::print("relay: {} datagrams to wireguard-go, {} back, {} dropped\n", stats.forwarded, stats.returned,
               stats.dropped);
  }
  client.stop(2s);
  return ok ? 0 : 1;
}
