#include "engine/proxy/utils/proxy_connector.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/log/log.hpp"
#include "engine/proxy/direct/direct_connector.hpp"

namespace vexo::engine::proxy::utils {

namespace {
constexpr log::Logger kLog("vexo_wg_core::proxy");
}

ProxyConnector::ProxyConnector(OutboundHandlerPtr proxy, ConnectorPtr connector)
    : proxy_(std::move(proxy)), connector_(connector ? std::move(connector) : direct::shared_direct_connector()) {}

std::string ProxyConnector::debug_text() const {
  return fmt::format("ProxyConnector {{ proxy: {} }}", proxy_->debug_text());
}

boost::asio::awaitable<IoResult<ProxyStreamPtr>> ProxyConnector::connect_stream(const ResolverPtr& resolver,
                                                                                const std::string& host,
                                                                                std::uint16_t port,
                                                                                const InterfacePtr& iface) const {
  auto destination = session::SocksAddr::domain(host, port);
  if (!destination) co_return std::unexpected(std::move(destination.error()));
  session::Session session;
  session.network = session::Network::Tcp;
  // Not an inbound's connection: the manager's own dial.
  session.inbound_type = session::Type::Ignore;
  session.destination = std::move(*destination);
  session.iface = iface;
  if (log::enabled(log::Level::Trace, kLog.target())) {
    kLog.trace("proxy connector `{}` connecting to {}:{}", proxy_->handler_name(), host, port);
  }
  auto stream = co_await proxy_->connect_stream_with_connector(session, resolver, connector_);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return stream::new_chained_stream(std::move(*stream), std::string(proxy_->handler_name()));
}

boost::asio::awaitable<IoResult<ProxyDatagramPtr>> ProxyConnector::connect_datagram(
    const ResolverPtr& resolver, const std::optional<session::SocketAddr>&, const session::SocksAddr& destination,
    const InterfacePtr& iface) const {
  session::Session session;
  session.network = session::Network::Udp;
  session.inbound_type = session::Type::Ignore;
  session.destination = destination;
  session.iface = iface;
  auto channel = co_await proxy_->connect_datagram_with_connector(session, resolver, connector_);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  co_return stream::new_chained_datagram(std::move(*channel), std::string(proxy_->handler_name()));
}

void ConnectorSlot::replace(ConnectorPtr connector) {
  {
    std::unique_lock lock(mutex_);
    connector_.swap(connector);
  }
  // `connector` now holds the old one, released here without the lock.
}

ConnectorPtr ConnectorSlot::registered() const {
  std::shared_lock lock(mutex_);
  return connector_;
}

ConnectorPtr ConnectorSlot::select(std::string_view handler_debug_text) const {
  if (auto connector = registered()) {
    if (log::enabled(log::Level::Debug, kLog.target())) {
      kLog.debug("{} is connecting via {}", handler_debug_text, connector->debug_text());
    }
    return connector;
  }
  return direct::shared_direct_connector();
}

}  // namespace vexo::engine::proxy::utils
