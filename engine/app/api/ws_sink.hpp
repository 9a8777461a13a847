#pragma once
// The server side of one WebSocket stream over an accepted local socket.
// While the route writes, a reader task takes the client's frames and
// throws them away; the WebSocket layer answers ping and close itself, and
// ends the stream on a protocol error (1002) or a frame over the read limit
// (1009). The stream also ends when its stop signal fires (the runner's
// shutdown): the server then closes it with "going away".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/app/api/api_route.hpp"
#include "engine/app/inbound/stop_signal.hpp"

namespace vexo::engine::api {

using LocalSocket = boost::asio::local::stream_protocol::socket;

// The largest client message read (and thrown away).
inline constexpr std::size_t kMaxClientMessage = 64 * 1024;

class ServerWsSink final : public WsSink, public std::enable_shared_from_this<ServerWsSink> {
 public:
  // `ended` is this stream's own signal (a child of the runner's token).
  ServerWsSink(LocalSocket socket, inbound::StopSignal ended);

  // Completes the upgrade of `request`; false when it failed (the stream
  // has then ended).
  boost::asio::awaitable<bool> accept(const HttpRequest& request);
  // Spawns the reader and the closer on the socket's executor.
  void start();
  // The route is done: the stream is closed normally.
  void finish();

  boost::asio::awaitable<bool> send_text(std::string text) override;
  boost::asio::awaitable<void> wait_closed() override;
  bool is_open() const override;

 private:
  boost::asio::awaitable<void> read_until_end();
  boost::asio::awaitable<void> close_when_ended();

  boost::beast::websocket::stream<LocalSocket> ws_;
  boost::beast::flat_buffer buffer_;
  inbound::StopSignal ended_;
  // Set by finish(): a normal close rather than "going away".
  bool finished_ = false;
};

}  // namespace vexo::engine::api
