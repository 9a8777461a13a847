// Bulk TCP over TUIC: our outbound (native relay) to the TUIC test server
// (our QUIC listener on a thread of its own) beside the same transfer over
// Hysteria2 to its test server and the TLS-over-TCP yardstick, Trojan
// through our outbound to Debian's trojan, all towards the same kind of
// loopback TCP echo peer. Each transfer writes 64 MiB while reading its
// echo; the best of three runs counts. Prints the rates and the ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bulk_transfer.hpp"
#include "bench/hysteria2_rate.hpp"
#include "bench/trojan_rate.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"
#include "engine/proxy/tuic/tuic_test_server_test_support.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace tuic = vexo::engine::proxy::tuic;
namespace ts = vexo::engine::test_support;
using HandlerPtr = std::shared_ptr<vexo::engine::stream::OutboundHandler>;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

double tuic_rate(const ts::TestCertificates& certs) {
  tuic::test_server::TuicTestServer server(certs, {});
  if (!server.ok()) {
    std::fprintf(stderr, "tuic server: %s\n", server.why().c_str());
    return 0;
  }
  tuic::OutboundTuic record;
  record.common.name = "bench";
  record.common.server = "localhost";
  record.common.port = server.port();
  record.ip = "127.0.0.1";  // no lookup
  record.uuid = vexo::encoding::Uuid{tuic::test_server::kTestUuid};
  record.password = server.settings().password;
  record.sni = "localhost";
  record.skip_cert_verify = true;
  return vexo::bench::best_task_echo_rate(
      [&]() -> HandlerPtr {
        auto handler = tuic::convert_tuic_outbound(record);
        if (!handler) std::fprintf(stderr, "tuic: %s\n", handler.error().text().c_str());
        return handler ? *handler : nullptr;
      },
      kBytes, kWrite);
}

}  // namespace

int main() {
  ts::ScratchDir dir{"tuic-bench"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 1;
  }
  const double tu = tuic_rate(*certs);
  const double hy = vexo::bench::hysteria2_rate(*certs, kBytes, kWrite);
  const double tj = vexo::bench::trojan_rate(kBytes, kWrite);
  std::printf("64 MiB echoed on loopback (MiB/s, best of 3)\n");
  std::printf("  %-48s %8.1f\n", "TLS over TCP: Trojan to Debian's trojan", tj);
  std::printf("  %-48s %8.1f   %.2fx of TLS over TCP\n", "Hysteria2: our outbound to the test server", hy,
              tj > 0 ? hy / tj : 0.0);
  std::printf("  %-48s %8.1f   %.2fx of TLS over TCP, %.2fx of Hysteria2\n",
              "TUIC (native): our outbound to the test server", tu, tj > 0 ? tu / tj : 0.0, hy > 0 ? tu / hy : 0.0);
  return tu > 0 && hy > 0 && tj > 0 ? 0 : 1;
}
