#pragma once
// For the throughput benchmarks: bulk TCP over Hysteria2, our outbound to
// the Hysteria2 test server (our QUIC listener and HTTP/3 server on a
// thread of their own, the test CA's certificate for "localhost").

#include <cstdio>
#include <memory>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/hysteria2/hysteria2_test_server_test_support.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::bench {

// MiB/s of the best of three echoes of `total` bytes written in blocks of
// `block`, a handler of its own each; 0 when the server cannot run.
inline double hysteria2_rate(const engine::test_support::TestCertificates& certs, std::size_t total,
                             std::size_t block) {
  namespace hy2 = engine::proxy::hysteria2;
  hy2::test_server::Hysteria2TestServer server(certs, {});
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
  return best_task_echo_rate(
      [&]() -> std::shared_ptr<engine::stream::OutboundHandler> {
        auto handler = hy2::convert_hysteria2_outbound(record);
        if (!handler) std::fprintf(stderr, "hysteria2: %s\n", handler.error().text().c_str());
        return handler ? *handler : nullptr;
      },
      total, block);
}

}  // namespace vexo::bench
