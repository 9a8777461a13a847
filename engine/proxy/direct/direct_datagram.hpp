#pragma once
// DirectDatagram: DIRECT's UDP session over one unconnected socket.
//
// A packet to a name is resolved when it is sent (IPv6 sockets ask the
// resolver's resolve, IPv4 sockets its resolve_v4), once per packet. Each
// destination sent to is remembered for 60 s with the form the client gave
// (name or address), so that replies from it carry that form as their
// source. A send that finds the network unreachable re-pins the socket to
// its interface (an adapter that went away and came back) and tries once
// more, at most once a second.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/stream/connector.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::direct {

using stream::InterfacePtr;
using stream::ResolverPtr;
using stream::UdpPacket;
using session::IoResult;
using session::SocketAddr;
using session::SocksAddr;

inline constexpr std::size_t kDirectReadBufferBytes = 65535;
inline constexpr std::chrono::seconds kReplyNameLifetime{60};
inline constexpr std::chrono::seconds kRepinInterval{1};

class DirectDatagram final : public stream::ProxyDatagram {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `socket` comes from new_udp_socket, pinned to `iface` (nullptr: none).
  // A null resolver means the system's. `now` reads the clock (tests).
  DirectDatagram(boost::asio::ip::udp::socket socket, ResolverPtr resolver, InterfacePtr iface, NowFn now = {});

  // The next datagram: source = the name or address the client sent to
  // when this sender was sent to in the last 60 s, else the sender's
  // address; destination 0.0.0.0:0. A receive error ends the session.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // Keeps the packet as the pending one (dropping an earlier resolution)
  // and flushes it.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Sends the pending packet. After a failure other than a resolution
  // failure the packet stays pending for a later flush.
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Flushes, then closes the socket (a pending receive ends).
  boost::asio::awaitable<IoResult<void>> close() override;

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  boost::asio::awaitable<IoResult<SocketAddr>> destination();
  // Re-pins after "network unreachable" when allowed; true when the send
  // should be tried again.
  bool repin_after_unreachable();
  void remember(const SocketAddr& sent_to, const SocksAddr& as_given);

  std::vector<std::uint8_t> read_buffer_;
  boost::asio::ip::udp::socket socket_;
  std::optional<UdpPacket> pending_;
  InterfacePtr iface_;
  std::optional<Clock::time_point> last_repin_;
  std::optional<SocketAddr> resolved_destination_;
  // Guarded: receives and sends run on different tasks.
  std::mutex reply_names_mutex_;
  std::unordered_map<SocketAddr, std::pair<SocksAddr, Clock::time_point>> reply_names_;
  ResolverPtr resolver_;
  bool flushed_ = true;
  bool ended_ = false;
  NowFn now_;
};

}  // namespace vexo::engine::proxy::direct
