#pragma once
// The packet-tunnel stack's shared record, for the files of this folder
// that implement its operations. Fields marked "strand" are touched only on
// the stack's strand (the device loop, its helper tasks, posted handlers).

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <variant>

#include "engine/netstack/tcp_socket.hpp"
#include "engine/netstack/udp_socket.hpp"
#include "engine/proxy/l3stack/l3_datagram.hpp"
#include "engine/proxy/l3stack/l3_name_cache.hpp"
#include "engine/proxy/l3stack/l3_stack.hpp"

namespace vexo::engine::proxy::l3stack {

struct L3TcpOpenRequest {
  netstack::TcpSocket socket;
  session::SocketAddr destination;
  L3TcpDeviceEnd device;
  L3OutcomeSender outcome;
};

struct L3UdpOpenRequest {
  netstack::UdpSocket socket;
  std::shared_ptr<L3UdpChannels> channels;
};

using L3OpenRequest = std::variant<L3TcpOpenRequest, L3UdpOpenRequest>;

class L3Stack : public std::enable_shared_from_this<L3Stack> {
 public:
  L3Stack(const boost::asio::any_io_executor& executor, L3StackOptions options,
          std::shared_ptr<L3PacketQueue> to_tunnel, std::shared_ptr<L3PacketQueue> from_tunnel);

  // Hands an open to the device loop; dropped (the opener sees the end of
  // the connection) once the loop has ended.
  void submit(L3OpenRequest request);
  // strand: something for the device loop to look at.
  void notify();

  boost::asio::strand<boost::asio::any_io_executor> strand;
  const L3StackOptions options;
  const std::shared_ptr<L3PacketQueue> to_tunnel;
  const std::shared_ptr<L3PacketQueue> from_tunnel;
  const ChunkPoolPtr stream_chunks;
  const ChunkPoolPtr packets;
  L3NameCache names;
  std::atomic<bool> running{true};

  // strand
  boost::asio::steady_timer* loop_timer = nullptr;
  bool wake_pending = false;
  bool stop_requested = false;
  bool loop_ended = false;
  std::deque<L3OpenRequest> opens;
  // Taken from the tunnel, not yet by the stack; at most kInboundPackets.
  std::deque<L3Packet> inbound;
  bool tunnel_gone = false;
  bool receiver_waiting = false;
  boost::asio::steady_timer inbound_room;
  boost::asio::cancellation_signal receiver_stop;
};

// How many tunnel packets the stack takes ahead of its processing: the
// tunnel's back-pressure.
inline constexpr std::size_t kInboundPackets = 1024;

// The device loop, the receiving task, and the room and send helpers; run
// on the stack's strand until the tunnel is gone or the stack is stopped.
boost::asio::awaitable<void> run_l3_device_loop(std::shared_ptr<L3Stack> stack);
boost::asio::awaitable<void> receive_l3_packets(std::shared_ptr<L3Stack> stack);

}  // namespace vexo::engine::proxy::l3stack
