#pragma once
// TcpStream: one TCP connection of the TUN IP stack as the engine sees it,
// a ProxyStream with the connection's two socket addresses. Its bytes pass
// through two rings shared with the listener's task, which moves them
// between the rings and the socket.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>

#include "engine/session/session.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct TcpStreamHandle;  // shared with the listener's task

class TcpStream final : public stream::ProxyStream {
 public:
  struct Link;  // what the stream holds of the listener's task
  TcpStream(session::SocketAddr source, session::SocketAddr destination, std::shared_ptr<TcpStreamHandle> handle,
            std::shared_ptr<Link> link);
  // Marks the stream closed and tells the listener; unsent bytes still go
  // out before the FIN.
  ~TcpStream() override;

  // The application's address and port on this computer.
  const session::SocketAddr& source() const { return source_; }
  // The address and port the application connected to.
  const session::SocketAddr& destination() const { return destination_; }

  boost::asio::awaitable<stream::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<stream::IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<stream::IoResult<void>> flush() override;
  boost::asio::awaitable<stream::IoResult<void>> shutdown() override;
  // The first non-empty slice, as far as the send ring takes it.
  boost::asio::awaitable<stream::IoResult<std::size_t>> write_vectored(
      std::span<const stream::ConstBytes> slices) override;
  // What the receive ring holds.
  std::size_t buffered_bytes() const override;

 private:
  // What fits into the send ring (at least one byte), waiting while it is full.
  boost::asio::awaitable<stream::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data);

  session::SocketAddr source_;
  session::SocketAddr destination_;
  std::shared_ptr<TcpStreamHandle> handle_;
  std::shared_ptr<Link> link_;
};

}  // namespace vexo::engine::proxy::tun::ipstack
