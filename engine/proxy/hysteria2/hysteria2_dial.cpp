// The dial of a new Hysteria2 connection: the server's address, the socket
// stack (UDP or port hopping, then salamander, then gecko), the QUIC
// handshake and the HTTP/3 authentication.

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/hysteria2/obfs/gecko.hpp"
#include "engine/proxy/hysteria2/obfs/salamander.hpp"
#include "engine/proxy/hysteria2/obfs/udp_hop.hpp"
#include "engine/quic/browser/browser_quic_session.hpp"
#include "engine/quic/h3/h3_client.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::proxy::hysteria2 {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

struct DialContext {
  Hysteria2Options options;
  quic::QuicClientConfig config;
};

asio::awaitable<IoResult<session::IpAddr>> server_ip(const Hysteria2Options& options,
                                                     const stream::ResolverPtr& resolver) {
  if (const auto* ip = options.server.socket_addr()) co_return ip->ip;
  const std::string host = *options.server.domain_name();
  const auto failed = [&] { return IoError::other(fmt::format("resolve domain {} failed", host)); };
  if (!resolver) co_return std::unexpected(failed());
  auto resolved = co_await resolver->resolve(host, false);
  if (!resolved || !*resolved) co_return std::unexpected(failed());
  co_return **resolved;
}

IoResult<quic::DatagramSocketPtr> udp_socket(const asio::any_io_executor& executor, const session::IpAddr& server) {
  auto socket = stream::new_udp_socket(executor, std::nullopt, nullptr, session::SocketAddr{server, 0});
  if (!socket) return std::unexpected(std::move(socket.error()));
  return quic::make_udp_datagram_socket(std::move(*socket));
}

IoResult<quic::DatagramSocketPtr> socket_stack(const Hysteria2Options& options, const asio::any_io_executor& executor,
                                               const session::IpAddr& server) {
  IoResult<quic::DatagramSocketPtr> socket;
  if (options.ports) {
    obfs::HopSettings hop{options.server.port(), *options.ports, options.hop_interval, options.hop_interval_max};
    auto hopping = obfs::UdpHop::create(std::move(hop), [executor, server] { return udp_socket(executor, server); });
    if (!hopping) return std::unexpected(std::move(hopping.error()));
    socket = quic::DatagramSocketPtr(std::move(*hopping));
  } else {
    socket = udp_socket(executor, server);
  }
  if (!socket) return socket;
  if (const auto* salamander = std::get_if<SalamanderObfs>(&options.obfs)) {
    return std::make_unique<obfs::Salamander>(std::move(*socket), salamander->password);
  }
  if (const auto* gecko = std::get_if<GeckoObfs>(&options.obfs)) {
    return obfs::make_gecko_socket(std::move(*socket), gecko->password,
                                   obfs::GeckoSizes{gecko->min_packet, gecko->max_packet});
  }
  return socket;
}

asio::awaitable<IoResult<DialedConnection>> authenticate(const Hysteria2Options& options,
                                                         quic::QuicConnectionPtr conn) {
  auto client = co_await quic::h3::H3Client::start(conn);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::vector<Header> request = auth_request_headers(options.password, options.bandwidth);
  kLog.trace("hysteria2 auth request: POST https://hysteria/auth, {}",
             log::lazy([&] { return headers_debug_text(request); }));
  std::vector<quic::h3::H3Header> headers;
  for (const auto& [name, value] : request) {
    headers.push_back({name, value});
  }
  const std::span<const quic::h3::H3Header> view(headers);
  auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth", view);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<Header> got;
  got.reserve(answer->headers.size());
  for (const auto& h : answer->headers) got.emplace_back(h.name, h.value);
  auto checked = check_auth_answer(static_cast<unsigned>(answer->status), got);
  if (!checked) co_return std::unexpected(IoError::other(std::move(checked.error())));
  kLog.trace("hysteria2 authentication successful, udp={}", checked->udp);
  if (checked->rx_rate) {
    kLog.debug("hysteria2: server acknowledged a fixed receive rate: {} bytes/s", *checked->rx_rate);
  } else {
    kLog.debug("hysteria2: server chose its own receive rate (CC-RX auto)");
  }
  co_return DialedConnection{std::move(conn), *checked, std::shared_ptr<quic::h3::H3Client>(std::move(*client))};
}

asio::awaitable<IoResult<DialedConnection>> new_authed_connection_inner(const DialContext& context,
                                                                        const stream::ResolverPtr& resolver) {
  const Hysteria2Options& options = context.options;
  kLog.trace("hysteria2 new_authed_connection_inner: starting connection to {}",
             log::lazy([&] { return session::socks_addr_display(options.server); }));
  auto ip = co_await server_ip(options, resolver);
  if (!ip) co_return std::unexpected(std::move(ip.error()));
  const auto executor = co_await asio::this_coro::executor;
  auto socket = socket_stack(options, executor, *ip);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  const quic::UdpEndpoint server(*ip, options.server.port());
  kLog.trace("hysteria2 connecting to server: {}", log::lazy([&] { return session::to_string({*ip, server.port()}); }));
  auto conn = co_await quic::QuicConnection::connect(std::move(*socket), server, context.config);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  kLog.trace("hysteria2 QUIC connection established");
  auto authed = co_await authenticate(options, *conn);
  if (!authed) (*conn)->close(0, "");
  co_return authed;
}

}  // namespace

std::expected<quic::QuicTlsFactory, EngineError> hysteria2_tls_factory(const Hysteria2Options& options) {
  const bool browser = options.hello == QuicHello::Browser;
  return quic::browser::make_quic_client_tls(browser, options.fingerprint, options.skip_cert_verify,
                                             browser ? options.browser_ech : options.ech);
}

Hysteria2Dial hysteria2_quic_dial(const Hysteria2Options& options, const quic::QuicClientConfig& config) {
  auto context = std::make_shared<const DialContext>(DialContext{options, config});
  return [context](const stream::ResolverPtr& resolver) -> asio::awaitable<IoResult<DialedConnection>> {
    co_return co_await new_authed_connection_inner(*context, resolver);
  };
}

}  // namespace vexo::engine::proxy::hysteria2
