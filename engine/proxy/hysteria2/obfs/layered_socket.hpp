#pragma once
// What the obfuscation layers share: the socket they wrap, which answers
// for the local address, fragmentation, closing, the executor and (unless
// a layer has datagrams of its own) readiness.

#include "engine/quic/datagram_socket.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

class LayeredSocket : public quic::DatagramSocket {
 public:
  boost::asio::awaitable<quic::IoResult<void>> wait_readable() override;
  quic::IoResult<quic::UdpEndpoint> local_endpoint() const override;
  bool may_fragment() const override;
  void close() override;
  boost::asio::any_io_executor get_executor() const override;

 protected:
  explicit LayeredSocket(quic::DatagramSocketPtr inner) : inner_(std::move(inner)) {}
  quic::DatagramSocketPtr inner_;
};

// Moves a received message from slot `from` to the earlier slot `to`: the
// bytes into `to`'s own buffer when they fit (the caller's buffers keep
// their places), else the two buffers trade places.
void move_message(quic::RecvSlot& from, quic::RecvSlot& to);

}  // namespace vexo::engine::proxy::hysteria2::obfs
