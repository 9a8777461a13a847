#include "engine/app/dns/doh/doh_server.hpp"

namespace vexo::engine::dns {

boost::asio::awaitable<void> serve_doh_connection(stream::ProxyStreamPtr tls, session::SocketAddr, DohServerOptions,
                                                  DnsRequestHandler) {
  // Not available in this build: the connection is closed unanswered.
  if (tls) co_await tls->shutdown();
}

}  // namespace vexo::engine::dns
