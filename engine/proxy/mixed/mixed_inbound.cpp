/*
 * Gives the base inbound a factory that turns a listener's context into a serving function. That
 * function runs mixed_connection, which peeks at one byte under the handshake deadline and then
 * moves stream and context into one of the two handlers.
 */
#include "engine/proxy/mixed/mixed_inbound.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"

namespace vexo::engine::proxy::mixed {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::mixed");

constexpr inbound::LocalInboundTexts kInboundTexts{kLog, "MixedPort", "UDP is not supported", false};

}  // namespace

asio::awaitable<void> mixed_connection(TcpStreamPtr stream, SocketAddr src, LocalConnectionContext context,
                                       MixedHandoffPtr handoff) {
  const auto limit = context.deadlines.handshake;
  context.deadline = inbound::ClientDeadline(stream->socket());
  context.deadline.expire_after(limit);
  const auto first = co_await stream->peek_byte();
  // Tested before the peek's own result: a peek cut short by the deadline would otherwise be
  // logged as a failed one, at warning level.
  if (context.deadline.passed()) {
    kLog.debug("closing connection from {} on mixed listener {}: nothing sent within {}", session::to_string(src),
               session::to_string(context.listen_addr), inbound::deadline_text(limit));
    co_return;
  }
  // The side it goes to sets its own; a handoff that sets none is not cut.
  context.deadline.clear();
  if (!first) {
    kLog.warn(fmt::format("failed to peek socket on mixed listener {}: {}", session::to_string(context.listen_addr),
                          first.error().display()));
    co_return;
  }
  // The peek succeeded but holds no byte: the peer ended its side first.
  if (!*first) {
    kLog.warn(fmt::format("failed to peek socket on mixed listener {}", session::to_string(context.listen_addr)));
    co_return;
  }
  if (**first == 0x05) {
    session::Session session;
    session.network = session::Network::Tcp;
    // The mixed port does not mark its SOCKS5 clients as Socks5.
    session.inbound_type = session::Type::Http;
    session.source = src;
    // Read before the call below moves the context away.
    session.so_mark = context.fw_mark;
    (void)co_await handoff->socks5(std::move(stream), std::move(session), std::move(context));
    co_return;
  }
  co_await handoff->http(std::move(stream), src, std::move(context));
}

MixedInbound::MixedInbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                           AuthenticatorPtr authenticator, bool allow_lan, MixedHandoffPtr handoff)
    : LocalTcpInbound(
          kInboundTexts,
          [handoff = std::move(handoff)](const LocalConnectionContext& context) -> inbound::ServeConnection {
            // Context and handoff are captured by value and copied again into the coroutine's
            // parameters, so a running connection has its own deadline and does not depend on this
            // lambda staying alive.
            return [context, handoff](TcpStreamPtr stream, SocketAddr peer) {
              return mixed_connection(std::move(stream), peer, context, handoff);
            };
          },
          fw_mark, addr, std::move(dispatcher), std::move(authenticator), allow_lan) {}

}  // namespace vexo::engine::proxy::mixed
