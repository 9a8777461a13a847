#include "engine/proxy/tun/ipstack/tcp_listener.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct TcpListener::Task {};

TcpListener::TcpListener(const boost::asio::any_io_executor&, PacketQueuePtr, PacketQueuePtr)
    : task_(std::make_shared<Task>()) {}
TcpListener::~TcpListener() = default;
boost::asio::awaitable<std::unique_ptr<TcpStream>> TcpListener::accept() { co_return nullptr; }
void TcpListener::reset() {}

}  // namespace vexo::engine::proxy::tun::ipstack
