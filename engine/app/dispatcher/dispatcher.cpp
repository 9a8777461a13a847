/*
 * Joins the TCP dispatcher and the UDP association code behind one object. For UDP it wraps the
 * TCP side's router, outbound lookup and run mode in small adapters: a flow is first matched to a
 * target name, by the corporate layer or else by the rules, and that name is then looked up as an
 * outbound. The adapters share ownership of the TCP dispatcher and ask it on each call, so a new
 * corporate layer or mode takes effect without rebuilding them.
 */
#include "engine/app/dispatcher/dispatcher.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "base/log/log.hpp"
#include "engine/app/router/router.hpp"

namespace vexo::engine::dispatcher {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dispatcher");

// Route matching for UDP flows over the engine's router.
class RouterMatcher final : public UdpRouteMatcher {
 public:
  explicit RouterMatcher(std::shared_ptr<const router::Router> router) : router_(std::move(router)) {}

  std::optional<UdpRouteAnswer> match_now(const session::Session& session) const override {
    // The caller's session is const, so the match works on a copy, which then moves into the
    // answer. An empty result means the router could not decide without waiting, and the flow has
    // to go through match().
    session::Session owned = session;
    auto answer = router_->match_route_now(owned);
    if (!answer) return std::nullopt;
    return udp_answer(*answer, std::move(owned));
  }

  asio::awaitable<std::optional<UdpRouteAnswer>> match(session::Session session) const override {
    try {
      auto answer = co_await router_->match_route(session);
      co_return udp_answer(answer, std::move(session));
    } catch (const std::exception& e) {
      // The failure stops here as an empty answer, so a throwing rule match does not unwind into
      // the code that handles the flow.
      kLog.error(std::string("UDP route match failed: ") + e.what());
      co_return std::nullopt;
    }
  }

 private:
  static UdpRouteAnswer udp_answer(const router::RouteAnswer& answer, session::Session session) {
    UdpRouteAnswer out;
    out.target = std::string(answer.target);
    if (answer.rule != nullptr) out.rule = MatchedRule{std::string(answer.rule->kind_name()), answer.rule->payload()};
    out.session = std::move(session);
    return out;
  }

  std::shared_ptr<const router::Router> router_;
};

// The corporate layer first, as for TCP connections: a corporate flow's
// route names its connection, which the lookup below finds in the layer.
class CorporateFirstMatcher final : public UdpRouteMatcher {
 public:
  CorporateFirstMatcher(TcpDispatcherPtr tcp, std::shared_ptr<const UdpRouteMatcher> rules)
      : tcp_(std::move(tcp)), rules_(std::move(rules)) {}

  std::optional<UdpRouteAnswer> match_now(const session::Session& session) const override {
    if (auto layer = tcp_->corporate_layer(); layer && layer->routes_anything()) return std::nullopt;
    return rules_->match_now(session);
  }

  asio::awaitable<std::optional<UdpRouteAnswer>> match(session::Session session) const override {
    if (auto layer = tcp_->corporate_layer(); layer && layer->routes_anything()) {
      auto decision = co_await layer->route_decision(session);
      if (decision.kind != CorporateDecision::Kind::NotCorporate && !decision.connection_name.empty()) {
        // `rule` stays unset, since no rule chose this target. When the decision carries a
        // destination of its own, it replaces the one in the session.
        UdpRouteAnswer answer;
        answer.target = decision.connection_name;
        if (decision.destination) session.destination = std::move(*decision.destination);
        answer.session = std::move(session);
        co_return answer;
      }
    }
    auto ruled = co_await rules_->match(std::move(session));
    co_return ruled;
  }

 private:
  TcpDispatcherPtr tcp_;
  std::shared_ptr<const UdpRouteMatcher> rules_;
};

// The TCP dispatcher's lookup, with its not-loaded warnings, for UDP flows.
class TcpOutboundLookup final : public UdpOutboundLookup {
 public:
  explicit TcpOutboundLookup(TcpDispatcherPtr tcp) : tcp_(std::move(tcp)) {}
  asio::awaitable<UdpOutboundChoice> outbound_for_route(std::string_view target) const override {
    if (auto layer = tcp_->corporate_layer()) {
      // The layer is asked about every target, including those chosen by rules, so a connection
      // name takes precedence over an ordinary outbound of the same name.
      if (auto corporate = layer->corporate_outbound(target)) co_return UdpOutboundChoice{std::move(corporate), false};
    }
    auto found = tcp_->outbound_for_route(target);
    co_return UdpOutboundChoice{std::move(found.handler), found.not_loaded};
  }

 private:
  TcpDispatcherPtr tcp_;
};

}  // namespace

// The context holds `tcp` through the adapters and the lambda, so storing it inside that same
// TcpDispatcher would form an ownership cycle. Without a router in the parameters `ctx.router`
// stays empty.
UdpDispatchContext udp_context_for(const TcpDispatcherPtr& tcp) {
  UdpDispatchContext ctx;
  const auto& params = tcp->params();
  if (params.router) {
    ctx.router = std::make_shared<CorporateFirstMatcher>(tcp, std::make_shared<RouterMatcher>(params.router));
  }
  ctx.outbounds = std::make_shared<TcpOutboundLookup>(tcp);
  ctx.resolver = params.resolver;
  ctx.statistics = params.statistics;
  ctx.run_mode = [tcp] { return tcp->run_mode(); };
  return ctx;
}

// `udp` is expected to come from udp_context_for(tcp): set_run_mode() changes `tcp` alone, and UDP
// follows through the context's callback.
Dispatcher::Dispatcher(TcpDispatcherPtr tcp, UdpDispatchContext udp) : tcp_(std::move(tcp)), udp_(std::move(udp)) {}

Dispatcher::~Dispatcher() = default;

asio::awaitable<void> Dispatcher::dispatch_stream(session::Session session, ProxyStreamPtr stream) const {
  co_await tcp_->dispatch_stream(std::move(session), std::move(stream));
}

asio::awaitable<proxy::inbound::FlowCloseHandle> Dispatcher::dispatch_datagram(session::Session session,
                                                                               stream::ProxyDatagramPtr channel) const {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<stream::ProxyDatagram> shared(std::move(channel));
  // The association's handle is move-only; the flow handle is copyable, so
  // it shares one. Dropping every copy unclosed drops the handle, which
  // leaves the association running until its client side ends.
  auto handle = std::make_shared<UdpCloseHandle>(
      dispatcher::dispatch_datagram(ex, udp_, std::move(session), std::move(shared)));
  co_return proxy::inbound::FlowCloseHandle([handle] { handle->close(); });
}

}  // namespace vexo::engine::dispatcher
