#pragma once
// ListenerRoute: where one listener hands its connections. A listener's
// handler is built with the route's dispatcher and authenticator, which pass
// every call on to the components the route holds at that moment; a reload
// that keeps the listener open points the route at the new set's
// components. A connection already inside a dispatch keeps the components
// it started with, so the old set lives on only as long as such
// connections.

#include <atomic>
#include <memory>

#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"

namespace vexo::engine::inbound {

using proxy::inbound::AuthenticatorPtr;
using proxy::inbound::InboundDispatcherPtr;

class ListenerRoute {
 public:
  struct Targets {
    InboundDispatcherPtr dispatcher;
    AuthenticatorPtr authenticator;
  };

  ListenerRoute(InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator);

  // Usable from any strand; calls that start afterwards use the new pair.
  void retarget(InboundDispatcherPtr dispatcher, AuthenticatorPtr authenticator);
  std::shared_ptr<const Targets> targets() const { return targets_.load(); }

 private:
  std::atomic<std::shared_ptr<const Targets>> targets_;
};

using ListenerRoutePtr = std::shared_ptr<ListenerRoute>;

// The dispatcher and authenticator to build a handler with; both pass on to
// the route's current targets.
InboundDispatcherPtr routed_dispatcher(ListenerRoutePtr route);
AuthenticatorPtr routed_authenticator(ListenerRoutePtr route);

}  // namespace vexo::engine::inbound
