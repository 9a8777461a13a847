#pragma once
// One WireGuard tunnel's endpoint I/O: the shared state of its UDP socket,
// protocol core and health record, and the polling task that runs the
// forwarding, heartbeat and receiving loops together. IP packets cross to
// and from the user-space stack through two bounded channels; whoever
// builds the stack plugs into their ends.
//
// Every loop runs on the tunnel's strand. The core sits behind a std::mutex
// held for one synchronous core call (or one decapsulate with its re-read
// and drain), never across a wait; the socket's send lock is an
// asynchronous one, so that the AmneziaWG junk before an initiation goes
// out in one piece.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/netstack/headers.hpp"
#include "engine/proxy/wg/amnezia_settings.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/proxy/wg/wg_health.hpp"
#include "engine/proxy/wg/wireguard_setup.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/chunk_pool.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::wg {

using TunnelPacket = std::vector<std::uint8_t>;
using TunnelPacketQueue = stream::AsyncQueue<TunnelPacket>;

inline constexpr std::size_t kTunnelChannelCapacity = 4096;
inline constexpr std::size_t kWireguardBufferSize = 65535;

struct WireguardTunnelState {
  WireguardTunnelState(const boost::asio::any_io_executor& strand, WireguardTunnelConfig& config,
                       const boost::asio::ip::udp::endpoint& endpoint, boost::asio::ip::udp::socket socket);

  boost::asio::any_io_executor strand;
  boost::asio::ip::udp::endpoint endpoint;
  std::string endpoint_text;  // for log fields
  noise::PeerAddress endpoint_address;
  boost::asio::ip::udp::socket socket;
  // Set when the server is reached through another outbound: the datagrams
  // then go through this channel and `socket` stays unopened.
  stream::ProxyDatagramPtr relay;
  // Holds one token; a sender owns the lock while it holds the token.
  stream::AsyncQueue<std::uint8_t> send_lock;
  std::array<std::uint8_t, 3> reserved{};
  std::optional<AmneziaSettings> amnezia;
  std::mutex noise_mutex;
  noise::NoiseZavira noise;
  std::vector<session::IpNetwork> allowed_ips;
  netstack::Ipv4Address ipv4{};
  std::optional<netstack::Ipv6Address> ipv6;
  std::string ipv4_text;
  ZaviraHealth health;
  TunnelPacketQueue stack_to_tunnel;
  TunnelPacketQueue tunnel_to_stack;
  // The stack's packet buffers once it is known (strand only): the packets
  // sent are handed back, the ones delivered are filled from it.
  stream::ChunkPoolPtr packet_pool;
};

// Sends one standard message (bytes 1 to 3 may be rewritten in place) with
// whatever goes before it. `scratch`: the caller's buffer for the
// transformed datagram, reused from call to call.
boost::asio::awaitable<boost::system::error_code> wireguard_udp_send(WireguardTunnelState& tunnel,
                                                                     std::span<std::uint8_t> message,
                                                                     std::vector<std::uint8_t>& scratch);

// The receiving loop: until the socket's datagram stream ends.
boost::asio::awaitable<void> wireguard_udp_recv(std::shared_ptr<WireguardTunnelState> tunnel);

// Acts on one result of update_timers or format_handshake_initiation whose
// bytes lie in `buffer` (65535 bytes, the caller's). On Done it waits until
// the core's next timer is due, 100 ms at most: the heartbeat also takes
// liveness requests and runs the traffic watch at that pace.
boost::asio::awaitable<void> wireguard_timers_task(WireguardTunnelState& tunnel, noise::ZaviraResult result,
                                                   std::span<std::uint8_t> buffer, std::vector<std::uint8_t>& scratch,
                                                   boost::asio::steady_timer& timer);

boost::asio::awaitable<void> wireguard_heartbeat_loop(std::shared_ptr<WireguardTunnelState> tunnel);
// Until the stack-to-tunnel channel closes.
boost::asio::awaitable<void> wireguard_encapsulate_loop(std::shared_ptr<WireguardTunnelState> tunnel);
// The three loops together; ends with the first that ends.
boost::asio::awaitable<void> wireguard_forwarding_task(std::shared_ptr<WireguardTunnelState> tunnel);

// A running tunnel. Destroying it (or stop) cancels the polling task; the
// task's frame keeps the state alive until it has unwound on its strand.
// However the task ends, it closes both queues: the stack then sees its
// tunnel gone instead of waiting on it.
class WireguardTunnel {
 public:
  // `socket` is connected to `endpoint` already; its executor should be
  // `executor`. Takes the keys out of `config`.
  static std::unique_ptr<WireguardTunnel> start(const boost::asio::any_io_executor& executor,
                                                WireguardTunnelConfig config,
                                                const boost::asio::ip::udp::endpoint& endpoint,
                                                boost::asio::ip::udp::socket socket);
  // The same over a datagram channel of another outbound, whose datagrams
  // are addressed to `endpoint`.
  static std::unique_ptr<WireguardTunnel> start(const boost::asio::any_io_executor& executor,
                                                WireguardTunnelConfig config,
                                                const boost::asio::ip::udp::endpoint& endpoint,
                                                stream::ProxyDatagramPtr relay);
  WireguardTunnel(const WireguardTunnel&) = delete;
  WireguardTunnel& operator=(const WireguardTunnel&) = delete;
  ~WireguardTunnel();

  // Idempotent, callable from any thread.
  void stop();
  bool finished() const { return control_->finished.load(); }

  // The stack's ends: it pushes outgoing IP packets into the first and pops
  // the tunnel's deliveries from the second.
  TunnelPacketQueue& stack_to_tunnel() { return state_->stack_to_tunnel; }
  TunnelPacketQueue& tunnel_to_stack() { return state_->tunnel_to_stack; }
  // The same queues as handles that keep the tunnel's state alive, for a
  // stack that may outlive this object.
  std::shared_ptr<TunnelPacketQueue> shared_stack_to_tunnel() const { return {state_, &state_->stack_to_tunnel}; }
  std::shared_ptr<TunnelPacketQueue> shared_tunnel_to_stack() const { return {state_, &state_->tunnel_to_stack}; }
  ZaviraHealth& health() { return state_->health; }
  // The packet buffers the stack shares with its tunnel, so that steady
  // traffic allocates no packet either way.
  void share_packet_pool(stream::ChunkPoolPtr pool);

 private:
  struct Control {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> stopped{false};
  };
  static std::unique_ptr<WireguardTunnel> spawn(std::shared_ptr<WireguardTunnelState> state);
  WireguardTunnel(std::shared_ptr<WireguardTunnelState> state, std::shared_ptr<Control> control)
      : state_(std::move(state)), control_(std::move(control)) {}

  std::shared_ptr<WireguardTunnelState> state_;
  std::shared_ptr<Control> control_;
};

}  // namespace vexo::engine::proxy::wg
