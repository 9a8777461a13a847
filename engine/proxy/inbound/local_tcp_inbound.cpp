#include "engine/proxy/inbound/local_tcp_inbound.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace vexo::engine::proxy::inbound {

namespace asio = boost::asio;

namespace {

// A free function, so that the task holds its text and not the handler.
asio::awaitable<IoResult<void>> refuse_udp(std::string refusal) {
  co_return std::unexpected(session::IoError::other(std::move(refusal)));
}

}  // namespace

LocalTcpInbound::LocalTcpInbound(const LocalInboundTexts& texts, ConnectionTaskMaker connection_task,
                                 std::optional<std::uint32_t> fw_mark, SocketAddr addr, InboundDispatcherPtr dispatcher,
                                 AuthenticatorPtr authenticator, bool allow_lan)
    : texts_(texts),
      connection_task_(std::move(connection_task)),
      context_{addr,
               fw_mark,
               std::move(dispatcher),
               std::move(authenticator),
               ClientDeadlines{},
               std::make_shared<AuthFailureLog>()},
      allow_lan_(allow_lan) {}

LocalTcpInbound::~LocalTcpInbound() {
  const std::string addr = session::to_string(context_.listen_addr);
  texts_.log.warn(fmt::format("{} inbound listener on {} stopped", texts_.kind, addr));
}

asio::awaitable<IoResult<void>> LocalTcpInbound::listen_tcp() const {
  const std::string addr = session::to_string(context_.listen_addr);
  LocalListenerOptions options{context_.listen_addr, allow_lan_,
                               texts_.accept_failure_names_addr ? "failed to accept socket on " + addr + ": "
                                                                : "failed to accept socket: ",
                               backoff_};
  // run_local_listener takes both by value: the task keeps no reference to
  // the handler.
  return run_local_listener(std::move(options), connection_task_(context_));
}

asio::awaitable<IoResult<void>> LocalTcpInbound::listen_udp() const {
  return refuse_udp(std::string(texts_.udp_refusal));
}

}  // namespace vexo::engine::proxy::inbound
