// Bulk TCP over Hysteria2: our outbound to the Hysteria2 test server (our
// QUIC listener and HTTP/3 server on a thread of their own) beside a TLS
// over TCP transfer, Trojan through our outbound to Debian's trojan, both
// towards the same kind of loopback TCP echo peer. Each transfer writes
// 64 MiB while reading its echo; the best of three runs counts. Prints the
// rates and the ratio of Hysteria2 to the TLS transfer.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/bulk_transfer.hpp"
#include "bench/trojan_rate.hpp"
#include "engine/proxy/hysteria2/hysteria2_fake_quic_test_support.hpp"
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
  auto handler = hy2::convert_hysteria2_outbound(std::move(record));
  if (!handler) {
    std::fprintf(stderr, "hysteria2: %s\n", handler.error().text().c_str());
    return 0;
  }
  // The connection's background tasks stay on the io_context after a
  // transfer, so each run is timed inside its own task and ends it.
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    asio::io_context io;
    const std::uint16_t echo = ts::start_tcp_echo(io);
    auto transfer = [&]() -> asio::awaitable<double> {
      using namespace asio::experimental::awaitable_operators;
      const std::vector<std::uint8_t> block(kWrite, 0x42);
      const auto start = std::chrono::steady_clock::now();
      vexo::engine::session::Session s;
      s.destination = vexo::engine::session::SocksAddr(asio::ip::make_address("127.0.0.1"), echo);
      auto tunnel = co_await (*handler)->connect_stream(s, nullptr);
      if (!tunnel) {
        std::fprintf(stderr, "connect: %s\n", tunnel.error().message().c_str());
        co_return -1.0;
      }
      auto [wrote, read] = co_await (vexo::bench::write_bytes(**tunnel, kBytes, block) &&
                                     vexo::bench::read_bytes(**tunnel, kBytes));
      co_await (*handler)->notify_idle();
      if (!wrote || !read) co_return -1.0;
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double seconds = hy2::fake_quic::run_until_done(io, transfer(), std::chrono::seconds(300));
    if (seconds > 0) best = std::max(best, static_cast<double>(kBytes) / seconds / (1024 * 1024));
  }
  return best;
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
