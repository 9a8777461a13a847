#include "engine/proxy/mixed/mixed_inbound.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace vexo::engine::proxy::mixed {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::mixed");

// A free function, so that the task holds copies and not the handler.
asio::awaitable<IoResult<void>> accept_loop(MixedContext context, bool allow_lan) {
  inbound::LocalListenerOptions options{context.addr, allow_lan, "failed to accept socket: ", {}};
  // Named, not a temporary of the co_await expression: GCC 12 may destroy
  // such temporaries twice.
  inbound::ServeConnection serve = [context](TcpStreamPtr stream, SocketAddr peer) {
    return mixed_connection(std::move(stream), peer, context);
  };
  co_return co_await inbound::run_local_listener(std::move(options), std::move(serve));
}

asio::awaitable<IoResult<void>> udp_not_supported() {
  co_return std::unexpected(session::IoError::other("UDP is not supported"));
}

}  // namespace

asio::awaitable<void> mixed_connection(TcpStreamPtr stream, SocketAddr src, MixedContext context) {
  auto first = co_await stream->peek_byte();
  if (!first) {
    kLog.warn(fmt::format("failed to peek socket on mixed listener {}: {}", session::to_string(context.addr),
                          first.error().display()));
    co_return;
  }
  if (!*first) {
    kLog.warn(fmt::format("failed to peek socket on mixed listener {}", session::to_string(context.addr)));
    co_return;
  }
  if (**first == 0x05) {
    session::Session session;
    session.network = session::Network::Tcp;
    // The mixed port does not mark its SOCKS5 clients as Socks5.
    session.inbound_type = session::Type::Http;
    session.source = src;
    session.so_mark = context.fw_mark;
    (void)co_await context.handoff->socks5(std::move(stream), std::move(session), context.dispatcher,
                                           context.authenticator);
    co_return;
  }
  co_await context.handoff->http(std::move(stream), src, context.dispatcher, context.authenticator,
                                 context.fw_mark);
}

MixedInbound::MixedInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                           AuthenticatorPtr authenticator, bool allow_lan, MixedHandoffPtr handoff)
    : context_{addr, fw_mark, std::move(dispatcher), std::move(authenticator), std::move(handoff)},
      allow_lan_(allow_lan) {}

MixedInbound::~MixedInbound() {
  kLog.warn(fmt::format("MixedPort inbound listener on {} stopped", session::to_string(context_.addr)));
}

asio::awaitable<IoResult<void>> MixedInbound::listen_tcp() const { return accept_loop(context_, allow_lan_); }

asio::awaitable<IoResult<void>> MixedInbound::listen_udp() const { return udp_not_supported(); }

}  // namespace vexo::engine::proxy::mixed
