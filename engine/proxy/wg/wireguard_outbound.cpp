#include "engine/proxy/wg/wireguard_outbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <variant>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/wg/wg_liveness.hpp"
#include "engine/proxy/wg/wireguard_setup.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::proxy::wg {

namespace asio = boost::asio;
using asio::awaitable;
using session::IoError;
using session::IoErrorKind;
using session::SocketAddr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");
constexpr std::string_view kAmneziaPrefix = "AmneziaWG config: ";

using Clock = std::chrono::steady_clock;

// The outcome in a record of its own: `||` would splice a variant's
// alternatives into its own result.
struct Outcome {
  l3stack::L3ConnectOutcome value;
};

awaitable<Outcome> wait_outcome(const l3stack::L3OutcomeRecord& outcome) {
  // The value first, then the record: GCC 12 destroys an aggregate built
  // around a co_await twice (a refusal's text came back freed).
  auto value = co_await outcome.wait();
  Outcome got{std::move(value)};
  co_return got;
}

// The outcome, or none when `deadline` came first (the wait is then
// cancelled; the record answers a later wait all the same).
awaitable<std::optional<l3stack::L3ConnectOutcome>> outcome_before(const l3stack::L3OutcomeRecord& outcome,
                                                                   Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (wait_outcome(outcome) || timer.async_wait(asio::use_awaitable));
  if (auto* got = std::get_if<Outcome>(&first)) co_return std::move(got->value);
  co_return std::nullopt;
}

// The endpoint's datagram path: through the registered connector, or a
// socket of this machine pinned like every direct one.
struct EndpointPath {
  std::optional<asio::ip::udp::socket> socket;
  stream::ProxyDatagramPtr relay;
};

awaitable<IoResult<EndpointPath>> open_endpoint_path(const ConnectorPtr& connector, const ResolverPtr& resolver,
                                                     const SocketAddr& endpoint, const Session& session) {
  EndpointPath path;
  if (connector) {
    auto relay = co_await connector->connect_datagram(resolver, std::nullopt, endpoint, session.iface);
    if (!relay) co_return std::unexpected(std::move(relay.error()));
    path.relay = std::move(*relay);
    co_return path;
  }
  auto socket = stream::new_udp_socket(co_await asio::this_coro::executor, std::nullopt, session.iface.get(), endpoint);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  boost::system::error_code ec;
  socket->connect(stream::to_udp_endpoint(endpoint), ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  path.socket = std::move(*socket);
  co_return path;
}

}  // namespace

// ---------------------------------------------------------------- session

WireguardSession::~WireguardSession() { stop(); }

bool WireguardSession::usable() const { return !tunnel_->finished() && l3stack::l3_stack_running(*stack_); }

void WireguardSession::stop() {
  tunnel_->stop();
  l3stack::stop_l3_stack(*stack_);
}

// ---------------------------------------------------------------- handler

WireguardOutbound::WireguardOutbound(OutboundWireguard record) : record_(std::move(record)) {}

awaitable<void> WireguardOutbound::register_connector(ConnectorPtr connector) const {
  connector_.replace(std::move(connector));
  co_return;
}

std::string WireguardOutbound::debug_text() const {
  return fmt::format("WireGuard {{ name: {} }}", encoding::debug_quoted(record_.common.name));
}

awaitable<bool> WireguardOutbound::support_udp() const { co_return record_.udp.value_or(false); }

awaitable<stream::ConnectorSupport> WireguardOutbound::support_connector() const {
  co_return stream::ConnectorSupport::None;
}

awaitable<nlohmann::ordered_json> WireguardOutbound::proxy_json() const {
  nlohmann::ordered_json fields;
  fields["server"] = record_.common.server;
  fields["port"] = record_.common.port;
  fields["public-key"] = record_.public_key;
  co_return fields;
}

std::size_t WireguardOutbound::tunnels_built() const { return built_.load(); }

