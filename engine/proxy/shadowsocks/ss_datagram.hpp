#pragma once
// The Shadowsocks outbound's UDP session: every packet of a flow is one
// Shadowsocks UDP packet to the server (destination and payload sealed
// together), sent on a datagram channel of the connector, so that UDP can
// also run through a dialer proxy or a relay chain.
//
// A 2022 session has a client session id drawn from OpenSSL's random
// source and counts its packets from 0. A datagram from the server that
// does not open (damaged, replayed, another session's) is skipped: the
// session waits for the next one.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::shadowsocks {

using session::IoResult;
using session::SocketAddr;
using stream::UdpPacket;

inline constexpr std::size_t kUdpReadBuffer = 65535;

// The datagram channel the codec's packets go through: sealed datagrams to
// a socket address, and received ones into a caller's buffer. A datagram
// larger than the buffer is handed out over several receives (`leftover`).
// The channel's contract holds: one send and one receive at a time.
class ProxyDatagramSocket {
 public:
  explicit ProxyDatagramSocket(stream::ProxyDatagramPtr channel) : channel_(std::move(channel)) {}

  // Sends `datagram` to `to`; the whole length on success.
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram, const SocketAddr& to);
  // The bytes put into `buf`; none once the channel has ended.
  boost::asio::awaitable<std::optional<std::size_t>> receive(std::span<std::uint8_t> buf);
  boost::asio::awaitable<IoResult<void>> close() { co_return co_await channel_->close(); }

 private:
  stream::ProxyDatagramPtr channel_;
  std::vector<std::uint8_t> leftover_;
  std::size_t leftover_pos_ = 0;
};

// A fresh random 64-bit session id (OpenSSL's random source).
std::uint64_t random_session_id();

class OutboundShadowsocksDatagram final : public stream::ProxyDatagram {
 public:
  // `server_addr`: the server's resolved address, where every packet goes.
  OutboundShadowsocksDatagram(ProxyDatagramSocket socket, codec::ServerConfig config, codec::ContextPtr context,
                              SocketAddr server_addr, std::uint64_t client_session_id);

  // The next packet that opens: data, source = the address the server
  // named (0.0.0.0:0 for a name), destination 0.0.0.0:0. None once the
  // channel has ended.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // Keeps the packet as the pending one and flushes it.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Sends the pending packet: "no packet to send" without one; "packet_id
  // overflow" when the 2022 packet id is exhausted (the packet stays
  // pending); a failed send leaves it pending for the next flush.
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> close() override;

  const codec::UdpControl& control() const { return control_; }
  // Tests: the next packet id.
  void set_packet_id(std::uint64_t id) { control_.packet_id = id; }

 private:
  std::vector<std::uint8_t> read_buffer_;
  std::optional<UdpPacket> pending_;
  ProxyDatagramSocket socket_;
  codec::ServerConfig config_;
  codec::ContextPtr context_;
  SocketAddr server_addr_;
  codec::UdpControl control_;
  bool flushed_ = true;
};

}  // namespace vexo::engine::proxy::shadowsocks
