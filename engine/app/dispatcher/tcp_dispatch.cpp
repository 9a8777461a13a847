#include "engine/app/dispatcher/tcp_dispatch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/dispatcher/tracked_stream.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/app/router/router.hpp"
#include "engine/common/sniffer/http_sniffer.hpp"
#include "engine/common/sniffer/tls_sniffer.hpp"
#include "engine/proxy/utils/throttled_log.hpp"

namespace vexo::engine::dispatcher {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;
using session::Session;
using session::session_display;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dispatcher");

constexpr std::size_t kSniffMaxBytes = 16384;
constexpr std::size_t kSniffReadSize = 4096;

class HandlerMapLookup final : public OutboundLookup {
 public:
  explicit HandlerMapLookup(stream::HandlerMapPtr map) : map_(std::move(map)) {}
  OutboundHandlerPtr get_outbound(std::string_view name) const override { return map_->get(name); }

 private:
  stream::HandlerMapPtr map_;
};

using SniffFn = sniffer::SniffResult (*)(sniffer::ByteView);

struct SnifferChoice {
  SniffFn sniff = nullptr;
  std::string_view name;
};

// The sniffer for a destination port; TLS ports are checked first.
std::optional<SnifferChoice> sniffer_for_port(std::uint16_t port) {
  if (port == 443 || port == 8443) return SnifferChoice{&sniffer::sniff_tls_sni, sniffer::kTlsSnifferName};
  if (port == 80 || port == 8080 || port == 8880)
    return SnifferChoice{&sniffer::sniff_http_host, sniffer::kHttpSnifferName};
  return std::nullopt;
}

// The client stream while it is sniffed. A read still waiting when the
// sniff deadline passes is not cancelled (not every stream survives a
// cancelled read): it goes on in its own task, and the relay's first read
// takes its bytes.
class SniffedClient final : public stream::ProxyStream {
 public:
  SniffedClient(ProxyStreamPtr inner, const asio::any_io_executor& ex)
      : state_(std::make_shared<State>(std::move(inner), ex)) {}
  // A read still pending is cut: the stream is being dropped anyway.
  ~SniffedClient() override {
    if (state_->pending) state_->cancel.emit(asio::cancellation_type::terminal);
  }

