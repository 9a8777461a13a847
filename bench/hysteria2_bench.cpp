// Bulk TCP over Hysteria2: our outbound to the Hysteria2 test server (our
// QUIC listener and HTTP/3 server on a thread of their own) beside a TLS
// over TCP transfer, Trojan through our outbound to Debian's trojan, both
// towards the same kind of loopback TCP echo peer. Each transfer writes
// 64 MiB while reading its echo; the best of three runs counts. Prints the
// rates and the ratio of Hysteria2 to the TLS transfer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bulk_transfer.hpp"
#include "bench/trojan_rate.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/hysteria2/hysteria2_test_server_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace asio = boost::asio;
namespace hy2 = vexo::engine::proxy::hysteria2;
namespace ts = vexo::engine::test_support;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

double hysteria2_rate() {
  ts::ScratchDir dir{"hysteria2-bench"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 0;
  }
  hy2::test_server::Hysteria2TestServer server(*certs, {});
  if (!server.ok()) {
    std::fprintf(stderr, "hysteria2 server: %s\n", server.why().c_str());
    return 0;
  }
  hy2::OutboundHysteria2 record;
  record.name = "bench";
  record.server = "127.0.0.1";
  record.port = server.port();
  record.password = "hy2-test-password";
  record.sni = "localhost";
  record.skip_cert_verify = true;
  return vexo::bench::best_task_echo_rate(
      [&]() -> std::shared_ptr<vexo::engine::stream::OutboundHandler> {
        auto handler = hy2::convert_hysteria2_outbound(record);
        if (!handler) std::fprintf(stderr, "hysteria2: %s\n", handler.error().text().c_str());
        return handler ? *handler : nullptr;
      },
      kBytes, kWrite);
}

}  // namespace

int main() {
  const double hy = hysteria2_rate();
  const double tj = vexo::bench::trojan_rate(kBytes, kWrite);
  std::printf("64 MiB echoed on loopback (MiB/s, best of 3)\n");
  std::printf("  %-44s %8.1f\n", "TLS over TCP: Trojan to Debian's trojan", tj);
  std::printf("  %-44s %8.1f   %.2fx of TLS over TCP\n", "Hysteria2: our outbound to the test server", hy,
              tj > 0 ? hy / tj : 0.0);
  return hy > 0 && tj > 0 ? 0 : 1;
}
