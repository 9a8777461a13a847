/*
 * Each connect reads the connector slot once, then hands the chosen connector to the handler's own
 * connect step and returns that step's result unchanged.
 */
#include "engine/proxy/utils/connector_handler.hpp"

namespace vexo::engine::proxy::utils {

namespace asio = boost::asio;

asio::awaitable<void> ConnectorHandler::register_connector(stream::ConnectorPtr connector) const {
  connector_.replace(std::move(connector));
  co_return;
}

asio::awaitable<stream::ConnectorSupport> ConnectorHandler::support_connector() const {
  co_return stream::ConnectorSupport::All;
}

asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> ConnectorHandler::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  // The coroutine frame keeps this pointer for the whole awaited connect, so a register_connector
  // call made meanwhile changes the slot but not the connector in use here.
  const stream::ConnectorPtr connector = connector_.select(debug_text());
  co_return co_await connect_stream_with_connector(session, resolver, connector);
}

asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> ConnectorHandler::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  const stream::ConnectorPtr connector = connector_.select(debug_text());
  co_return co_await connect_datagram_with_connector(session, resolver, connector);
}

}  // namespace vexo::engine::proxy::utils
