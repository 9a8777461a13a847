// One 16 MiB download from nginx behind Debian's ocserv, three ways in one
// run (the lab of engine/testing/ocserv_peer.hpp, namespaces this process
// makes):
//   - tunnel: curl through the mixed port of an engine run in this process,
//     its corporate layer sending the connection to the OpenConnect outbound,
//     which carries it in its own TCP/IP stack over CSTP on TLS;
//   - dtls: the same with the link's DTLS channel on (packets over UDP);
//   - carrier: curl straight to the same server over the client-gateway
//     veth (a route through the gateway added for it), the kernel's TCP.
// Prints both rates and tunnel/carrier.
//
// Needs root; build with
//   cmake --build --preset release --target corp_throughput_bench

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/curl_download.hpp"

#include "engine/app/corporate/handle.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/corporate_e2e_test_support.hpp"
#include "engine/lib/engine.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace {

namespace lab_ns = vexo::engine::test_support::ocserv_lab;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 16u << 20;
constexpr const char* kFile = "bulk.bin";

// The client namespace's count of UDP datagrams its sockets had no room
// for (Udp RcvbufErrors of /proc/net/snmp); none when unreadable.
std::optional<unsigned long long> udp_receive_drops(const lab_ns::OcservLab& lab) {
  const auto r = lab.run_in_client({"cat", "/proc/net/snmp"}, 10s);
  // Two "Udp:" lines: the names, then the values.
  std::vector<std::vector<std::string>> rows;
  std::size_t at = 0;
  while ((at = r.out.find("\nUdp:", at)) != std::string::npos) {
    const auto end = r.out.find('\n', at + 1);
    std::vector<std::string> row;
    std::string field;
    for (char c : r.out.substr(at + 5, end - at - 5)) {
      if (c == ' ') {
        if (!field.empty()) row.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    if (!field.empty()) row.push_back(field);
    rows.push_back(row);
    at = end;
  }
  if (rows.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < rows[0].size() && i < rows[1].size(); ++i) {
    if (rows[0][i] == "RcvbufErrors") return std::stoull(rows[1][i]);
  }
  return std::nullopt;
}

// MiB/s of one download, from curl's own count; none when it failed.
std::optional<double> download(const lab_ns::OcservLab& lab, const std::string& proxy, std::string& error) {
  std::vector<std::string> argv{"curl", "-sS",       "--max-time", "300",
                                "-o",   "/dev/null", "-w",         vexo::bench::kCurlRateFormat};
  if (!proxy.empty()) {
    argv.push_back("--proxy");
    argv.push_back(proxy);
  } else {
    argv.push_back("--noproxy");
    argv.push_back("*");
  }
  argv.push_back(fmt::format("http://{}:{}/{}", lab_ns::kCorpServer, lab_ns::kCorpHttpPort, kFile));
  const auto r = lab.run_in_client(argv, 310s);
  return vexo::bench::curl_rate_mib(r, kFileBytes, error);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  using namespace vexo::engine;
  if (auto why = lab_ns::OcservLab::unavailable_reason()) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  lab_ns::OcservOptions options;
  options.files = {{kFile, vexo::bench::seeded_random_bytes(kFileBytes, 11)}};
  // An Ethernet-sized gateway link: DTLS proves 1434-byte packets.
  options.mtu = 1500;
  lab_ns::OcservLab lab;
  if (auto started = lab.start(std::move(options)); !started) {
    std::printf("the lab did not start: %s\n", started.error().c_str());
    return 1;
  }
  int rc = 0;
  std::thread([&] {
    vexo::platform::testing::EnterNamespace inside(lab.client());
    const std::uint16_t mixed = 17891;
    test_support::ScratchDir dir("corp-bench");
    // lib::load_config registers the protocols first: without them the
    // configuration loads but no inbound listens on the mixed port.
    auto loaded = lib::load_config(config::ConfigText{fmt::format(
        "mixed-port: {}\nbind-address: '*'\nallow-lan: true\nmode: rule\nrules:\n  - MATCH,DIRECT\n", mixed)});
    if (!loaded) {
      std::printf("config: %s\n", loaded.error().display().c_str());
      rc = 1;
      return;
    }
    auto engine = lib::EngineRuntime::start(std::move(*loaded), dir.path());
    if (!engine) {
      std::printf("engine: %s\n", engine.error().display().c_str());
      rc = 1;
      return;
    }
    if (!lib::testing::wait_for([&] { return test_support::port_accepts(mixed); }, 10s)) {
      std::printf("the mixed port does not accept\n");
      rc = 1;
      return;
    }
    auto layer = corporate::current_corporate_layer();
    if (!layer) {
      std::printf("no corporate layer\n");
      rc = 1;
      return;
    }
    auto link = lib::testing::attach_corporate_link(lab, *layer);
    if (!link) {
      std::printf("corporate link: %s\n", link.error().c_str());
      rc = 1;
      return;
    }
    std::printf("the tunnel is up; downloading %zu MiB three ways\n", kFileBytes >> 20);
    std::string error;
    auto tunnel = download(lab, fmt::format("http://127.0.0.1:{}", mixed), error);
    if (!tunnel) std::printf("tunnel download failed: %s\n", error.c_str());
    auto link_gone = [&] {
      return std::holds_alternative<proxy::openconnect::CorpLinkEnded>((*link)->handle->status.get());
    };
    layer->remove_corporate_connection("corp-test");
    lib::testing::wait_for(link_gone, 10s);

    // The same link with its DTLS channel, once DTLS is up.
    std::optional<double> over_dtls;
    (void)lab.watch_gateway_udp();
    link = lib::testing::attach_corporate_link(lab, *layer, true);
    if (!link) {
      std::printf("corporate link with DTLS: %s\n", link.error().c_str());
    } else if (!lib::testing::wait_for([&] { return (*link)->dtls_status.get().up == 1; }, 20s)) {
      std::printf("DTLS did not come up\n");
    } else {
      const auto drops_before = udp_receive_drops(lab);
      over_dtls = download(lab, fmt::format("http://127.0.0.1:{}", mixed), error);
      const auto drops_after = udp_receive_drops(lab);
      if (drops_before && drops_after) {
        std::printf("UDP datagrams the client had no room for: %llu\n", *drops_after - *drops_before);
      }
      if (!over_dtls) std::printf("DTLS download failed: %s\n", error.c_str());
      if (auto counted = lab.udp_counter()) {
        std::printf("UDP to the gateway: %llu datagrams, %llu bytes\n", static_cast<unsigned long long>(counted->first),
                    static_cast<unsigned long long>(counted->second));
      }
      if (auto counted = lab.udp_out_counter()) {
        std::printf("UDP from the gateway: %llu datagrams, %llu bytes\n",
                    static_cast<unsigned long long>(counted->first), static_cast<unsigned long long>(counted->second));
      }
    }
    // The carrier path: the client reaches the corporate network through
    // the gateway's forwarding, outside the tunnel.
    lab.run_in_client({"ip", "route", "add", "10.214.0.0/24", "via", lab_ns::kGatewayAddress});
    auto carrier = download(lab, "", error);
    if (!carrier) std::printf("carrier download failed: %s\n", error.c_str());
    std::printf("%-10s %12s\n", "path", "MiB/s");
    std::printf("%-10s %12.1f\n", "tunnel", tunnel.value_or(0));
    std::printf("%-10s %12.1f\n", "dtls", over_dtls.value_or(0));
    std::printf("%-10s %12.1f\n", "carrier", carrier.value_or(0));
    if (tunnel && carrier && *carrier > 0) std::printf("tunnel/carrier %.2f\n", *tunnel / *carrier);
    if (over_dtls && carrier && *carrier > 0) std::printf("dtls/carrier %.2f\n", *over_dtls / *carrier);
    if (link) {
      layer->remove_corporate_connection("corp-test");
      lib::testing::wait_for(link_gone, 10s);
    }
    // The link and the layer post to the engine's executors as they go:
    // they go first, as the shutdown ends those executors' io_contexts.
    if (link) link->reset();
    layer.reset();
    (*engine)->shutdown();
    if (!tunnel || !over_dtls || !carrier) rc = 1;
  }).join();
  return rc;
}
