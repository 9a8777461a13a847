// Bulk VLESS to Debian's v2ray (VLESS inbound over TLS, freedom outbound)
// towards a loopback TCP echo peer: the TLS layer with a browser
// fingerprint (our TLS 1.3 client and record layer) beside the stock hello
// (OpenSSL's TLS) in the same run. Each transfer writes 64 MiB while
// reading its echo; the best of three runs counts. Prints the rates and the
// ratio of the fingerprinted layer to the stock one.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace transport = vexo::engine::proxy::transport;
namespace vless = vexo::engine::proxy::vless;
namespace v2ray_test = vexo::engine::proxy::vmess::v2ray_test;
namespace stream = vexo::engine::stream;
namespace session = vexo::engine::session;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

// Seconds for one transfer, or a negative value when it failed.
double transfer(const v2ray_test::V2rayServer& server, bool fingerprint) {
  asio::io_context io;
  const std::uint16_t echo = vexo::engine::test_support::start_tcp_echo(io);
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

  const Bytes block(kWrite, 0x42);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = vexo::engine::test_support::run(io, [&]() -> asio::awaitable<bool> {
    session::Session s;
    s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), echo);
    auto tunnel = co_await handler.connect_stream(s, nullptr);
    if (!tunnel) {
      std::fprintf(stderr, "connect: %s\n", tunnel.error().message().c_str());
      co_return false;
    }
    auto [wrote, read] = co_await (vexo::bench::write_bytes(**tunnel, kBytes, block) &&
                                         vexo::bench::read_bytes(**tunnel, kBytes));
    co_return wrote && read;
  }(), std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

double best_rate(const v2ray_test::V2rayServer& server, bool fingerprint) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = transfer(server, fingerprint);
    if (s > 0) best = std::max(best, static_cast<double>(kBytes) / s / (1024 * 1024));
  }
  return best;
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
  std::printf("  %-34s %8.1f   %.2fx of stock\n", "Chrome131 hello (our TLS 1.3)", ours, stock > 0 ? ours / stock : 0.0);
  return stock > 0 && ours > 0 ? 0 : 1;
}
