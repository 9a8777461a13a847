// Bulk TCP over Hysteria2: our outbound to the Hysteria2 test server (our
// QUIC listener and HTTP/3 server on a thread of their own) beside a TLS
// over TCP transfer, Trojan through our outbound to Debian's trojan, both
// towards the same kind of loopback TCP echo peer. Each transfer writes
// 64 MiB while reading its echo; the best of three runs counts. Prints the
// rates and the ratio of Hysteria2 to the TLS transfer.

#include <cstdio>

#include "bench/hysteria2_rate.hpp"
#include "bench/trojan_rate.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace ts = vexo::engine::test_support;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

}  // namespace

int main() {
  ts::ScratchDir dir{"hysteria2-bench"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 1;
  }
  const double hy = vexo::bench::hysteria2_rate(*certs, kBytes, kWrite);
  const double tj = vexo::bench::trojan_rate(kBytes, kWrite);
  std::printf("64 MiB echoed on loopback (MiB/s, best of 3)\n");
  std::printf("  %-44s %8.1f\n", "TLS over TCP: Trojan to Debian's trojan", tj);
  std::printf("  %-44s %8.1f   %.2fx of TLS over TCP\n", "Hysteria2: our outbound to the test server", hy,
              tj > 0 ? hy / tj : 0.0);
  return hy > 0 && tj > 0 ? 0 : 1;
}
