#include "engine/proxy/zavira/tunnel_inbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log/log.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/stream/strand.hpp"
#include "engine/proxy/zavira/zavira_datagram.hpp"

namespace vexo::engine::proxy::zavira {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::Session;

namespace {

constexpr log::Logger kLog("vexo_wg_core::zavira");

bool has(const std::vector<std::string>& network, std::string_view name) {
  return std::find(network.begin(), network.end(), name) != network.end();
}

std::string listening_text(const SocketAddr& addr, const SocksAddr& target) {
  return fmt::format("listening on {}, remote: {}", session::to_string(addr), session::socks_addr_display(target));
}

asio::awaitable<void> forward_stream(InboundDispatcherPtr dispatcher, Session session, stream::ProxyStreamPtr stream) {
  co_await dispatcher->dispatch_stream(std::move(session), std::move(stream));
}

// Every argument is a copy, so the loop does not need the handler.
asio::awaitable<IoResult<void>> tcp_loop(SocketAddr addr, SocksAddr target, std::optional<std::uint32_t> fw_mark,
                                         InboundDispatcherPtr dispatcher, bool allow_lan) {
  kLog.info("[Zavira-TCP] " + listening_text(addr, target));
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = stream::create_tcp_listener(executor, addr);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  for (;;) {
    // Each connection runs on a strand of its own, its socket bound to it.
    auto connection_executor = stream::new_strand(executor);
    auto [ec, socket] = co_await acceptor->async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "listener stopped"));
    }
    // A failed accept ends the tunnel's TCP side; the inbound manager
    // decides what follows.
    if (ec) co_return std::unexpected(IoError::from_error_code(ec));
    // A client that is already gone concerns only its own connection.
    boost::system::error_code peer_ec;
    (void)socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      kLog.debug("tunnel client on {} went away before it was served: {}", session::to_string(addr), peer_ec.message());
      continue;
    }
    // The same-host check of every local listener (refusals are logged
    // there and only drop that client), then keep-alive, whose failure
    // ends the loop like an accept error.
    auto peer = stream::apply_tcp_options(socket, allow_lan);
    if (!peer) {
      if (peer.error().kind() == IoErrorKind::PermissionDenied) continue;
      co_return std::unexpected(peer.error());
    }
    Session session;
    session.network = session::Network::Tcp;
    session.inbound_type = session::Type::Tunnel;
    session.source = *peer;
    session.destination = target;
    session.so_mark = fw_mark;
    auto stream = std::make_unique<stream::TcpStream>(std::move(socket));
    asio::co_spawn(connection_executor, forward_stream(dispatcher, std::move(session), std::move(stream)),
                   asio::detached);
  }
}

}  // namespace

// The close handles of the UDP flows, ended on their executor when the
// handler goes.
struct TunnelUdpFlows {
  std::mutex mutex;
  bool stopped = false;
  std::vector<std::pair<asio::any_io_executor, inbound::FlowCloseHandle>> flows;

  static void close_on(const asio::any_io_executor& ex, inbound::FlowCloseHandle handle) {
    asio::post(ex, [handle]() mutable { handle.close(); });
  }
  void add(asio::any_io_executor ex, inbound::FlowCloseHandle handle) {
    std::unique_lock lock(mutex);
    if (stopped) {
      lock.unlock();
      close_on(ex, std::move(handle));
      return;
    }
    flows.emplace_back(std::move(ex), std::move(handle));
  }
  void stop() {
    std::vector<std::pair<asio::any_io_executor, inbound::FlowCloseHandle>> taken;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      taken.swap(flows);
    }
    for (auto& [ex, handle] : taken) close_on(ex, std::move(handle));
  }
};

namespace {

asio::awaitable<IoResult<void>> udp_side(SocketAddr addr, SocksAddr target, InboundDispatcherPtr dispatcher,
                                         bool allow_lan, std::shared_ptr<TunnelUdpFlows> flows);

}  // namespace

TunnelInbound::TunnelInbound(std::vector<std::string> network, std::optional<std::uint32_t> fw_mark, SocketAddr addr,
                             SocksAddr target, InboundDispatcherPtr dispatcher, bool allow_lan)
    : network_(std::move(network)),
      fw_mark_(fw_mark),
      addr_(addr),
      target_(std::move(target)),
      dispatcher_(std::move(dispatcher)),
      allow_lan_(allow_lan),
      udp_flows_(std::make_shared<TunnelUdpFlows>()) {}

TunnelInbound::~TunnelInbound() {
  udp_flows_->stop();
  kLog.warn("Zavira inbound listener on " + session::to_string(addr_) + " stopped");
}

bool TunnelInbound::handles_tcp() const { return has(network_, "tcp"); }
bool TunnelInbound::handles_udp() const { return has(network_, "udp"); }

asio::awaitable<IoResult<void>> TunnelInbound::listen_tcp() const {
  if (!handles_tcp()) return []() -> asio::awaitable<IoResult<void>> { co_return IoResult<void>{}; }();
  return tcp_loop(addr_, target_, fw_mark_, dispatcher_, allow_lan_);
}

asio::awaitable<IoResult<void>> TunnelInbound::listen_udp() const {
  if (!handles_udp()) return []() -> asio::awaitable<IoResult<void>> { co_return IoResult<void>{}; }();
  return udp_side(addr_, target_, dispatcher_, allow_lan_, udp_flows_);
}

namespace {

// On the flow's own strand: binds the socket and hands it to the dispatcher,
// whose association then runs on that strand.
asio::awaitable<IoResult<void>> start_udp_flow(SocketAddr addr, SocksAddr target, InboundDispatcherPtr dispatcher,
                                               bool allow_lan, std::shared_ptr<TunnelUdpFlows> flows) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = bind_udp_socket(executor, addr);
  if (!socket) co_return std::unexpected(socket.error());
  Session session;
  session.network = session::Network::Udp;
  session.inbound_type = session::Type::Tunnel;
  session.destination = target;
  auto channel = std::make_unique<ZaviraDatagram>(std::move(*socket), target, allow_lan);
  auto handle = co_await dispatcher->dispatch_datagram(std::move(session), std::move(channel));
  flows->add(executor, std::move(handle));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> udp_side(SocketAddr addr, SocksAddr target, InboundDispatcherPtr dispatcher,
                                         bool allow_lan, std::shared_ptr<TunnelUdpFlows> flows) {
  kLog.info("[Zavira-UDP] " + listening_text(addr, target));
  const auto flow_executor = stream::new_strand(co_await asio::this_coro::executor);
  auto start = start_udp_flow(addr, std::move(target), std::move(dispatcher), allow_lan, std::move(flows));
  auto started = co_await asio::co_spawn(flow_executor, std::move(start), asio::use_awaitable);
  if (!started) co_return started;
  // The flow serves for as long as this side runs: the inbound manager
  // counts a side that has returned as ended, and drops the handler (and
  // with it the flow) once every side has. So stay until cancelled, as the
  // TCP side does.
  asio::steady_timer serving(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  (void)co_await serving.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::unexpected(IoError(IoErrorKind::Interrupted, "listener stopped"));
}

}  // namespace

}  // namespace vexo::engine::proxy::zavira