awaitable<IoResult<WireguardSessionPtr>> WireguardOutbound::tunnel(const Session& session,
                                                                   const ResolverPtr& resolver) const {
  {
    auto read = co_await slot_lock_.read();
    if (slot_ && slot_->usable()) co_return slot_;
  }
  auto write = co_await slot_lock_.write();
  // Another connection may have built it while this one waited.
  if (slot_ && slot_->usable()) co_return slot_;
  if (slot_) {
    kLog.debug("{}: its tunnel has stopped, building a new one", record_.common.name);
    slot_.reset();
  }
  auto built = co_await set_up(session, resolver);
  if (!built) co_return std::unexpected(std::move(built.error()));
  slot_ = *built;
  built_.fetch_add(1);
  co_return slot_;
}

awaitable<IoResult<WireguardSessionPtr>> WireguardOutbound::set_up(const Session& session,
                                                                   const ResolverPtr& resolver) const {
  const std::string& server = record_.common.server;
  auto resolved = co_await resolver->resolve(server, false);
  if (!resolved) co_return std::unexpected(IoError::other(std::move(resolved.error())));
  if (!*resolved) co_return std::unexpected(IoError::other(fmt::format("invalid remote server: {}", server)));
  const SocketAddr endpoint{**resolved, record_.common.port};

  auto config = wireguard_tunnel_config(record_);
  if (!config) {
    const bool amnezia = config.error().starts_with(kAmneziaPrefix);
    co_return std::unexpected(IoError(amnezia ? IoErrorKind::InvalidInput : IoErrorKind::Other, config.error()));
  }

  auto path = co_await open_endpoint_path(connector_.registered(), resolver, endpoint, session);
  if (!path) co_return std::unexpected(std::move(path.error()));

  const auto executor = co_await asio::this_coro::executor;
  l3stack::L3StackOptions options;
  options.ipv4 = config->addresses.ip.address;
  if (config->addresses.ipv6) options.ipv6 = config->addresses.ipv6->address;
  options.resolver = resolver;
  options.dns_servers = config->dns_servers;
  options.mtu = config->mtu;

  const auto udp_endpoint = stream::to_udp_endpoint(endpoint);
  std::unique_ptr<WireguardTunnel> tunnel =
      path->relay ? WireguardTunnel::start(executor, std::move(*config), udp_endpoint, std::move(path->relay))
                  : WireguardTunnel::start(executor, std::move(*config), udp_endpoint, std::move(*path->socket));
  auto stack = l3stack::start_l3_stack(executor, std::move(options), tunnel->shared_stack_to_tunnel(),
                                       tunnel->shared_tunnel_to_stack());
  tunnel->share_packet_pool(l3stack::l3_packet_pool(*stack));
  kLog.debug("{}: tunnel to {} is up", record_.common.name, session::to_string(endpoint));
  co_return std::make_shared<WireguardSession>(std::move(tunnel), std::move(stack));
}

