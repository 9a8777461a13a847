/*
 * Carries one UDP flow through a Shadowsocks server. send_to stores a packet and flush seals it
 * with the codec and sends it to the server's address; recv_from takes datagrams from the same
 * socket and opens them. Both directions share control_: its client session id goes into packets
 * of the 2022 ciphers and is what their answers are matched against, and its packet id advances
 * with each packet sent.
 */
#include "engine/proxy/shadowsocks/ss_datagram.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "base/log/log.hpp"
#include "engine/proxy/shadowsocks/ss_stream.hpp"

namespace vexo::engine::proxy::shadowsocks {

namespace asio = boost::asio;
using session::IoError;
using session::SocksAddr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadowsocks");

std::string codec_result_text(const codec::CodecResult<codec::UdpPacket>& result) {
  if (!result) return fmt::format("Err({})", result.error().text);
  return fmt::format("Ok(addr: {}, len: {})", session::socks_addr_display(result->address), result->payload.size());
}

}  // namespace

std::uint64_t random_session_id() {
  std::uint64_t id = 0;
  // RAND_bytes returns 1 only on success. Otherwise two draws from random_device, each of 32 bits,
  // make up the 64.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) == 1) return id;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

asio::awaitable<IoResult<std::size_t>> ProxyDatagramSocket::send(std::span<const std::uint8_t> datagram,
                                                                 const SocketAddr& to) {
  UdpPacket packet;
  packet.data.assign(datagram.begin(), datagram.end());
  packet.dst_addr = to;
  auto sent = co_await channel_->send_to(std::move(packet));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return datagram.size();
}

asio::awaitable<std::optional<std::size_t>> ProxyDatagramSocket::receive(std::span<std::uint8_t> buf) {
  // True at the start and whenever the last packet has been used up. A packet larger than buf is
  // handed out in pieces: 100 bytes read into a buffer of 60 give 60, then 40.
  if (leftover_pos_ == leftover_.size()) {
    auto packet = co_await channel_->recv_from();
    // Nothing means the channel has ended; an empty packet instead gives a length of 0.
    if (!packet) co_return std::nullopt;
    leftover_ = std::move(packet->data);
    leftover_pos_ = 0;
  }
  const std::size_t n = std::min(buf.size(), leftover_.size() - leftover_pos_);
  std::memcpy(buf.data(), leftover_.data() + leftover_pos_, n);
  leftover_pos_ += n;
  co_return n;
}

OutboundShadowsocksDatagram::OutboundShadowsocksDatagram(ProxyDatagramSocket socket, codec::ServerConfig config,
                                                         codec::ContextPtr context, SocketAddr server_addr,
                                                         std::uint64_t client_session_id)
    : read_buffer_(kUdpReadBuffer),
      socket_(std::move(socket)),
      config_(std::move(config)),
      context_(std::move(context)),
      server_addr_(server_addr) {
  control_.client_session_id = client_session_id;
}

asio::awaitable<std::optional<UdpPacket>> OutboundShadowsocksDatagram::recv_from() {
  for (;;) {
    auto got = co_await socket_.receive(read_buffer_);
    if (!got) co_return std::nullopt;
    auto opened = codec::decode_server_packet(config_, *context_, control_,
                                              std::span<const std::uint8_t>(read_buffer_.data(), *got));
    kLog.debug("recv udp packet from remote ss server: {}", log::lazy([&] { return codec_result_text(opened); }));
    // One bad datagram (damaged, replayed, or a stranger's) must not end
    // the flow: the server's next answer is still welcome.
    if (!opened) continue;
    UdpPacket packet;
    packet.data = std::move(opened->payload);
    // A source given as a domain name has no socket address, so src_addr then keeps its default.
    if (const SocketAddr* from = opened->address.socket_addr()) packet.src_addr = *from;
    co_return packet;
  }
}

asio::awaitable<IoResult<void>> OutboundShadowsocksDatagram::send_to(UdpPacket packet) {
  // Replaces a packet that an earlier failed send may have left waiting.
  pending_ = std::move(packet);
  flushed_ = false;
  co_return co_await flush();
}

asio::awaitable<IoResult<void>> OutboundShadowsocksDatagram::flush() {
  if (flushed_) co_return IoResult<void>{};
  if (!pending_) {
    kLog.debug("no udp packet to send");
    co_return std::unexpected(IoError::other("no packet to send"));
  }
  // Checked before sealing, because the increment after the send would wrap to 0 and repeat ids of
  // this session. The highest id is therefore never sent.
  if (control_.packet_id == std::numeric_limits<std::uint64_t>::max()) {
    kLog.error("packet_id overflow, closing socket");
    co_return std::unexpected(IoError::other("packet_id overflow"));
  }
  auto sealed = codec::encode_client_packet(config_, *context_, control_, pending_->dst_addr, pending_->data);
  // On this error or a failed send, the packet stays pending and its id is not advanced, so a
  // later flush tries it again.
  if (!sealed) co_return std::unexpected(codec_io_error(sealed.error()));
  auto sent = co_await socket_.send(*sealed, server_addr_);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  kLog.debug("send udp packet to remote ss server, len: {}, remote_addr: {}, dst_addr: {}", *sent,
             session::to_string(server_addr_), session::socks_addr_display(pending_->dst_addr));
  // Done before the length check: a datagram cut short has still used its id and must not be sent
  // again.
  ++control_.packet_id;
  pending_.reset();
  flushed_ = true;
  if (*sent != sealed->size()) {
    co_return std::unexpected(IoError::other(fmt::format("failed to write entire datagram, written: {}", *sent)));
  }
  co_return IoResult<void>{};
}

// The socket is closed even if the flush fails, and the flush error is the one reported.
asio::awaitable<IoResult<void>> OutboundShadowsocksDatagram::close() {
  auto flushed = co_await flush();
  auto closed = co_await socket_.close();
  if (!flushed) co_return flushed;
  co_return closed;
}

}  // namespace vexo::engine::proxy::shadowsocks
