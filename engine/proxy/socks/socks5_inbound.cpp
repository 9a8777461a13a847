#include "engine/proxy/socks/socks5_inbound.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/inbound/client_deadlines.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/proxy/socks/socks5_inbound_udp.hpp"
#include "engine/proxy/socks/socks5_server.hpp"
#include "engine/stream/prefixed_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::socks {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr log::Logger kLog("vexo_wg_core::socks");

asio::awaitable<IoResult<void>> send(ProxyStream& stream, const Bytes& message) {
  if (auto r = co_await stream.write(message); !r) co_return r;
  co_return co_await stream.flush();
}

// The address the accepted connection arrived on, with an IPv4 client of a
// dual-stack listener seen as IPv4, so that the relay port and the replies
// are in the form the client connected with.
IoResult<SocketAddr> local_addr_of(const stream::TcpStream& stream) {
  auto local = stream.local_addr();
  if (!local) return local;
  return stream::canonical_socket_addr(*local);
}

asio::awaitable<IoResult<void>> serve_connect(TcpStreamPtr stream, session::Session session, SocksAddr destination,
                                              std::vector<std::uint8_t> early_data,
                                              const InboundDispatcherPtr& dispatcher) {
  kLog.trace("Got a CONNECT request from {}", log::lazy([&] { return session::to_string(session.source); }));
  auto local = local_addr_of(*stream);
  if (!local) co_return std::unexpected(local.error());
  // Answered before any outbound connection exists: a destination that
  // proves unreachable later shows as the stream closing.
  Bytes reply;
  write_socks5_reply(kRepSucceeded, SocksAddr(*local), reply);
  if (auto r = co_await send(*stream, reply); !r) co_return r;
  session.destination = std::move(destination);
  co_await dispatcher->dispatch_stream(std::move(session),
                                       stream::with_prefix(std::move(early_data), std::move(stream)));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> serve_udp_associate(TcpStreamPtr stream, const session::Session& session,
                                                    const SocksAddr& requested, bool sent_more,
                                                    const InboundDispatcherPtr& dispatcher) {
  using namespace asio::experimental::awaitable_operators;
  // The flow runs on a strand of its own, beside this control connection.
  const auto control_executor = co_await asio::this_coro::executor;
  const auto flow_executor = stream::new_strand(control_executor);
  auto local = local_addr_of(*stream);
  if (!local) co_return std::unexpected(local.error());
  auto socket = stream::new_udp_socket(flow_executor, SocketAddr{local->ip, 0}, nullptr, std::nullopt);
  if (!socket) co_return std::unexpected(socket.error());
  boost::system::error_code ec;
  const auto udp_local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(session::IoError::from_error_code(ec));
  const SocketAddr relay_addr = stream::from_endpoint(udp_local);
  kLog.trace("Got a UDP_ASSOCIATE request from {}, UDP assigned at {}", session::to_string(session.source),
             session::to_string(relay_addr));

  Bytes answer;
  write_socks5_reply(kRepSucceeded, SocksAddr(relay_addr), answer);

  // The senders fire when they go out of scope, whichever way this ends.
  auto close_signal = CloseSignal::make(flow_executor);
  auto ended_signal = CloseSignal::make(control_executor);
  auto channel = std::make_unique<InboundUdp>(std::move(*socket), session.source.ip, requested,
                                              std::move(ended_signal.first));
  session::Session udp_session;
  udp_session.network = session::Network::Udp;
  udp_session.inbound_type = session::Type::Socks5;
  udp_session.iface = session.iface;
  udp_session.so_mark = session.so_mark;
  asio::co_spawn(
      flow_executor,
      socks5_udp_relay_task(std::move(udp_session), std::move(channel), dispatcher, std::move(close_signal.second)),
      asio::detached);

  if (auto r = co_await send(*stream, answer); !r) co_return r;

  // The association lasts while the control connection stays open and
  // silent: a byte, the end of the stream or an error ends it. An
  // association that ends first (its relay port failed) takes the
  // connection with it, so that the client learns of it.
  std::array<std::uint8_t, 1> byte{};
  if (sent_more) {
    // A byte came with the request: the association ends as at any later byte.
    kLog.trace("UDP association finished, closing");
    close_signal.first.fire();
    co_return IoResult<void>{};
  }
  // Named, not temporaries of the co_await expression (GCC 12).
  auto read = stream->read_some(byte);
  auto ended = ended_signal.second.wait();
  auto race = std::move(read) || std::move(ended);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    kLog.debug("UDP association of {} at {} ended, closing its control connection", session::to_string(session.source),
               session::to_string(relay_addr));
  } else if (const auto& got = std::get<0>(outcome); got) {
    kLog.trace("UDP association finished, closing");
  } else {
    kLog.warn("SOCKS client closed connection: " + got.error().display());
  }
  close_signal.first.fire();
  co_return IoResult<void>{};
}

asio::awaitable<void> socks5_connection(TcpStreamPtr stream, SocketAddr peer, inbound::LocalConnectionContext context) {
  session::Session session;
  session.network = session::Network::Tcp;
  session.inbound_type = session::Type::Socks5;
  session.source = peer;
  session.so_mark = context.fw_mark;
  // Errors end only this connection and are not logged.
  (void)co_await socks5_inbound_stream(std::move(stream), std::move(session), std::move(context));
}

constexpr inbound::LocalInboundTexts kInboundTexts{kLog, "SOCKS5", "UDP is not supported"};

inbound::ServeConnection connection_task(const inbound::LocalConnectionContext& context) {
  return
      [context](TcpStreamPtr stream, SocketAddr peer) { return socks5_connection(std::move(stream), peer, context); };
}

}  // namespace

asio::awaitable<IoResult<void>> socks5_inbound_stream(TcpStreamPtr stream, session::Session session,
                                                      inbound::LocalConnectionContext context) {
  const auto limit = context.deadlines.handshake;
  if (!context.deadline) context.deadline = inbound::ClientDeadline(stream->socket());
  context.deadline.expire_after(limit);
  auto request = co_await socks5_server_handshake(*stream, session.source.ip, *context.authenticator,
                                                  context.auth_failures.get());
  const bool late = context.deadline.passed();
  context.deadline.clear();
  if (late) {
    kLog.debug("closing SOCKS5 connection from {}: handshake not finished within {}",
               session::to_string(session.source), inbound::deadline_text(limit));
    co_return std::unexpected(session::IoError(session::IoErrorKind::TimedOut, "SOCKS5 handshake timed out"));
  }
  if (!request) co_return std::unexpected(request.error());
  if (request->command == kCmdConnect) {
    co_return co_await serve_connect(std::move(stream), std::move(session), std::move(request->destination),
                                     std::move(request->early_data), context.dispatcher);
  }
  // The handshake refuses every other command, so this is UDP ASSOCIATE.
  co_return co_await serve_udp_associate(std::move(stream), session, request->destination, !request->early_data.empty(),
                                         context.dispatcher);
}

Socks5Inbound::Socks5Inbound(std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                             AuthenticatorPtr authenticator, bool allow_lan)
    : LocalTcpInbound(kInboundTexts, connection_task, fw_mark, addr, std::move(dispatcher), std::move(authenticator),
                      allow_lan) {}

}  // namespace vexo::engine::proxy::socks
