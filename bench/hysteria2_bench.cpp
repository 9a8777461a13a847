// Bulk TCP over Hysteria2: our outbound to the Hysteria2 test server (our
// QUIC listener and HTTP/3 server on a thread of their own) beside a TLS
// over TCP transfer, Trojan through our outbound to Debian's trojan, both
// towards the same kind of loopback TCP echo peer. Each transfer writes
// 64 MiB while reading its echo; the best of three runs counts. Prints the
// rates and the ratio of Hysteria2 to the TLS transfer.

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/hysteria2/hysteria2_test_server_test_support.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/trojan/trojan_outbound.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/yaml_test.hpp"

namespace {

namespace hy2 = vexo::engine::proxy::hysteria2;
namespace trojan = vexo::engine::proxy::trojan;
namespace transport = vexo::engine::proxy::transport;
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
  auto record = hy2::read_outbound_hysteria2(ts::yaml(
      "{name: bench, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(server.port()) +
      ", password: hy2-test-password, sni: localhost, skip-cert-verify: true}"));
  if (!record) return 0;
  auto handler = hy2::convert_hysteria2_outbound(*record);
  if (!handler) {
    std::fprintf(stderr, "hysteria2: %s\n", handler.error().text().c_str());
    return 0;
  }
  // Each run has its own io_context: the connection goes with it.
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    best = std::max(best, vexo::bench::best_echo_rate(**handler, kBytes, kWrite, 1));
    (void)ts::run((*handler)->notify_idle());
  }
  return best;
}

double trojan_rate() {
  trojan::trojan_test::TrojanServer server;
  if (const std::string why = server.start(ts::free_loopback_port()); !why.empty()) {
    std::fprintf(stderr, "trojan: %s\n", why.c_str());
    return 0;
  }
  trojan::TrojanOptions options;
  options.name = "bench";
  options.server = "127.0.0.1";
  options.port = server.port();
  options.password = trojan::trojan_test::kPassword;
  transport::TlsClientOptions tls;
  tls.server_name = "localhost";
  tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
  tls.roots = vexo::engine::tls::TrustedRoots::from_pem_file(server.ca_file()).value();
  options.tls = transport::make_tls_transport(std::move(tls));
  const trojan::Trojan handler(std::move(options));
  return vexo::bench::best_echo_rate(handler, kBytes, kWrite);
}

}  // namespace

int main() {
  const double hy = hysteria2_rate();
  const double tj = trojan_rate();
  std::printf("64 MiB echoed on loopback (MiB/s, best of 3)\n");
  std::printf("  %-44s %8.1f\n", "TLS over TCP: Trojan to Debian's trojan", tj);
  std::printf("  %-44s %8.1f   %.2fx of TLS over TCP\n", "Hysteria2: our outbound to the test server", hy,
              tj > 0 ? hy / tj : 0.0);
  return hy > 0 && tj > 0 ? 0 : 1;
}
