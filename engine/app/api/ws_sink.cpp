#include "engine/app/api/ws_sink.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexo::engine::api {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

ServerWsSink::ServerWsSink(LocalSocket socket, inbound::StopSignal ended)
    : ws_(std::move(socket)), ended_(std::move(ended)) {
  // No idle limit: a stream client sends nothing for as long as it
  // listens. The handshake limit also bounds the closing handshake.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxClientMessage);
}

asio::awaitable<bool> ServerWsSink::accept(const HttpRequest& request) {
  auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended_.cancel();
    co_return false;
  }
  co_return true;
}

void ServerWsSink::start() {
  auto executor = ws_.get_executor();
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->read_until_end(); }, asio::detached);
  asio::co_spawn(
      executor, [self = shared_from_this()] { return self->close_when_ended(); }, asio::detached);
}

void ServerWsSink::finish() {
  finished_ = true;
  ended_.cancel();
}

asio::awaitable<void> ServerWsSink::read_until_end() {
  for (;;) {
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    buffer_.consume(buffer_.size());
    if (ec) break;
  }
  ended_.cancel();
}

asio::awaitable<void> ServerWsSink::close_when_ended() {
  co_await ended_.wait();
  if (!ws_.is_open()) co_return;
  websocket::close_reason reason(finished_ ? websocket::close_code::normal : websocket::close_code::going_away);
  auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<bool> ServerWsSink::send_text(std::string text) {
  if (ended_.is_cancelled() || !ws_.is_open()) co_return false;
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    ended_.cancel();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> ServerWsSink::wait_closed() { co_await ended_.wait(); }

bool ServerWsSink::is_open() const { return !ended_.is_cancelled() && ws_.is_open(); }

}  // namespace vexo::engine::api
