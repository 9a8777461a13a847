#pragma once
// What the inbounds need of the dispatcher: somewhere to hand an accepted
// stream or a UDP channel together with its Session. The engine's
// dispatcher implements it; tests plug in their own.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::inbound {

// Ends a dispatched UDP flow when closed; dropping it without closing
// leaves the flow to the dispatcher's own rules.
class FlowCloseHandle {
 public:
  FlowCloseHandle() = default;
  explicit FlowCloseHandle(std::function<void()> close) : close_(std::move(close)) {}
  // Idempotent: only the first call reaches the flow.
  void close() {
    if (auto fn = std::exchange(close_, nullptr)) fn();
  }

 private:
  std::function<void()> close_;
};

class InboundDispatcher {
 public:
  virtual ~InboundDispatcher() = default;
  // Routes the session (destination set), connects through the chosen
  // outbound and relays both directions; completes when the relay ends.
  virtual boost::asio::awaitable<void> dispatch_stream(session::Session session,
                                                       stream::ProxyStreamPtr stream) const = 0;
  // Starts a UDP flow over `channel` (session.network is Udp); each packet is
  // routed on its own.
  virtual boost::asio::awaitable<FlowCloseHandle> dispatch_datagram(session::Session session,
                                                                    stream::ProxyDatagramPtr channel) const = 0;
};

using InboundDispatcherPtr = std::shared_ptr<const InboundDispatcher>;

}  // namespace vexo::engine::proxy::inbound
