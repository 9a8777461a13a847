#pragma once
// ProxyDatagram: the packet channel of a UDP association, as an inbound
// hands it to dispatch and as an outbound's connect_datagram returns it.
// Every datagram is a UdpPacket carrying both its sender and its receiver.
//
// Contract: one receive and one send may be pending at the same time (the
// dispatch reads from one task and writes from another); never two of the
// same. Arguments must stay valid until the awaitable completes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream/outbound_chain.hpp"
#include "engine/session/io_error.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::stream {

struct UdpPacket {
  std::vector<std::uint8_t> data;
  session::SocksAddr src_addr;
  session::SocksAddr dst_addr;
  // The user the inbound authenticated for this datagram, if any.
  std::optional<std::string> user{};
  bool operator==(const UdpPacket&) const = default;
};
// "UdpPacket { src_addr: ..., dst_addr: ..., len: N, user: ... }" (no payload).
std::string debug_text(const UdpPacket& packet);
// "UDP Packet from SRC to DST with N bytes".
std::string display_text(const UdpPacket& packet);

class ProxyDatagram {
 public:
  virtual ~ProxyDatagram() = default;

  // The next datagram; none once the peer side is gone (any receive error
  // ends the stream too).
  virtual boost::asio::awaitable<std::optional<UdpPacket>> recv_from() = 0;
  // Sends one datagram towards packet.dst_addr. A failure concerns this
  // datagram only; the channel stays usable.
  virtual boost::asio::awaitable<session::IoResult<void>> send_to(UdpPacket packet) = 0;
  // Sends what send_to left queued. Channels without a queue do nothing.
  virtual boost::asio::awaitable<session::IoResult<void>> flush();
  // Ends the sending side; recv_from then ends as well.
  virtual boost::asio::awaitable<session::IoResult<void>> close() = 0;

  // As ProxyStream::chain.
  virtual OutboundChainPtr chain() const { return nullptr; }
  void append_to_chain(std::string name) const;
  // As ProxyStream::chain_flag.
  virtual bool chain_flag() const { return true; }
};

using ProxyDatagramPtr = std::unique_ptr<ProxyDatagram>;

// An outbound's channel with its chain, forwarding to the one it owns.
class ChainedDatagram final : public ProxyDatagram {
 public:
  ChainedDatagram(ProxyDatagramPtr inner, OutboundChainPtr chain)
      : inner_(std::move(inner)), chain_(std::move(chain)) {}

  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  boost::asio::awaitable<session::IoResult<void>> send_to(UdpPacket packet) override;
  boost::asio::awaitable<session::IoResult<void>> flush() override;
  boost::asio::awaitable<session::IoResult<void>> close() override;
  OutboundChainPtr chain() const override { return chain_; }
  bool chain_flag() const override { return flag_; }

  void set_chain_flag(bool flag) { flag_ = flag; }
  ProxyDatagram& inner() const { return *inner_; }

 private:
  ProxyDatagramPtr inner_;
  OutboundChainPtr chain_;
  bool flag_ = true;
};

// As chained_stream.
ProxyDatagramPtr chained_datagram(ProxyDatagramPtr inner, std::string name);
// As new_chained_stream.
std::unique_ptr<ChainedDatagram> new_chained_datagram(ProxyDatagramPtr inner, std::string name);

}  // namespace vexo::engine::stream
