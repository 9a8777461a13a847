#include "engine/proxy/inbound/local_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/log/log.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::inbound {

namespace asio = boost::asio;

using session::IoError;

namespace {

constexpr log::Logger kLog("vexo_wg_core::inbound");

}  // namespace

SocketAddr listen_addr_of(const schema::CommonInboundOpts& opts) {
  session::IpAddr ip;
  if (opts.listen.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(opts.listen.octets.begin(), opts.listen.octets.end(), b.begin());
    ip = asio::ip::address_v6(b);
  } else {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(opts.listen.octets.begin(), 4, b.begin());
    ip = asio::ip::address_v4(b);
  }
  return SocketAddr{ip, opts.port};
}

asio::awaitable<IoResult<void>> run_local_listener(LocalListenerOptions options, ServeConnection serve) {
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = stream::create_tcp_listener(executor, options.addr);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(session::IoErrorKind::Interrupted, "listener stopped"));
    }
    if (ec) {
      kLog.warn(options.accept_failure_prefix + ec.message());
      continue;
    }
    // Logs its own refusals; dropping the socket closes the connection.
    auto peer = stream::apply_tcp_options(socket, options.allow_lan);
    if (!peer) continue;
    asio::co_spawn(executor, serve(std::make_unique<TcpStream>(std::move(socket)), *peer), asio::detached);
  }
}

}  // namespace vexo::engine::proxy::inbound