  // One read of at most `max` bytes, waiting no later than `deadline`;
  // none when the deadline came first (the read stays pending).
  asio::awaitable<std::optional<IoResult<std::size_t>>> read_until(std::size_t max, Clock::time_point deadline,
                                                                   std::vector<std::uint8_t>& out) {
    if (!state_->pending) start_read(max);
    if (state_->pending) {
      state_->signal.expires_at(deadline);
      co_await state_->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      if (state_->pending) co_return std::nullopt;
    }
    co_return take(out);
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (state_->pending) {
      state_->signal.expires_at(Clock::time_point::max());
      co_await state_->signal.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled while the read is still out: a second read must not start.
      if (state_->pending) co_return std::unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
    if (state_->result) {
      std::vector<std::uint8_t> got;
      auto r = take(got);
      if (!r || *r == 0) co_return r;
      // The area holds at most one sniff read; the relay buffer is larger.
      const std::size_t n = std::min(buf.size(), got.size());
      std::copy_n(got.begin(), n, buf.begin());
      if (n < got.size()) {
        state_->area.assign(got.begin() + static_cast<std::ptrdiff_t>(n), got.end());
        state_->result = IoResult<std::size_t>(state_->area.size());
      } else {
        // The sniff is over: its area is not needed for the connection's life.
        std::vector<std::uint8_t>().swap(state_->area);
      }
      co_return n;
    }
    co_return co_await state_->inner->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    co_return co_await state_->inner->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await state_->inner->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await state_->inner->shutdown(); }
  std::size_t buffered_bytes() const override {
    if (state_->pending) return 0;
    if (state_->result) return state_->result->has_value() ? **state_->result : 1;
    return state_->inner->buffered_bytes();
  }

 private:
  struct State {
    State(ProxyStreamPtr s, const asio::any_io_executor& ex) : inner(std::move(s)), signal(ex) {}
    ProxyStreamPtr inner;
    asio::steady_timer signal;  // cancelled when a pending read completes
    std::vector<std::uint8_t> area;
    std::optional<IoResult<std::size_t>> result;
    asio::cancellation_signal cancel;
    bool pending = false;
  };

  void start_read(std::size_t max) {
    state_->pending = true;
    state_->area.resize(max);
    // The task keeps the state (and the stream) alive until the read ends.
    asio::co_spawn(
        state_->signal.get_executor(),
        [state = state_]() -> asio::awaitable<void> {
          auto r = co_await state->inner->read_some(state->area);
          state->result = std::move(r);
          state->pending = false;
          state->signal.cancel();
        },
        asio::bind_cancellation_slot(state_->cancel.slot(), asio::detached));
  }

  IoResult<std::size_t> take(std::vector<std::uint8_t>& out) {
    auto r = std::move(*state_->result);
    state_->result.reset();
    if (r && *r > 0)
      out.insert(out.end(), state_->area.begin(), state_->area.begin() + static_cast<std::ptrdiff_t>(*r));
    return r;
  }

  std::shared_ptr<State> state_;
};

// Reads the client's first bytes until the sniffer answers, 16384 bytes
// were read or the deadline passed. Every byte read stays in `peeked`.
asio::awaitable<std::optional<std::string>> sniff_host(SniffedClient& client, SnifferChoice choice,
                                                       Clock::time_point deadline, std::vector<std::uint8_t>& peeked) {
  peeked.reserve(kSniffReadSize);
  for (;;) {
    if (peeked.size() >= kSniffMaxBytes) co_return std::nullopt;
    auto got = co_await client.read_until(std::min(kSniffMaxBytes - peeked.size(), kSniffReadSize), deadline, peeked);
    if (!got) co_return std::nullopt;  // the deadline
    if (!*got || **got == 0) co_return std::nullopt;
    auto result = choice.sniff(peeked);
    if (result.is_found()) co_return sniffer::routable_host(std::move(result));
    if (result.is_not_this_protocol()) co_return std::nullopt;
  }
}

bool quiet_error(IoErrorKind kind) {
  return kind == IoErrorKind::ConnectionReset || kind == IoErrorKind::BrokenPipe || kind == IoErrorKind::UnexpectedEof;
}

}  // namespace

OutboundLookupPtr handler_map_lookup(stream::HandlerMapPtr map) {
  return std::make_shared<HandlerMapLookup>(std::move(map));
}

namespace {

class ResolverReverse final : public ReverseResolver {
 public:
  explicit ResolverReverse(ResolverPtr resolver) : resolver_(std::move(resolver)) {}
  bool fake_ip_enabled() const override { return resolver_->fake_ip_enabled(); }
  asio::awaitable<bool> fake_ip_exists(IpAddr address) override { return resolver_->fake_ip_exists(address); }
  asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(IpAddr address) override {
    return resolver_->reverse_lookup_fake_ip(address);
  }
  asio::awaitable<std::optional<std::string>> cached_for(IpAddr address) override {
    return resolver_->cached_for(address);
  }

