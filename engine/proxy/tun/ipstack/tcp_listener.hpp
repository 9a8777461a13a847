#pragma once
// TcpListener: accepts TCP connections to every address and port the
// computer's applications reach through the TUN device. Its task runs the
// engine's user-space TCP/IP stack in any-IP mode over a virtual device fed
// from the stack's TCP intake queue, and moves bytes between each socket and
// the rings its TcpStream reads and writes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "engine/proxy/tun/ipstack/stack.hpp"
#include "engine/proxy/tun/ipstack/tcp_stream.hpp"

namespace vexo::engine::proxy::tun::ipstack {

struct TcpListenerOptions {
  // Connection requests remembered by source and destination, so that a
  // retransmitted SYN reaches the socket of the first; more new ones are
  // dropped until the purge (their clients retransmit).
  std::size_t max_pending_syns = 10'000;
  // A SYN of a pair seen within this is a retransmission; entries this old
  // go at the first batch after as long again since the last purge.
  std::chrono::steady_clock::duration syn_memory = std::chrono::seconds(60);
  // Packets taken from the intake and waiting for the TCP/IP stack; more
  // are dropped (TCP retransmits them).
  std::size_t inject_capacity = 4096;
  // The device's MTU: the largest segment the sockets send and the MSS
  // they offer. A TUN with a large MTU then carries a few large segments
  // instead of many small ones, which is what its throughput rests on.
  std::size_t mtu = 1500;
};

class TcpListener {
 public:
  // Starts the task on `ex`: it reads TCP, ICMP and ICMPv6 packets from
  // `intake` and puts every packet the TCP/IP stack emits on `output`.
  TcpListener(const boost::asio::any_io_executor& ex, PacketQueuePtr intake, PacketQueuePtr output,
              TcpListenerOptions options = {});
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  // Aborts the task; the streams still open then end (reads return 0,
  // writes fail).
  ~TcpListener();

  // The next connection; nullptr once the task has ended and every stream
  // was taken.
  boost::asio::awaitable<std::unique_ptr<TcpStream>> accept();
  // Takes no new connection from now on and resets every open one.
  void reset();

  struct Task;

 private:
  std::shared_ptr<Task> task_;
};

}  // namespace vexo::engine::proxy::tun::ipstack
