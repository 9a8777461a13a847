#pragma once
// For tests: a WebSocket server of our own on a loopback port (Beast, the
// server side), that records each upgrade request as it came and then
// plays a script: echo, pings, text frames, a close, a broken connection.
// It can also answer with a status of its own or not at all.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/session/session.hpp"

namespace vexo::engine::proxy::transport::ws::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

using ServerSocket = websocket::stream<tcp::socket>;
using Bytes = std::vector<std::uint8_t>;

// One upgrade request as the server read it.
struct SeenRequest {
  std::string head;  // up to and including the blank line
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent

  // The value of the first header of that name (exact case), or none.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

// What the server does after the upgrade; the accepted WebSocket stays
// open until the script returns.
using Script = std::function<asio::awaitable<void>(ServerSocket&, const SeenRequest&)>;

// Answers every binary message with the same bytes until the client closes.
inline asio::awaitable<void> echo(ServerSocket& ws, const SeenRequest&) {
  ws.binary(true);
  for (;;) {
    beast::flat_buffer message;
    auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] = co_await ws.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

inline asio::awaitable<void> send_binary(ServerSocket& ws, std::string_view text) {
  ws.binary(true);
  co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

inline asio::awaitable<void> send_text(ServerSocket& ws, std::string_view text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text.data(), text.size()), asio::use_awaitable);
}

// The next binary message's bytes; empty at the close or an error.
inline asio::awaitable<std::string> next_message(ServerSocket& ws) {
  beast::flat_buffer message;
  auto [ec, n] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::string();
  co_return beast::buffers_to_string(message.data());
}

class WsTestServer {
 public:
  // How a connection is answered: the upgrade and the script, a response
  // text of the test's own (then held open until the client goes), or
  // nothing at all.
  enum class Answer { Upgrade, Raw, Silent };

  explicit WsTestServer(asio::io_context& io, Script script = echo, Answer answer = Answer::Upgrade,
                        std::string raw = {})
      : state_(std::make_shared<State>(io, std::move(script), answer, std::move(raw))) {
    asio::co_spawn(io, accept_loop(state_), asio::detached);
  }
  ~WsTestServer() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
  }

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  session::SocketAddr address() const { return session::SocketAddr(asio::ip::make_address("127.0.0.1"), port()); }
  const std::vector<SeenRequest>& requests() const { return state_->requests; }
  // Pongs the server got in answer to its pings.
  int pongs() const { return state_->pongs; }

 private:
  struct State {
    State(asio::io_context& io, Script s, Answer a, std::string r)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          script(std::move(s)),
          answer(a),
          raw(std::move(r)) {}
    tcp::acceptor acceptor;
    Script script;
    Answer answer;
    std::string raw;
    std::vector<SeenRequest> requests;
    int pongs = 0;
  };

  static SeenRequest parse_head(std::string head) {
    SeenRequest seen;
    seen.head = head;
    std::size_t at = head.find("\r\n");
    seen.request_line = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
      const std::size_t end = head.find("\r\n", at);
      const std::string line = head.substr(at, end - at);
      at = end + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.headers.emplace_back(line.substr(0, colon), value);
    }
    return seen;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> hold_until_gone(tcp::socket& socket) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
    std::string in;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    state->requests.push_back(parse_head(in.substr(0, n)));
    const SeenRequest seen = state->requests.back();
    if (state->answer == Answer::Silent) co_return co_await hold_until_gone(socket);
    if (state->answer == Answer::Raw) {
      co_await asio::async_write(socket, asio::buffer(state->raw), asio::as_tuple(asio::use_awaitable));
      co_return co_await hold_until_gone(socket);
    }
    beast::http::request_parser<beast::http::empty_body> parser;
    boost::system::error_code pec;
    parser.put(asio::buffer(in.data(), n), pec);
    if (pec) co_return;
    ServerSocket ws(std::move(socket));
    ws.control_callback([state](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++state->pongs;
    });
    auto request = parser.release();
    auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    co_await state->script(ws, seen);
  }

  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::proxy::transport::ws::test
