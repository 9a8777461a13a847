#include "engine/proxy/transport/ws/ws_transport.hpp"

#include <boost/asio/this_coro.hpp>

namespace vexo::engine::proxy::transport::ws {

namespace asio = boost::asio;
using session::IoErrorKind;

asio::awaitable<IoResult<ProxyStreamPtr>> websocket_connect(WebSocketOptions options, ProxyStreamPtr inner,
                                                            std::chrono::milliseconds early_data_deadline) {
  auto request = build_upgrade_request(options);
  if (!request) co_return std::unexpected(std::move(request.error()));
  const WsProtocolSettings settings = options.protocol_settings.value_or(WsProtocolSettings{});
  if (options.max_early_data > 0) {
    auto executor = co_await asio::this_coro::executor;
    ProxyStreamPtr deferred = std::make_unique<WsEarlyDataStream>(std::move(executor), std::move(inner),
                                                                  std::move(*request), options.max_early_data, settings,
                                                                  early_data_deadline);
    co_return deferred;
  }
  auto handshake = ws_client_handshake(std::move(inner), std::move(*request), settings,
                                       IoError(IoErrorKind::InvalidData, "invalid response"));
  auto opened = co_await std::move(handshake);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return ProxyStreamPtr(std::move(*opened));
}

asio::awaitable<IoResult<ProxyStreamPtr>> WsTransport::proxy_stream(ProxyStreamPtr inner) const {
  auto connect = websocket_connect(options_, std::move(inner), early_data_deadline_);
  co_return co_await std::move(connect);
}

StreamTransportPtr make_ws_transport(WebSocketOptions options, std::chrono::milliseconds early_data_deadline) {
  return std::make_shared<WsTransport>(std::move(options), early_data_deadline);
}

}  // namespace vexo::engine::proxy::transport::ws
