#pragma once
// TcpStream: a ProxyStream over one connected TCP socket, the stream an
// inbound hands on for an accepted client (and a plain stream for tests and
// helpers that dial themselves). Knows its own and its peer's address.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::stream {

using session::IoError;
using session::IoResult;
using session::SocketAddr;

class TcpStream final : public stream::ProxyStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // What the kernel holds received and unread (one ioctl).
  std::size_t buffered_bytes() const override;

  // Waits until at least one byte has arrived and returns the first without
  // consuming it; none when the peer closed before sending anything.
  boost::asio::awaitable<IoResult<std::optional<std::uint8_t>>> peek_byte();

  IoResult<SocketAddr> local_addr() const;
  IoResult<SocketAddr> peer_addr() const;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

using TcpStreamPtr = std::unique_ptr<TcpStream>;

// Dials `addr` and wraps the socket; for tests and local helpers (proxy
// code dials through the socket helpers, which pin the outbound interface).
boost::asio::awaitable<IoResult<TcpStreamPtr>> connect_tcp_stream(SocketAddr addr);

}  // namespace vexo::engine::stream