 private:
  ResolverPtr resolver_;
};

}  // namespace

ReverseResolverPtr reverse_resolver_of(ResolverPtr resolver) {
  if (!resolver) return nullptr;
  return std::make_shared<ResolverReverse>(std::move(resolver));
}

asio::awaitable<std::optional<SocksAddr>> restore_fake_ip_destination(const ReverseResolverPtr& resolver,
                                                                      const SocksAddr& destination) {
  if (const auto* name = destination.domain_name()) {
    auto rebuilt = session::socks_addr_from_host_port(*name, destination.port());
    co_return rebuilt ? std::optional<SocksAddr>(std::move(*rebuilt)) : std::optional<SocksAddr>(destination);
  }
  if (!resolver) co_return destination;
  const auto ip = destination.socket_addr()->ip;
  const auto port = destination.port();
  // The resolver only maps names it answered, so the name fits the name
  // form; a longer one would be refused and the address kept.
  auto name_form = [&](const std::string& name) -> SocksAddr {
    auto addr = session::socks_addr_from_host_port(name, port);
    return addr ? *addr : destination;
  };
  if (resolver->fake_ip_enabled()) {
    if (!co_await resolver->fake_ip_exists(ip)) co_return destination;
    kLog.trace("looking up fake ip: {}", log::lazy([&] { return ip.to_string(); }));
    auto name = co_await resolver->reverse_lookup_fake_ip(ip);
    if (!name) {
      kLog.error(fmt::format("failed to reverse lookup fake ip: {}", ip.to_string()));
      co_return std::nullopt;
    }
    co_return name_form(*name);
  }
  kLog.trace("looking up resolve cache ip: {}", log::lazy([&] { return ip.to_string(); }));
  auto name = co_await resolver->cached_for(ip);
  if (!name) co_return destination;
  co_return name_form(*name);
}

RouteHandler outbound_for_route(const OutboundLookup& lookup, proxy::utils::ThrottleTable& missing_outbound_log,
                                std::string_view target) {
  if (auto handler = lookup.get_outbound(target)) return {std::move(handler), false};
  if (target == "MATCH") {
    kLog.debug("no rule matched, using {}", proxy::direct::kDirectName);
    auto direct = lookup.get_outbound(proxy::direct::kDirectName);
    return {direct ? std::move(direct) : proxy::direct::process_direct(), false};
  }
  proxy::utils::log_throttled(missing_outbound_log, "a connection", target);
  auto reject = lookup.get_outbound(proxy::reject::kRejectName);
  return {reject ? std::move(reject) : proxy::direct::process_reject(), true};
}

asio::awaitable<OwnedRoute> route_owned_session(const router::Router& router, Session session) {
  auto answer = co_await router.match_route(session);
  OwnedRoute out{std::nullopt, std::string(answer.target), Session{}};
  if (answer.rule != nullptr) {
    auto rules = router.rule_list();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].get() == answer.rule) {
        out.rule_index = i;
        break;
      }
    }
  }
  out.session = std::move(session);
  co_return out;
}

TcpDispatcher::TcpDispatcher(TcpDispatcherParams params) : params_(std::move(params)), mode_(params_.mode) {
  if (!params_.missing_outbound_log) params_.missing_outbound_log = std::make_shared<proxy::utils::ThrottleTable>();
}

TcpDispatcher::~TcpDispatcher() = default;

void TcpDispatcher::set_run_mode(RunMode mode) {
  mode_.store(mode, std::memory_order_release);
  kLog.info(fmt::format("run mode switched to {}", config::run_mode_text(mode)));
}

RouteHandler TcpDispatcher::outbound_for_route(std::string_view target) const {
  return dispatcher::outbound_for_route(*params_.outbounds, *params_.missing_outbound_log, target);
}

