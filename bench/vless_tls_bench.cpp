// Bulk VLESS to Debian's v2ray (VLESS inbound over TLS, freedom outbound)
// towards a loopback TCP echo peer: the TLS layer with a browser
// fingerprint (our TLS 1.3 client and record layer) beside the stock hello
// (OpenSSL's TLS) in the same run. Each transfer writes 64 MiB while
// reading its echo; the best of three runs counts. Prints the rates and the
// ratio of the fingerprinted layer to the stock one.

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"

namespace {

namespace transport = vexo::engine::proxy::transport;
namespace vless = vexo::engine::proxy::vless;
namespace v2ray_test = vexo::engine::proxy::vmess::v2ray_test;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

double best_rate(const v2ray_test::V2rayServer& server, bool fingerprint) {
  transport::TlsClientOptions tls;
  tls.server_name = "localhost";
  tls.roots = vexo::engine::tls::TrustedRoots::from_pem_file(server.ca_file()).value();
  if (fingerprint) {
    tls = transport::set_client_fingerprint(tls, transport::BrowserFingerprint::Chrome131,
                                            transport::fingerprint_alpn(std::nullopt));
  }
  vless::VlessOptions options;
  options.name = "bench";
  options.server = "127.0.0.1";
  options.port = server.port();
  options.uuid = v2ray_test::kUserId;
  options.tls_transport = transport::make_tls_transport(std::move(tls));
  const vless::Vless handler(std::move(options));
  return vexo::bench::best_echo_rate(handler, kBytes, kWrite);
}

}  // namespace

int main() {
  v2ray_test::V2rayServer server;
  v2ray_test::V2rayInbound inbound;
  inbound.protocol = "vless";
  inbound.tls = true;
  if (const std::string failed = server.start(inbound); !failed.empty()) {
    std::fprintf(stderr, "v2ray: %s\n", failed.c_str());
    return 1;
  }
  const double stock = best_rate(server, false);
  const double ours = best_rate(server, true);
  std::printf("64 MiB echoed through VLESS over TLS to v2ray (MiB/s, best of 3)\n");
  std::printf("  %-34s %8.1f\n", "stock hello (OpenSSL)", stock);
  std::printf("  %-34s %8.1f   %.2fx of stock\n", "Chrome131 hello (our TLS 1.3)", ours,
              stock > 0 ? ours / stock : 0.0);
  return stock > 0 && ours > 0 ? 0 : 1;
}
