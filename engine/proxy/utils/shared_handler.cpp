#include "engine/proxy/utils/shared_handler.hpp"

#include <fmt/format.h>

#include "engine/proxy/direct/builtin.hpp"

namespace vexo::engine::proxy::utils {

SharedOutboundHandler::SharedOutboundHandler(std::string name, stream::HandlerMapPtr handlers,
                                             ThrottleTablePtr throttle)
    : name_(std::move(name)), handlers_(std::move(handlers)), throttle_(std::move(throttle)) {}

stream::OutboundHandlerPtr SharedOutboundHandler::resolve_target() const {
  if (handlers_) {
    if (auto found = handlers_->get(name_)) return found;
  }
  if (name_ == proxy::direct::kDirectName) return proxy::direct::process_direct();
  if (throttle_) log_throttled(*throttle_, "a DNS server", name_);
  return proxy::direct::process_reject();
}

std::string SharedOutboundHandler::debug_text() const { return fmt::format("SharedOutboundHandler({})", name_); }

boost::asio::awaitable<bool> SharedOutboundHandler::support_udp() const {
  auto target = resolve_target();
  co_return co_await target->support_udp();
}

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> SharedOutboundHandler::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto target = resolve_target();
  co_return co_await target->connect_stream(session, resolver);
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> SharedOutboundHandler::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto target = resolve_target();
  co_return co_await target->connect_datagram(session, resolver);
}

boost::asio::awaitable<stream::ConnectorSupport> SharedOutboundHandler::support_connector() const {
  auto target = resolve_target();
  co_return co_await target->support_connector();
}

}  // namespace vexo::engine::proxy::utils