asio::awaitable<void> TcpDispatcher::dispatch_stream(Session session, ProxyStreamPtr client) const {
  const auto start = Clock::now();
  const auto sniff_deadline = start + params_.sniff_timeout;
  // The session as debug lines show it, worked out only for a line written.
  const auto shown = log::lazy([&session] { return session_display(session); });

  auto restored = co_await restore_fake_ip_destination(params_.reverse_resolver, session.destination);
  if (!restored) {
    kLog.warn(fmt::format("failed to resolve destination {}", session_display(session)));
    co_return;  // the client stream is dropped unanswered
  }
  session.destination = std::move(*restored);

  auto close_client = [&](bool warn) -> asio::awaitable<void> {
    auto done = co_await client->shutdown();
    if (!done) {
      auto line = fmt::format("error closing local connection {}: {}", session_display(session),
                              done.error().display());
      warn ? kLog.warn(line) : kLog.debug(line);
    }
  };

  OutboundHandlerPtr forced;
  if (auto layer = corporate_.load()) {
    auto decision = co_await layer->route_decision(session);
    switch (decision.kind) {
      case CorporateDecision::Kind::Held:
        kLog.debug("held {}: corporate connection {} is not connected", shown, decision.connection_name);
        co_await close_client(false);
        co_return;
      case CorporateDecision::Kind::Outbound:
        forced = std::move(decision.handler);
        if (decision.destination) session.destination = std::move(*decision.destination);
        break;
      case CorporateDecision::Kind::NotCorporate:
        break;
    }
  }

  std::vector<std::uint8_t> peeked;
  if (!forced && params_.sniff_enabled && session.destination.is_ip()) {
    if (auto choice = sniffer_for_port(session.destination.port())) {
      auto sniffed = std::make_unique<SniffedClient>(std::move(client), co_await asio::this_coro::executor);
      auto& reader = *sniffed;
      client = std::move(sniffed);
      if (auto host = co_await sniff_host(reader, *choice, sniff_deadline, peeked)) {
        kLog.debug("sniffed {} via {} for {}", *host, choice->name,
                   log::lazy([&] { return socks_addr_display(session.destination); }));
        session.sniffed_host = std::move(*host);
      }
    }
  }

  const RunMode mode = run_mode();
  std::string target;
  std::optional<MatchedRule> rule;
  if (forced) {
    target = std::string(forced->handler_name());
  } else if (mode == RunMode::Global) {
    target = "GLOBAL";
  } else if (mode == RunMode::Direct) {
    target = "DIRECT";
  } else if (params_.router) {
    auto answer = co_await params_.router->match_route(session);
    target = std::string(answer.target);
    if (answer.rule != nullptr) {
      // Formatted only when info lines are written: this runs for every connection.
      kLog.info("matched {} to target {}[{}]", shown, answer.rule->target(), answer.rule->kind_name());
      rule = MatchedRule{std::string(answer.rule->kind_name()), answer.rule->payload()};
    } else {
      // The connection list shows connections that fell through every
      // rule as routed by the final match.
      rule = MatchedRule{"Match", ""};
    }
  } else {
    target = "MATCH";
    rule = MatchedRule{"Match", ""};
  }
  kLog.debug("dispatching {} to {}[{}]", shown, target, config::run_mode_text(mode));

  RouteHandler route = forced ? RouteHandler{forced, false} : outbound_for_route(target);
  forced.reset();

  auto connected = co_await route.handler->connect_stream(session, params_.resolver);
  if (!connected) {
    if (route.not_loaded) {
      kLog.debug("refused {}: outbound {} is not loaded", shown, target);
    } else {
      kLog.warn(fmt::format("failed to establish remote connection {}, error: {}", session_display(session),
                            connected.error().display()));
    }
    co_await close_client(true);
    co_return;
  }
  kLog.debug("remote connection established {}", shown);
  route.handler.reset();

  std::unique_ptr<stream::ProxyStream> remote;
  if (params_.statistics) {
    remote = new_tracked_stream(std::move(*connected), params_.statistics, session, rule);
  } else {
    remote = std::move(*connected);
  }

  if (!peeked.empty()) {
    auto sent = co_await remote->write(peeked);
    if (sent) sent = co_await remote->flush();
    if (!sent) {
      kLog.debug("connection {} closed sending its first bytes: {}", shown, sent.error().display());
      co_await close_client(false);
      co_return;
    }
    peeked = {};
  }

  auto relayed = co_await copy_bidirectional(*client, *remote, params_.tcp_buffer_size, params_.relay_limits);
  if (relayed) {
    kLog.debug("connection {} closed with {} bytes up, {} bytes down", shown, relayed->up, relayed->down);
    co_return;
  }
  const auto& err = relayed.error();
  std::string line;
  switch (err.side) {
    case RelaySide::Local:
      line = fmt::format("connection {} closed with error {} by local", session_display(session), err.error.display());
      break;
    case RelaySide::Remote:
      line = fmt::format("connection {} closed with error {} by remote", session_display(session), err.error.display());
      break;
    case RelaySide::Other:
      line = fmt::format("connection {} closed with error {}", session_display(session), err.error.display());
      break;
  }
  quiet_error(err.error.kind()) ? kLog.debug(line) : kLog.warn(line);
}

}  // namespace vexo::engine::dispatcher
