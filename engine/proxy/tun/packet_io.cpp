#include "engine/proxy/tun/packet_io.hpp"

namespace vexo::engine::proxy::tun {

FdPacketIo make_fd_packet_io(const boost::asio::any_io_executor&, int, std::size_t) { return {}; }

}  // namespace vexo::engine::proxy::tun
