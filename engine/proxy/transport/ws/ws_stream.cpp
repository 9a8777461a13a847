#include "engine/proxy/transport/ws/ws_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vexo::engine::proxy::transport::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;
using session::IoErrorKind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

IoError broken_pipe() { return IoError(IoErrorKind::BrokenPipe, "ws broken pipe"); }

// "15" for whole seconds, "0.2" for a test's shorter deadline.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Beast writes its own handshake fields first; the request goes out with
// ours, in our order, keeping the key Beast drew (it checks the answer
// against that key).
void apply_headers(websocket::request_type& req, const Headers& headers) {
  const std::string key(req[beast::http::field::sec_websocket_key]);
  for (auto field : {beast::http::field::host, beast::http::field::upgrade, beast::http::field::connection,
                     beast::http::field::sec_websocket_key, beast::http::field::sec_websocket_version}) {
    req.erase(field);
  }
  for (const auto& [name, value] : headers) req.insert(name, name == kKeyHeader ? key : value);
}

}  // namespace

WsStream::WsStream(std::unique_ptr<WsSocket> socket, std::shared_ptr<stream::StreamState> state,
                   std::chrono::milliseconds close_wait)
    : socket_(std::move(socket)), state_(std::move(state)), close_wait_(close_wait) {}

asio::awaitable<IoResult<std::size_t>> WsStream::read_some(std::span<std::uint8_t> buf) {
  if (read_ended_) co_return 0;
  for (;;) {
    auto op = socket_->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    auto [ec, n] = co_await std::move(op);
    if (ec == websocket::error::closed || (closing_ && ec == asio::error::operation_aborted)) {
      // The server's close message, or the end of our own closing handshake.
      read_ended_ = true;
      co_return 0;
    }
    if (ec) co_return std::unexpected(broken_pipe());
    if (socket_->got_text()) co_return std::unexpected(IoError(IoErrorKind::InvalidData, "ws invalid message type"));
    // An empty binary message carries nothing: wait for the next one.
    if (n > 0) co_return n;
  }
}

IoError WsStream::write_error() const { return state_->last_error ? *state_->last_error : broken_pipe(); }

asio::awaitable<IoResult<void>> WsStream::write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return IoResult<void>{};
  auto op = socket_->async_write(asio::buffer(data.data(), data.size()), kTuple);
  auto [ec, n] = co_await std::move(op);
  (void)n;
  if (ec) co_return std::unexpected(write_error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsStream::shutdown() {
  if (closing_ || !socket_->is_open()) co_return IoResult<void>{};
  closing_ = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, close_wait_);
  auto closing = socket_->async_close(websocket::close_code::normal, kTuple);
  auto expiry = timer.async_wait(kTuple);
  auto race = std::move(closing) || std::move(expiry);
  auto raced = co_await std::move(race);
  // A server that never answers: the close was cancelled, which drops the
  // connection below; our sending side has ended either way.
  if (raced.index() == 1) {
    socket_->next_layer().close();
    read_ended_ = true;
    co_return IoResult<void>{};
  }
  auto [ec] = std::get<0>(raced);
  if (!ec || ec == websocket::error::closed || ec == asio::error::operation_aborted) {
    read_ended_ = true;
    co_return IoResult<void>{};
  }
  co_return std::unexpected(write_error());
}

