#pragma once
// UDP port hopping: the socket under a Hysteria2 QUIC connection that,
// after a random window, moves to a fresh local socket and a new server
// port from the port set, while the connection keeps seeing one server
// address. The previous socket stays open for replies still on their way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/proxy/hysteria2/obfs/environment.hpp"
#include "engine/proxy/hysteria2/obfs/port_set.hpp"
#include "engine/quic/datagram_socket.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {

// Makes a new UDP socket the way the connection's first one was made.
using SocketFactory = std::function<quic::IoResult<quic::DatagramSocketPtr>()>;

struct HopSettings {
  std::uint16_t server_port = 0;  // the port the QUIC connection sends to
  PortSet ports;
  std::optional<std::chrono::milliseconds> interval;      // 30 s when absent
  std::optional<std::chrono::milliseconds> interval_max;  // the interval when absent or not longer
};

// The interval, or with a longer maximum the interval plus a uniform whole
// number of milliseconds up to the difference, both ends included.
std::chrono::milliseconds hop_window(std::chrono::milliseconds interval, std::chrono::milliseconds max,
                                     RandomSource& random);

class UdpHop final : public quic::DatagramSocket {
 public:
  // The factory's first socket, or its error.
  static quic::IoResult<std::unique_ptr<UdpHop>> create(HopSettings settings, SocketFactory factory,
                                                        RandomSourcePtr random = system_random(),
                                                        Clock clock = steady_clock());
  ~UdpHop() override;
  UdpHop(const UdpHop&) = delete;
  UdpHop& operator=(const UdpHop&) = delete;

  // Hops first when the window has passed; only sending hops.
  quic::IoResult<void> send_to(const quic::UdpEndpoint& to, std::span<const std::uint8_t> data) override;
  // The previous socket first, then the current one; every source port
  // reads as the server port.
  quic::IoResult<std::size_t> try_receive(std::span<quic::RecvSlot> slots) override;
  // Either socket readable, or a hop (the next wait covers the new socket).
  boost::asio::awaitable<quic::IoResult<void>> wait_readable() override;
  quic::IoResult<quic::UdpEndpoint> local_endpoint() const override;
  bool may_fragment() const override;
  void close() override;
  boost::asio::any_io_executor get_executor() const override;

  std::uint16_t hop_port() const;
  std::chrono::milliseconds window() const;

 private:
  struct HopSignal;
  using SharedSocket = std::shared_ptr<quic::DatagramSocket>;

  UdpHop(HopSettings settings, SocketFactory factory, RandomSourcePtr random, Clock clock, SharedSocket first);
  void hop(std::chrono::steady_clock::time_point now);

  const HopSettings settings_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds interval_max_;
  SocketFactory factory_;
  RandomSourcePtr random_;
  Clock clock_;
  std::shared_ptr<HopSignal> signal_;

  mutable std::mutex mutex_;
  SharedSocket current_;
  SharedSocket previous_;
  std::uint16_t hop_port_ = 0;
  std::chrono::steady_clock::time_point last_hop_;
  std::chrono::milliseconds window_{0};
};

}  // namespace vexo::engine::proxy::hysteria2::obfs
