#pragma once
// The WebSocket layer (StreamTransport): opens a WebSocket over the stream
// below (normally TLS) and carries the proxied bytes in binary messages;
// with max_early_data above 0 the upgrade waits for the first write, whose
// first bytes travel in the early-data header.

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/ws/ws_options.hpp"
#include "engine/proxy/transport/ws/ws_stream.hpp"

namespace vexo::engine::proxy::transport::ws {

// The WsStream after the handshake, or at once a WsEarlyDataStream. A
// request that cannot be built (ws_request.hpp) fails before anything is
// sent; a status other than 101 fails with "invalid response"
// (InvalidData). `early_data_deadline` is shorter only in tests.
boost::asio::awaitable<IoResult<ProxyStreamPtr>> websocket_connect(
    WebSocketOptions options, ProxyStreamPtr inner, std::chrono::milliseconds early_data_deadline = kEarlyDataDeadline);

class WsTransport final : public StreamTransport {
 public:
  explicit WsTransport(WebSocketOptions options, std::chrono::milliseconds early_data_deadline = kEarlyDataDeadline)
      : options_(std::move(options)), early_data_deadline_(early_data_deadline) {}

  boost::asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override;
  const WebSocketOptions& options() const { return options_; }

 private:
  WebSocketOptions options_;
  std::chrono::milliseconds early_data_deadline_;
};

StreamTransportPtr make_ws_transport(WebSocketOptions options,
                                     std::chrono::milliseconds early_data_deadline = kEarlyDataDeadline);

}  // namespace vexo::engine::proxy::transport::ws
