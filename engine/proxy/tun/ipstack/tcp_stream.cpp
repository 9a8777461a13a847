#include "engine/proxy/tun/ipstack/tcp_stream.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct TcpStreamHandle {};
struct TcpStream::Link {};

TcpStream::TcpStream(session::SocketAddr source, session::SocketAddr destination,
                     std::shared_ptr<TcpStreamHandle> handle, std::shared_ptr<Link> link)
    : source_(source), destination_(destination), handle_(std::move(handle)), link_(std::move(link)) {}
TcpStream::~TcpStream() = default;
boost::asio::awaitable<stream::IoResult<std::size_t>> TcpStream::read_some(std::span<std::uint8_t>) { co_return 0; }
boost::asio::awaitable<stream::IoResult<void>> TcpStream::write(std::span<const std::uint8_t>) {
  co_return std::unexpected(stream::IoError(session::IoErrorKind::BrokenPipe, "netstack iface closed"));
}
boost::asio::awaitable<stream::IoResult<void>> TcpStream::flush() { co_return stream::IoResult<void>{}; }
boost::asio::awaitable<stream::IoResult<void>> TcpStream::shutdown() { co_return stream::IoResult<void>{}; }

}  // namespace vexo::engine::proxy::tun::ipstack
