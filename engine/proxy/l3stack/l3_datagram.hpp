#pragma once
// The datagram face of a UDP socket of the packet-tunnel stack. Received
// datagrams come with their source; a datagram to a domain is resolved
// here, on the sender's task, so a slow lookup holds up only this socket,
// and goes to the device loop with an IP destination. Dropping or closing
// it ends the socket: the loop closes it and gives its port back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/proxy/l3stack/l3_udp_sink.hpp"
#include "engine/session/session.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/proxy_datagram.hpp"

namespace vexo::engine::proxy::l3stack {

inline constexpr std::size_t kL3UdpQueueCapacity = 1024;

// The two queues between a datagram object and the device loop.
struct L3UdpChannels {
  L3UdpChannels(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : received(ex, capacity), send(std::make_shared<L3UdpQueue>(ex, capacity)) {}

  stream::AsyncQueue<stream::UdpPacket> received;  // device loop -> datagram
  std::shared_ptr<L3UdpQueue> send;                // datagram -> device loop
};

// A domain's address, or none.
using L3DomainResolver = std::function<boost::asio::awaitable<std::optional<session::IpAddr>>(std::string host)>;

class L3Datagram final : public stream::ProxyDatagram {
 public:
  L3Datagram(std::shared_ptr<L3UdpChannels> channels, L3DomainResolver resolve);
  ~L3Datagram() override;

  boost::asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override;
  // A destination that does not resolve drops the datagram (a warning);
  // the socket stays usable. Broken pipe "closed" once the socket is gone.
  boost::asio::awaitable<session::IoResult<void>> send_to(stream::UdpPacket packet) override;
  boost::asio::awaitable<session::IoResult<void>> close() override;

 private:
  std::shared_ptr<L3UdpChannels> channels_;
  L3DomainResolver resolve_;
  L3UdpSink sink_;
};

}  // namespace vexo::engine::proxy::l3stack
