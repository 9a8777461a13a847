// Bulk AnyTLS through our client and our inbound (the inbound on a thread
// of its own, relaying with the engine's copy_bidirectional) beside Trojan
// through our Trojan outbound to Debian's trojan, both over OpenSSL's TLS
// with a test CA's certificate and towards the same loopback TCP echo
// peer. Each transfer writes 64 MiB while reading its echo; the best of
// three runs counts. Prints the rates and the ratio of AnyTLS to Trojan.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bulk_transfer.hpp"
#include "bench/trojan_rate.hpp"
#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/app/dispatcher/tcp_relay.hpp"
#include "engine/proxy/anytls/anytls_inbound.hpp"
#include "engine/proxy/anytls/anytls_outbound.hpp"
#include "engine/proxy/inbound/relay_dispatcher_test_support.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace asio = boost::asio;
namespace anytls = vexo::engine::proxy::anytls;
namespace inbound = vexo::engine::proxy::inbound;
namespace transport = vexo::engine::proxy::transport;
namespace stream = vexo::engine::stream;
namespace session = vexo::engine::session;
namespace ts = vexo::engine::test_support;

constexpr std::size_t kBytes = 64 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;
constexpr const char* kPassword = "zavira-anytls-bench";

// Dials a stream's destination and relays it as the engine's dispatcher
// does, with its buffer size.
class BenchDispatcher final : public inbound::InboundDispatcher {
 public:
  asio::awaitable<void> dispatch_stream(session::Session s, stream::ProxyStreamPtr client) const override {
    const session::SocketAddr* target = s.destination.socket_addr();
    if (target == nullptr) co_return;
    auto remote = co_await stream::connect_tcp_stream(*target);
    if (!remote) co_return;
    (void)co_await vexo::engine::dispatcher::copy_bidirectional(*client, **remote,
                                                                vexo::engine::dispatcher::kDefaultTcpBufferSize);
  }
  asio::awaitable<inbound::FlowCloseHandle> dispatch_datagram(session::Session,
                                                              stream::ProxyDatagramPtr) const override {
    co_return inbound::FlowCloseHandle();
  }
};

transport::StreamTransportPtr tls_to_localhost(const std::string& ca_file) {
  transport::TlsClientOptions tls;
  tls.server_name = "localhost";
  tls.alpn = std::vector<std::string>{"h2", "http/1.1"};
  tls.roots = vexo::engine::tls::TrustedRoots::from_pem_file(ca_file).value();
  return transport::make_tls_transport(std::move(tls));
}

double anytls_rate() {
  ts::ScratchDir dir{"anytls-bench"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) {
    std::fprintf(stderr, "certificates: %s\n", certs.error().c_str());
    return 0;
  }
  auto server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  server_tls->use_certificate_chain_file(certs->cert.string());
  server_tls->use_private_key_file(certs->key.string(), asio::ssl::context::pem);

  anytls::AnytlsInboundOptions options;
  options.name = "bench-in";
  options.addr = session::SocketAddr{asio::ip::make_address("127.0.0.1"), ts::free_loopback_port()};
  options.password = kPassword;
  auto [users, receiver] = inbound::make_latest_value_channel(std::vector<session::Credential>{});
  const std::uint16_t port = options.addr.port;

  // Outlives the thread: the listener's coroutines end with its io_context.
  std::shared_ptr<anytls::AnytlsInbound> listener;
  inbound::test_support::IoThread server;
  listener = std::make_shared<anytls::AnytlsInbound>(options, server_tls, std::make_shared<BenchDispatcher>(),
                                                     std::move(receiver));
  asio::co_spawn(server.io(), listener->listen_tcp(), asio::detached);
  // The bind happens on the thread's first turn.
  for (int i = 0; i < 500 && !ts::port_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  anytls::AnytlsOptions client;
  client.name = "bench";
  client.server = "127.0.0.1";
  client.port = port;
  client.password = kPassword;
  client.tls = tls_to_localhost(certs->ca.string());
  const anytls::AnyTls handler(std::move(client));
  return vexo::bench::best_echo_rate(handler, kBytes, kWrite);
}

}  // namespace

int main() {
  const double at = anytls_rate();
  const double tj = vexo::bench::trojan_rate(kBytes, kWrite);
  std::printf("64 MiB echoed over TLS on loopback (MiB/s, best of 3)\n");
  std::printf("  %-40s %8.1f\n", "Trojan: our outbound to Debian's trojan", tj);
  std::printf("  %-40s %8.1f   %.2fx of Trojan\n", "AnyTLS: our client to our inbound", at, tj > 0 ? at / tj : 0.0);
  return at > 0 && tj > 0 ? 0 : 1;
}
