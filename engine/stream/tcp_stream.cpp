#include "engine/stream/tcp_stream.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>

#include "engine/stream/prefixed_stream.hpp"
#include "engine/stream/socket_helpers.hpp"

namespace vexo::engine::stream {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (ahead_pos_ < ahead_.size()) co_return hand_out_held(ahead_, ahead_pos_, buf);
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::write(std::span<const std::uint8_t> data) {
  // A send that the socket's buffer takes at once ends here, without the
  // turn through the loop (and its poll) that a completed async write costs;
  // only what is left waits for room.
  while (!data.empty()) {
    const ssize_t sent = ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data = data.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Full, or an error the async write reports as it would have.
    break;
  }
  if (data.empty()) co_return IoResult<void>{};
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

std::size_t TcpStream::buffered_bytes() const {
  boost::system::error_code ec;
  const std::size_t n = socket_.available(ec);
  return ahead_.size() - ahead_pos_ + (ec ? 0 : n);
}

asio::awaitable<IoResult<std::optional<std::uint8_t>>> TcpStream::peek_byte() {
  if (ahead_pos_ < ahead_.size()) co_return std::optional<std::uint8_t>{ahead_[ahead_pos_]};
  // One read of what has come, kept for the reads that follow, rather than
  // a peek and then the same bytes again.
  std::array<std::uint8_t, kReadAhead> buf{};
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof || (!ec && n == 0)) co_return std::optional<std::uint8_t>{};
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  ahead_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  ahead_pos_ = 0;
  co_return std::optional<std::uint8_t>{ahead_.front()};
}

IoResult<SocketAddr> TcpStream::local_addr() const {
  if (local_) return *local_;
  boost::system::error_code ec;
  const auto endpoint = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return stream::from_endpoint(endpoint);
}

IoResult<SocketAddr> TcpStream::peer_addr() const {
  boost::system::error_code ec;
  const auto endpoint = socket_.remote_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return stream::from_endpoint(endpoint);
}

asio::awaitable<IoResult<TcpStreamPtr>> connect_tcp_stream(SocketAddr addr) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(stream::to_tcp_endpoint(addr), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_error_code(ec));
  co_return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace vexo::engine::stream
