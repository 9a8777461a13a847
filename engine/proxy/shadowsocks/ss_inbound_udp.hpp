#pragma once
// InboundShadowsocksDatagram: the Shadowsocks inbound's one UDP socket as
// the packet channel it hands to the dispatcher. Each datagram a client
// sends opens into a packet from the client to the destination it named;
// each answer the dispatcher sends back is sealed for that client.
//
// A 2022 client's answers carry session values: its latest client session
// id, this socket's server session id and a packet id counted per client
// from 0. They are kept per client address in the control map, whose
// entries expire once idle for `kControlIdle` (the dispatcher's UDP idle
// time) and which holds at most `kMaxControlEntries` (the least recently
// used entry goes first). An answer to a 2022 client without an entry is
// dropped rather than sealed without session values. Clients of the other
// ciphers need no entry.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::shadowsocks {

using session::IoResult;
using session::SocketAddr;

inline constexpr std::chrono::seconds kControlIdle{60};
inline constexpr std::size_t kMaxControlEntries = 4096;

// Whether a UDP client may use a listener on `bound` without allow-LAN: a
// loopback client, or one from the listener's own address.
bool udp_client_admitted(const SocketAddr& client, const SocketAddr& bound);

class InboundShadowsocksDatagram final : public stream::ProxyDatagram {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  struct Setup {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;  // bound; shared with the flow's owner
    codec::ServerConfig config;
    codec::ContextPtr context;
    codec::UserManagerPtr users;
    SocketAddr bound;
    bool allow_lan = false;
    std::size_t max_control_entries = kMaxControlEntries;
  };

  // `now` reads the clock (tests).
  InboundShadowsocksDatagram(Setup setup, std::uint64_t server_session_id, NowFn now = {});

  // The next datagram that opens, from an admitted client; the others are
  // skipped ("failed to receive udp packet: ERROR" for those that do not
  // open). None once the socket is closed.
  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  // Keeps the answer as the pending one and flushes it.
  boost::asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override;
  // Seals the pending answer for its client (packet.dst_addr) from
  // packet.src_addr. "no packet to send" without one; "packet_id overflow"
  // for a 2022 client whose ids are used up.
  boost::asio::awaitable<IoResult<void>> flush() override;
  // Flushes, then closes the socket.
  boost::asio::awaitable<IoResult<void>> close() override;

  // "InboundShadowsocksDatagram { server_session_id: N, socket: ADDR }".
  std::string debug_text() const;
  std::size_t control_entries() const { return control_.size(); }
  // Tests: the next packet id of a client's entry.
  void set_packet_id(const SocketAddr& client, std::uint64_t id);

 private:
  struct ControlEntry {
    std::uint64_t client_session_id = 0;
    std::uint64_t server_session_id = 0;
    std::uint64_t packet_id = 0;
    codec::UserPtr user;
    Clock::time_point last_used;
  };

  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  bool admitted(const SocketAddr& client) const;
  void remember(const SocketAddr& client, const codec::UdpControl& values);
  // Drops the entries idle for kControlIdle, at most once every few seconds.
  void expire(Clock::time_point at);
  IoResult<void> seal_and_send();

  Setup setup_;
  std::optional<stream::UdpPacket> pending_;
  std::unordered_map<SocketAddr, ControlEntry> control_;
  Clock::time_point last_sweep_{};
  std::vector<std::uint8_t> read_buffer_;
  std::uint64_t server_session_id_;
  bool flushed_ = true;
  NowFn now_;
};

}  // namespace vexo::engine::proxy::shadowsocks
