#include "engine/proxy/utils/connector_handler.hpp"

namespace vexo::engine::proxy::utils {

namespace asio = boost::asio;

asio::awaitable<void> ConnectorHandler::register_connector(outbound::ConnectorPtr connector) const {
  connector_.replace(std::move(connector));
  co_return;
}

asio::awaitable<outbound::ConnectorSupport> ConnectorHandler::support_connector() const {
  co_return outbound::ConnectorSupport::All;
}

asio::awaitable<session::IoResult<outbound::ProxyStreamPtr>> ConnectorHandler::connect_stream(
    const session::Session& session, const outbound::ResolverPtr& resolver) const {
  const outbound::ConnectorPtr connector = connector_.select(debug_text());
  co_return co_await connect_stream_with_connector(session, resolver, connector);
}

asio::awaitable<session::IoResult<outbound::ProxyDatagramPtr>> ConnectorHandler::connect_datagram(
    const session::Session& session, const outbound::ResolverPtr& resolver) const {
  const outbound::ConnectorPtr connector = connector_.select(debug_text());
  co_return co_await connect_datagram_with_connector(session, resolver, connector);
}

}  // namespace vexo::engine::proxy::utils
