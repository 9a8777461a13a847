#pragma once
// TcpStream: a ProxyStream over one connected TCP socket, the stream an
// inbound hands on for an accepted client (and a plain stream for tests and
// helpers that dial themselves). Knows its own and its peer's address.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/stream/proxy_stream.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::stream {

using session::IoError;
using session::IoResult;
using session::SocketAddr;

class TcpStream final : public stream::ProxyStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // With its local address known already (an accepting listener's own),
  // which local_addr() then answers without asking the kernel.
  TcpStream(boost::asio::ip::tcp::socket socket, std::optional<SocketAddr> local)
      : socket_(std::move(socket)), local_(std::move(local)) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // What the kernel holds received and unread (one ioctl).
  std::size_t buffered_bytes() const override;
  // Itself once peek_byte's bytes are all handed out.
  TcpStream* plain_tcp() override { return has_read_ahead() ? nullptr : this; }

  // Waits until at least one byte has arrived and returns the first without
  // consuming it; none when the peer closed before sending anything. What
  // has arrived (up to kReadAhead bytes) is read in the same call and kept
  // here for the next reads, so that a caller that then reads on pays no
  // second call for the same bytes.
  boost::asio::awaitable<IoResult<std::optional<std::uint8_t>>> peek_byte();
  static constexpr std::size_t kReadAhead = 2048;

  IoResult<SocketAddr> local_addr() const;
  IoResult<SocketAddr> peer_addr() const;

  // The socket itself; reads on it directly miss what peek_byte kept
  // (has_read_ahead).
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool has_read_ahead() const { return ahead_pos_ < ahead_.size(); }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::optional<SocketAddr> local_;
  // Read by peek_byte and not yet handed out.
  std::vector<std::uint8_t> ahead_;
  std::size_t ahead_pos_ = 0;
};

using TcpStreamPtr = std::unique_ptr<TcpStream>;

// Dials `addr` and wraps the socket; for tests and local helpers (proxy
// code dials through the socket helpers, which pin the outbound interface).
boost::asio::awaitable<IoResult<TcpStreamPtr>> connect_tcp_stream(SocketAddr addr);

}  // namespace vexo::engine::stream
