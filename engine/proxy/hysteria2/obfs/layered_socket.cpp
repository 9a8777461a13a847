#include "engine/proxy/hysteria2/obfs/layered_socket.hpp"

#include <cstring>
#include <utility>

namespace vexo::engine::proxy::hysteria2::obfs {

boost::asio::awaitable<quic::IoResult<void>> LayeredSocket::wait_readable() { return inner_->wait_readable(); }

quic::IoResult<quic::UdpEndpoint> LayeredSocket::local_endpoint() const { return inner_->local_endpoint(); }

bool LayeredSocket::may_fragment() const { return inner_->may_fragment(); }

void LayeredSocket::close() { inner_->close(); }

boost::asio::any_io_executor LayeredSocket::get_executor() const { return inner_->get_executor(); }

void move_message(quic::RecvSlot& from, quic::RecvSlot& to) {
  if (to.buf.size() >= from.len) {
    if (from.len > 0) std::memcpy(to.buf.data(), from.buf.data(), from.len);
  } else {
    std::swap(to.buf, from.buf);
  }
  to.from = from.from;
  to.len = from.len;
  to.stride = from.stride;
  to.dst_ip = from.dst_ip;
}

}  // namespace vexo::engine::proxy::hysteria2::obfs
