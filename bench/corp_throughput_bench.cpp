// One 16 MiB download from nginx behind Debian's ocserv, two ways in one run
// (the lab of engine/testing/ocserv_peer.hpp, namespaces this process makes):
//   - tunnel: curl through the mixed port of an engine run in this process,
//     its corporate layer sending the connection to the OpenConnect outbound,
//     which carries it in its own TCP/IP stack over CSTP on TLS;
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

#include <fmt/format.h>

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

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::mt19937_64 gen(11);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// MiB/s of one download, from curl's own count; none when it failed.
std::optional<double> download(const lab_ns::OcservLab& lab, const std::string& proxy, std::string& error) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "300", "-o", "/dev/null", "-w",
                                "%{size_download} %{speed_download}"};
  if (!proxy.empty()) {
    argv.push_back("--proxy");
    argv.push_back(proxy);
  } else {
    argv.push_back("--noproxy");
    argv.push_back("*");
  }
  argv.push_back(fmt::format("http://{}:{}/{}", lab_ns::kCorpServer, lab_ns::kCorpHttpPort, kFile));
  const auto r = lab.run_in_client(argv, 310s);
  std::size_t size = 0;
  double speed = 0;
  if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%zu %lf", &size, &speed) != 2 || size != kFileBytes) {
    error = r.out + r.err;
    return std::nullopt;
  }
  return speed / (1024.0 * 1024.0);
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
  options.files = {{kFile, random_bytes(kFileBytes)}};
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
    auto loaded = lib::load_config(
        config::ConfigText{fmt::format("mixed-port: {}\nbind-address: '*'\nallow-lan: true\nmode: rule\nrules:\n  - MATCH,DIRECT\n", mixed)});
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
    auto link = layer ? lib::testing::attach_corporate_link(lab, *layer)
                      : std::unexpected(std::string("no corporate layer"));
    if (!link) {
      std::printf("corporate link: %s\n", link.error().c_str());
      rc = 1;
      return;
    }
    std::printf("the tunnel is up; downloading %zu MiB both ways\n", kFileBytes >> 20);
    std::string error;
    auto tunnel = download(lab, fmt::format("http://127.0.0.1:{}", mixed), error);
    if (!tunnel) std::printf("tunnel download failed: %s\n", error.c_str());
    // The carrier path: the client reaches the corporate network through
    // the gateway's forwarding, outside the tunnel.
    lab.run_in_client({"ip", "route", "add", "10.214.0.0/24", "via", lab_ns::kGatewayAddress});
    auto carrier = download(lab, "", error);
    if (!carrier) std::printf("carrier download failed: %s\n", error.c_str());
    std::printf("%-10s %12s\n", "path", "MiB/s");
    std::printf("%-10s %12.1f\n", "tunnel", tunnel.value_or(0));
    std::printf("%-10s %12.1f\n", "carrier", carrier.value_or(0));
    if (tunnel && carrier && *carrier > 0) std::printf("tunnel/carrier %.2f\n", *tunnel / *carrier);
    layer->remove_corporate_connection("corp-test");
    lib::testing::wait_for([&] { return std::holds_alternative<proxy::openconnect::CorpLinkEnded>((*link)->handle->status.get()); }, 10s);
    (*engine)->shutdown();
    if (!tunnel || !carrier) rc = 1;
  }).join();
  return rc;
}
