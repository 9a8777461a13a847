#include "engine/app/dns/client/dns_client.hpp"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"
#include "engine/app/dns/client/query_pipe.hpp"
#include "engine/app/dns/doh/doh_client.hpp"
#include "engine/dns/edns.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/stream/strand.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using config::DnsNetMode;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns::client");

using ConnectOutcome = std::expected<DnsConnectionPtr, std::string>;

std::string seconds_text(std::chrono::nanoseconds limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

std::string settings_kind(DnsNetMode net) {
  switch (net) {
    case DnsNetMode::Tcp:
      return "TCP";
    case DnsNetMode::DoT:
      return "TLS";
    case DnsNetMode::DoH:
      return "HTTPS";
    default:
      return "UDP";
  }
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> connect_stream_within(std::shared_ptr<const DnsSocketRuntime> runtime,
                                                                        SocketAddr server,
                                                                        std::chrono::nanoseconds limit) {
  // The task may outlive this call when the limit passes: it owns what it uses.
  std::function<asio::awaitable<IoResult<stream::ProxyStreamPtr>>()> task = [runtime, server] {
    return runtime->connect_tcp(server);
  };
  auto done = co_await stream::with_timeout(std::move(task), limit);
  if (!done) co_return std::unexpected(session::IoError(session::IoErrorKind::TimedOut, "connection timed out"));
  co_return std::move(*done);
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> tls_over(stream::ProxyStreamPtr tcp, const ConnectionSettings& s,
                                                           std::vector<std::string> alpn,
                                                           std::optional<std::string> expected_alpn) {
  proxy::transport::TlsClientOptions options;
  options.server_name = s.server_name;
  options.alpn = std::move(alpn);
  options.expected_alpn = std::move(expected_alpn);
  options.roots = s.trust_roots;
  auto transport = proxy::transport::make_tls_transport(std::move(options));
  co_return co_await transport->proxy_stream(std::move(tcp));
}

std::string doh_authority(const ConnectionSettings& s) {
  std::string host = s.server_name;
  if (host.find(':') != std::string::npos) host = std::string("[").append(host).append("]");
  if (s.server.port != 443) host.append(":").append(std::to_string(s.server.port));
  return host;
}

}  // namespace

// ---------------------------------------------------------------- settings

std::string ConnectionSettings::display() const {
  std::string out = fmt::format("{}: {}:{} ", settings_kind(net), server.ip.to_string(), server.port);
  if (iface.fixed) out += fmt::format("bind: {} ", iface.fixed->name);
  if (net == DnsNetMode::DoT || net == DnsNetMode::DoH) out += fmt::format("host: {} ", server_name);
  out += fmt::format("via proxy: {}", proxy_name);
  return out;
}

asio::awaitable<ConnectOutcome> connect_transport(const ConnectionSettings& s, const DnsClientTimings& timings) {
  // The client's own sockets are resolved by the system, never by the
  // engine's resolver that asks this client.
  auto resolver = std::make_shared<SystemResolver>(false);
  auto runtime = std::make_shared<const DnsSocketRuntime>(s.iface, s.routing_mark, s.proxy, resolver);
  const PipeOptions pipe{timings.query_limit, timings.queue_depth};
  if (s.net == DnsNetMode::Udp) {
    auto socket = co_await runtime->bind_udp(s.server);
    if (!socket) co_return std::unexpected(socket.error().display());
    auto wire = udp_wire(std::move(*socket), s.server);
    co_return co_await start_query_pipe(std::move(wire), pipe);
  }
  auto tcp = co_await connect_stream_within(runtime, s.server, timings.tcp_connect_limit);
  if (!tcp) co_return std::unexpected(tcp.error().display());
  if (s.net == DnsNetMode::Tcp) {
    auto wire = framed_wire(std::move(*tcp));
    co_return co_await start_query_pipe(std::move(wire), pipe);
  }
  if (s.net == DnsNetMode::DoT) {
    std::vector<std::string> alpn{"dot", "h2"};
    auto tls = co_await tls_over(std::move(*tcp), s, std::move(alpn), std::nullopt);
    if (!tls) co_return std::unexpected(tls.error().display());
    auto wire = framed_wire(std::move(*tls));
    co_return co_await start_query_pipe(std::move(wire), pipe);
  }
  if (s.net == DnsNetMode::DoH) {
    std::vector<std::string> alpn{"h2"};
    std::optional<std::string> expected("h2");
    auto tls = co_await tls_over(std::move(*tcp), s, std::move(alpn), std::move(expected));
    if (!tls) co_return std::unexpected(tls.error().display());
    DohClientOptions options;
    options.authority = doh_authority(s);
    co_return co_await connect_doh(std::move(*tls), std::move(options));
  }
  co_return std::unexpected("a DHCP name server has no connection of its own");
}

// ---------------------------------------------------------------- DnsClient

DnsClient::DnsClient(Identity identity, std::optional<config::ClientSubnet> client_subnet, TransportConnect connect,
                     std::chrono::nanoseconds connect_limit, SlotNow now)
    : identity_(std::move(identity)),
      id_(fmt::format("{}#{}:{}", config::dns_net_mode_text(identity_.net), identity_.host, identity_.port)),
      client_subnet_(std::move(client_subnet)),
      connect_(std::move(connect)),
      connect_limit_(connect_limit),
      shared_(std::make_shared<Shared>(id_, identity_.settings_text, std::move(now))) {}

DnsClient::~DnsClient() = default;

std::string DnsClient::debug_text() const {
  return fmt::format("DnsClient {{ host: {}, port: {}, net: {}, iface: {}, proxy: {} }}",
                     encoding::debug_quoted(identity_.host), identity_.port, config::dns_net_mode_text(identity_.net),
                     identity_.iface_debug, identity_.proxy_debug);
}

std::string DnsClient::id() const { return id_; }

asio::awaitable<void> DnsClient::run_connect(std::weak_ptr<Shared> weak, TransportConnect connect,
                                             std::chrono::nanoseconds limit, ConnectionSlot::Start start) {
  const auto began = SlotClock::now();
  // A connection that comes after the limit has nobody to take it; left
  // open, its tasks and socket would run on unseen.
  auto late = std::make_shared<std::atomic<bool>>(false);
  std::function<asio::awaitable<ConnectOutcome>()> task = [connect, late]() -> asio::awaitable<ConnectOutcome> {
    ConnectOutcome outcome = std::unexpected(std::string());
    try {
      auto op = connect();
      outcome = co_await std::move(op);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string("the dns connect task failed: ") + e.what());
    }
    if (outcome && late->load()) (*outcome)->close();
    co_return outcome;
  };
  auto done = co_await stream::with_timeout(std::move(task), limit);
  if (!done) late->store(true);
  ConnectOutcome outcome = done ? std::move(*done)
                                : ConnectOutcome(
                                      std::unexpected("connect did not finish within " + seconds_text(limit) + " s"));
  auto shared = weak.lock();
  if (!shared) {
    if (outcome) (*outcome)->close();
    start.attempt->finish(std::unexpected("the dns client was dropped"));
    co_return;
  }
  start.attempt->finish(shared->slot.settle(start.epoch, start.backoff, std::move(outcome), SlotClock::now() - began));
}

asio::awaitable<ConnectResult> DnsClient::current_connection() {
  for (;;) {
    auto step = shared_->slot.acquire();
    if (auto* use = std::get_if<ConnectionSlot::Use>(&step)) co_return use->handle;
    if (auto* fail = std::get_if<ConnectionSlot::Fail>(&step)) co_return std::unexpected(std::move(fail->error));
    if (auto* sleep = std::get_if<ConnectionSlot::Sleep>(&step)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, sleep->time);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    ConnectAttemptPtr attempt;
    if (auto* start = std::get_if<ConnectionSlot::Start>(&step)) {
      attempt = start->attempt;
      // The attempt runs on its own: a query that gives up does not stop it.
      auto ex = stream::new_strand(co_await asio::this_coro::executor);
      asio::co_spawn(ex, run_connect(shared_, connect_, connect_limit_, std::move(*start)), asio::detached);
    } else {
      attempt = std::get<ConnectionSlot::Await>(step).attempt;
    }
    co_return co_await attempt->wait();
  }
}

void DnsClient::add_client_subnet_option(DnsMessage& message) const {
  if (!client_subnet_ || has_edns_option(message, edns_option::CLIENT_SUBNET)) return;
  const bool wants_v6 = !message.questions.empty() && message.questions.front().type == rtype::AAAA;
  const auto& first = wants_v6 ? client_subnet_->ipv6 : client_subnet_->ipv4;
  const auto& second = wants_v6 ? client_subnet_->ipv4 : client_subnet_->ipv6;
  const auto& network = first ? first : second;
  if (!network) return;
  add_client_subnet(message, session::to_ip_addr(*network), network->prefix);
}

asio::awaitable<MessageResult> DnsClient::exchange(DnsMessage original) {
  kLog.trace("exchange", {{"self", id_}});
  DnsMessage message = std::move(original);
  add_client_subnet_option(message);
  if (message.header.id == 0) message.header.id = random_dns_id();
  auto handle = co_await current_connection();
  if (!handle) co_return std::unexpected(handle.error());
  auto answer = co_await handle->connection->query(message);
  if (!answer && answer.error().kind == QueryFailureKind::Busy) {
    const QueryFailure busy = answer.error();
    for (int retry = 0; retry < 2; ++retry) {
      if (retry == 1) {
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
      }
      auto again = co_await current_connection();
      if (!again) co_return std::unexpected(busy.text);
      if (again->epoch == handle->epoch) continue;
      auto retried = co_await again->connection->query(message);
      if (!retried) co_return std::unexpected(retried.error().text);
      co_return std::move(*retried);
    }
    co_return std::unexpected(busy.text);
  }
  if (!answer && answer.error().kind == QueryFailureKind::Closed) {
    shared_->slot.mark_closed(handle->epoch, "a query on it failed: " + answer.error().text);
    auto again = co_await current_connection();
    if (!again) co_return std::unexpected(again.error());
    answer = co_await again->connection->query(message);
  }
  if (!answer) co_return std::unexpected(answer.error().text);
  co_return std::move(*answer);
}

std::shared_ptr<DnsClient> make_dns_client(std::string host, std::uint16_t port, ConnectionSettings settings,
                                           std::optional<config::ClientSubnet> client_subnet,
                                           DnsClientTimings timings) {
  DnsClient::Identity identity;
  identity.host = std::move(host);
  identity.port = port;
  identity.net = settings.net;
  identity.iface_debug = settings.iface.fixed ? "Fixed(" + encoding::debug_quoted(settings.iface.fixed->name) + ")"
                                              : std::string("Default");
  identity.proxy_debug = settings.proxy ? settings.proxy->debug_text() : std::string("None");
  identity.settings_text = settings.display();
  auto shared_settings = std::make_shared<const ConnectionSettings>(std::move(settings));
  TransportConnect connect = [shared_settings, timings]() { return connect_transport(*shared_settings, timings); };
  return std::make_shared<DnsClient>(std::move(identity), std::move(client_subnet), std::move(connect),
                                     timings.connect_limit);
}

}  // namespace vexo::engine::dns
