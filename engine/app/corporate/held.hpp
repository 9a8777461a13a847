#pragma once
// The outbound of a corporate connection held without a tunnel: it carries
// nothing, so corporate traffic fails instead of leaving another way.

#include <string>

#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::corporate {

// "the corporate connection NAME is held: it needs a new sign-in".
std::string held_connection_text(std::string_view name);

class HeldOutbound final : public stream::OutboundHandler {
 public:
  explicit HeldOutbound(std::string name) : name_(std::move(name)) {}

  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::OpenConnect; }
  boost::asio::awaitable<bool> support_udp() const override;
  // Both fail at once: not connected, with the held text.
  boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const stream::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const stream::Session& session, const stream::ResolverPtr& resolver) const override;
  boost::asio::awaitable<stream::ConnectorSupport> support_connector() const override;

 private:
  std::string name_;
};

}  // namespace vexo::engine::corporate