asio::awaitable<IoResult<std::unique_ptr<WsStream>>> ws_client_handshake(ProxyStreamPtr inner, UpgradeRequest request,
                                                                        WsProtocolSettings settings,
                                                                        IoError declined) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<stream::StreamState>();
  state->stream = std::move(inner);
  auto socket = std::make_unique<WsSocket>(stream::AsioProxyStream(executor, state));
  socket->binary(true);
  // One message is one frame; a masked frame goes below in writes of the
  // buffer's size (Beast needs at least 8 bytes).
  socket->auto_fragment(false);
  socket->write_buffer_bytes(std::max<std::size_t>(settings.write_buffer_size, 8));
  socket->read_message_max(settings.max_message_size);
  socket->set_option(websocket::stream_base::decorator(
      [headers = std::move(request.headers)](websocket::request_type& req) { apply_headers(req, headers); }));

  websocket::response_type response;
  // Beast's Host field is replaced by the request's own.
  const std::string host = "ignored";
  auto op = socket->async_handshake(response, host, request.target, kTuple);
  auto [ec] = co_await std::move(op);
  if (ec == websocket::error::upgrade_declined) co_return std::unexpected(std::move(declined));
  if (ec) {
    if (state->last_error) co_return std::unexpected(*state->last_error);
    co_return std::unexpected(IoError(IoErrorKind::InvalidData, ec.message()));
  }
  co_return std::make_unique<WsStream>(std::move(socket), std::move(state));
}

WsEarlyDataStream::WsEarlyDataStream(asio::any_io_executor executor, ProxyStreamPtr inner, UpgradeRequest request,
                                     std::uint32_t max_early_data, WsProtocolSettings settings,
                                     std::chrono::milliseconds deadline)
    : executor_(std::move(executor)),
      inner_(std::move(inner)),
      request_(std::move(request)),
      max_early_data_(max_early_data),
      settings_(settings),
      deadline_(deadline),
      wake_(executor_, asio::steady_timer::time_point::max()),
      chain_(inner_->chain()),
      handle_(inner_->shared_handle()),
      chain_flag_(inner_->chain_flag()) {}

void WsEarlyDataStream::wake() { wake_.cancel(); }

asio::awaitable<IoResult<std::size_t>> WsEarlyDataStream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (ws_) co_return co_await ws_->read_some(buf);
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return 0;
    auto [ec] = co_await wake_.async_wait(kTuple);
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
  }
}

asio::awaitable<IoResult<std::unique_ptr<WsStream>>> WsEarlyDataStream::upgrade(UpgradeRequest request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  IoError declined(IoErrorKind::Other, "msg: websocket early data handshake failed");
  auto handshake = ws_client_handshake(std::move(inner_), std::move(request), settings_, std::move(declined));
  auto expiry = timer.async_wait(kTuple);
  auto race = std::move(handshake) || std::move(expiry);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    // The pending handshake was cancelled and dropped with its connection.
    co_return std::unexpected(IoError(
        IoErrorKind::TimedOut,
        fmt::format("websocket early data handshake did not finish within {} s of the first write",
                    seconds_text(deadline_))));
  }
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::write(std::span<const std::uint8_t> data) {
  if (ws_) co_return co_await ws_->write(data);
  if (failure_) co_return std::unexpected(*failure_);
  if (!request_) co_return std::unexpected(broken_pipe());  // shut down before any write
  if (data.empty()) co_return IoResult<void>{};

  UpgradeRequest request = std::move(*request_);
  request_.reset();
  const std::size_t early = std::min<std::size_t>(data.size(), max_early_data_);
  set_early_data(request, data.first(early));
  early_sent_ = early;
  auto upgrading = upgrade(std::move(request));
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) {
    failure_ = upgraded.error();
    wake();
    co_return std::unexpected(std::move(upgraded.error()));
  }
  ws_ = std::move(*upgraded);
  wake();
  if (early < data.size()) co_return co_await ws_->write(data.subspan(early));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::flush() {
  if (ws_) co_return co_await ws_->flush();
  if (failure_) co_return std::unexpected(*failure_);
  // Before the first write nothing waits to be sent.
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> WsEarlyDataStream::shutdown() {
  if (ws_) co_return co_await ws_->shutdown();
  if (failure_) co_return std::unexpected(*failure_);
  if (ended_) co_return IoResult<void>{};
  ended_ = true;
  request_.reset();
  wake();
  co_return co_await inner_->shutdown();
}

}  // namespace vexo::engine::proxy::transport::ws
