#pragma once
// VlessDatagram: a UDP flow over a VLESS stream opened with the UDP
// command. Every datagram travels as a 16-bit length and the payload;
// there is no address per packet, so the flow reaches the session's
// destination only, and every packet received comes from it.
//
// A payload holds at most 8192 bytes: a larger one is refused when sent
// (never cut), and a frame that announces more ends the receiving side.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/proxy/vless/vless_header.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::vless {

class VlessDatagram final : public stream::ProxyDatagram {
 public:
  VlessDatagram(stream::ProxyStreamPtr stream, SocksAddr destination);

  // The next datagram, from and to the destination; none once the stream
  // ends, fails or announces a frame over 8192 bytes (logged at debug
  // level, never passed on). Empty frames are skipped.
  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  // One frame, written and flushed; the packet's own destination is not
  // used. An empty payload is dropped. Refused: a payload over 8192 bytes
  // (InvalidInput), a send while the last one is still on its way
  // (WouldBlock "previous packet not yet sent").
  boost::asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Ends the sending side of the stream.
  boost::asio::awaitable<IoResult<void>> close() override;

  stream::OutboundChainPtr chain() const override { return stream_->chain(); }
  bool chain_flag() const override { return stream_->chain_flag(); }

 private:
  stream::ProxyStreamPtr stream_;
  SocksAddr destination_;
  // Bytes read and not yet taken: at most one frame and what followed it
  // in the same read.
  Bytes recv_buffer_;
  std::size_t recv_start_ = 0;
  std::size_t recv_end_ = 0;
  bool recv_ended_ = false;
  Bytes send_frame_;
  bool sending_ = false;
};

}  // namespace vexo::engine::proxy::vless