awaitable<IoResult<void>> WireguardOutbound::await_handshake(const Session& session, const ResolverPtr& resolver,
                                                             std::chrono::milliseconds limit) const {
  const Clock::time_point deadline = Clock::now() + limit;
  auto built = co_await tunnel(session, resolver);
  if (!built) co_return std::unexpected(std::move(built.error()));
  const WireguardSessionPtr held = std::move(*built);
  ZaviraHealth& health = held->health();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next_request = Clock::now();
  while (health.first_handshake_ms() == 0) {
    if (!held->usable()) co_return std::unexpected(IoError::other("the tunnel stopped before its handshake"));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      co_return std::unexpected(
          IoError(IoErrorKind::TimedOut,
                  fmt::format("no handshake with {}:{} within {}s: the server does not answer", record_.common.server,
                              record_.common.port, std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    // Nothing is queued on a fresh tunnel, so nothing would start one.
    if (now >= next_request) {
      health.request_liveness_kick();
      next_request = now + kHandshakeRetry;
    }
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  kLog.debug("{}: handshake with the server done", record_.common.name);
  co_return IoResult<void>{};
}

awaitable<IoResult<stream::ProxyStreamPtr>> WireguardOutbound::connect_stream(const Session& session,
                                                                              const ResolverPtr& resolver) const {
  auto tunnel_or = co_await tunnel(session, resolver);
  if (!tunnel_or) co_return std::unexpected(std::move(tunnel_or.error()));
  auto opened = co_await open_stream(**tunnel_or, session, resolver);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return stream::new_chained_stream(std::move(*opened), record_.common.name);
}

awaitable<IoResult<stream::ProxyStreamPtr>> WireguardOutbound::open_stream(const WireguardSession& tunnel,
                                                                           const Session& session,
                                                                           const ResolverPtr& resolver) const {
  ZaviraHealth& health = tunnel.health();
  const Clock::time_point start = Clock::now();
  const std::uint64_t start_ms = health.now_ms();

  const session::SocksAddr& target = session.destination;
  SocketAddr destination;
  if (const std::string* name = target.domain_name()) {
    if (!l3stack::l3_dns_servers(tunnel.stack()).empty()) {
      auto ip = co_await l3stack::l3_resolve(tunnel.stack(), *name);
      if (!ip) co_return std::unexpected(tunnel_resolve_failed(health, *name));
      destination = {*ip, target.port()};
    } else {
      auto resolved = co_await resolver->resolve(*name, false);
      if (!resolved) co_return std::unexpected(IoError::other(std::move(resolved.error())));
      if (!*resolved) co_return std::unexpected(IoError::other("invalid remote address"));
      destination = {**resolved, target.port()};
    }
  } else {
    destination = *target.socket_addr();
  }
  const std::string destination_text = session::to_string(destination);

  l3stack::L3TcpOpen open = co_await l3stack::l3_connect_tcp(tunnel.stack(), destination);
  auto outcome = co_await outcome_before(open.outcome, start + kLivenessKickAfter);
  if (!outcome) {
    liveness_kick_if_silent(health, start_ms);
    outcome = co_await outcome_before(open.outcome, start + kLivenessGiveUpAfter);
  }
  if (!outcome) {
    if (auto silent = liveness_give_up(health, start_ms, destination_text)) co_return std::unexpected(*silent);
    // The tunnel answers: the destination is merely slow.
    outcome = co_await outcome_before(open.outcome, start + kTunnelConnectTimeout);
  }
  if (!outcome) {
    co_return std::unexpected(IoError(
        IoErrorKind::TimedOut, health.append_health_hint(fmt::format(
                                   "{} did not answer within {}s through the tunnel", destination_text,
                                   std::chrono::duration_cast<std::chrono::seconds>(kTunnelConnectTimeout).count()))));
  }
  if (std::holds_alternative<l3stack::L3Connected>(*outcome)) co_return std::move(open.stream);
  if (const auto* failed = std::get_if<l3stack::L3ConnectFailed>(&*outcome)) {
    co_return std::unexpected(IoError::other(failed->reason));
  }
  if (std::holds_alternative<l3stack::L3OutcomeLost>(*outcome)) {
    co_return std::unexpected(tunnel_closed_before_answer(health, destination_text));
  }
  co_return std::unexpected(tunnel_connection_refused(health, destination_text));
}

awaitable<IoResult<stream::ProxyDatagramPtr>> WireguardOutbound::connect_datagram(const Session& session,
                                                                                  const ResolverPtr& resolver) const {
  auto tunnel_or = co_await tunnel(session, resolver);
  if (!tunnel_or) co_return std::unexpected(std::move(tunnel_or.error()));
  auto socket = co_await l3stack::l3_udp_socket((*tunnel_or)->stack());
  co_return stream::new_chained_datagram(std::move(socket), record_.common.name);
}

awaitable<void> WireguardOutbound::notify_idle() const {
  WireguardSessionPtr idle;
  {
    auto write = co_await slot_lock_.write();
    idle = std::move(slot_);
  }
  if (!idle) co_return;
  idle->stop();
  kLog.debug("{}: idle, its tunnel session is closed", record_.common.name);
}

std::expected<std::shared_ptr<WireguardOutbound>, EngineError> convert_wireguard_outbound(OutboundWireguard record) {
  if (auto addresses = wireguard_tunnel_addresses(record); !addresses) return std::unexpected(addresses.error());
  return std::make_shared<WireguardOutbound>(std::move(record));
}

}  // namespace vexo::engine::proxy::wg
