#pragma once
// For the throughput benchmarks: the TLS-over-TCP yardstick, a bulk echo
// through our Trojan outbound to Debian's trojan (OpenSSL's TLS, the test
// CA's certificate for "localhost").

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/trojan/trojan_outbound.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::bench {

// MiB/s of the best of three echoes of `total` bytes written in blocks of
// `block`; 0 when trojan cannot run.
inline double trojan_rate(std::size_t total, std::size_t block) {
  namespace trojan = engine::proxy::trojan;
  namespace transport = engine::proxy::transport;
  trojan::trojan_test::TrojanServer server;
  // Nothing fails authentication here; the fallback port is never used.
  if (const std::string why = server.start(engine::test_support::free_loopback_port()); !why.empty()) {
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
  tls.roots = engine::tls::TrustedRoots::from_pem_file(server.ca_file()).value();
  options.tls = transport::make_tls_transport(std::move(tls));
  const trojan::Trojan handler(std::move(options));
  return best_echo_rate(handler, total, block);
}

}  // namespace vexo::bench
