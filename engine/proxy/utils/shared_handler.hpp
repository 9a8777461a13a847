#pragma once
// SharedOutboundHandler: stands for the outbound of a given name for
// components made before the outbound handlers exist (the DNS clients). It
// looks the name up at every use, so an outbound loaded later is found from
// then on. A name that is not loaded resolves to the process-wide DIRECT
// when it is "DIRECT", and otherwise to REJECT after a throttled warning.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "engine/stream/handler_map.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/proxy/utils/throttled_log.hpp"

namespace vexo::engine::proxy::utils {

class SharedOutboundHandler final : public stream::OutboundHandler {
 public:
  SharedOutboundHandler(std::string name, stream::HandlerMapPtr handlers, ThrottleTablePtr throttle);

  // The handler the name stands for right now (never null).
  stream::OutboundHandlerPtr resolve_target() const;

  // "SharedOutboundHandler(NAME)".
  std::string debug_text() const override;
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Direct; }
  // These four ask the target, passing the call on unchanged.
  boost::asio::awaitable<bool> support_udp() const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;

 private:
  std::string name_;
  stream::HandlerMapPtr handlers_;
  ThrottleTablePtr throttle_;
};

}  // namespace vexo::engine::proxy::utils
