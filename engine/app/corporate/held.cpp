#include "engine/app/corporate/held.hpp"

namespace vexo::engine::corporate {

std::string held_connection_text(std::string_view name) {
  return "the corporate connection " + std::string(name) + " is held: it needs a new sign-in";
}

boost::asio::awaitable<bool> HeldOutbound::support_udp() const { co_return true; }

boost::asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> HeldOutbound::connect_stream(
    const stream::Session&, const stream::ResolverPtr&) const {
  co_return std::unexpected(session::IoError(session::IoErrorKind::NotConnected, held_connection_text(name_)));
}

boost::asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> HeldOutbound::connect_datagram(
    const stream::Session&, const stream::ResolverPtr&) const {
  co_return std::unexpected(session::IoError(session::IoErrorKind::NotConnected, held_connection_text(name_)));
}

boost::asio::awaitable<stream::ConnectorSupport> HeldOutbound::support_connector() const {
  co_return stream::ConnectorSupport::None;
}

}  // namespace vexo::engine::corporate
