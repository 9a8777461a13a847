#include "engine/app/inbound/listener_route.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vexo::engine::inbound {

namespace asio = boost::asio;

namespace {

class RoutedDispatcher final : public proxy::inbound::InboundDispatcher {
 public:
  explicit RoutedDispatcher(ListenerRoutePtr route) : route_(std::move(route)) {}

  asio::awaitable<void> dispatch_stream(session::Session session, stream::ProxyStreamPtr stream) const override {
    // Held for the whole relay: the connection finishes on the components it
    // started with, even when the route moves on meanwhile.
    auto targets = route_->targets();
    co_await targets->dispatcher->dispatch_stream(std::move(session), std::move(stream));
  }

  asio::awaitable<proxy::inbound::FlowCloseHandle> dispatch_datagram(session::Session session,
                                                                     stream::ProxyDatagramPtr channel) const override {
    auto targets = route_->targets();
    co_return co_await targets->dispatcher->dispatch_datagram(std::move(session), std::move(channel));
  }

 private:
  ListenerRoutePtr route_;
};

class RoutedAuthenticator final : public proxy::inbound::Authenticator {
 public:
  explicit RoutedAuthenticator(ListenerRoutePtr route) : route_(std::move(route)) {}

  bool authenticate(std::string_view user, std::string_view password) const override {
    auto targets = route_->targets();
    return targets->authenticator->authenticate(user, password);
  }
  std::vector<std::string> list_users() const override { return route_->targets()->authenticator->list_users(); }
  bool auth_enabled() const override { return route_->targets()->authenticator->auth_enabled(); }
  bool should_skip_auth(const asio::ip::address& ip) const override {
    return route_->targets()->authenticator->should_skip_auth(ip);
  }

 private:
  ListenerRoutePtr route_;
};

}  // namespace

ListenerRoute::ListenerRoute(InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator)
    : targets_(std::make_shared<const Targets>(Targets{std::move(dispatcher), std::move(authenticator)})) {}

void ListenerRoute::retarget(InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator) {
  targets_.store(std::make_shared<const Targets>(Targets{std::move(dispatcher), std::move(authenticator)}));
}

InboundDispatcherPtr routed_dispatcher(ListenerRoutePtr route) {
  return std::make_shared<RoutedDispatcher>(std::move(route));
}

AuthenticatorPtr routed_authenticator(ListenerRoutePtr route) {
  return std::make_shared<RoutedAuthenticator>(std::move(route));
}

}  // namespace vexo::engine::inbound
