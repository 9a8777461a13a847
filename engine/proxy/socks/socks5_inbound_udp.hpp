#pragma once
// The UDP side of a SOCKS5 association: the relay port as a packet channel
// (InboundUdp), the one-shot signal by which the control connection ends
// the association, and the task that hands the channel to the dispatcher
// and closes the flow when that signal fires.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/wait_points.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::socks {

using stream::UdpPacket;
using session::IoResult;
using session::IpAddr;
using session::SocketAddr;

inline constexpr std::size_t kInboundUdpBufferBytes = 65536;

// The relay port of one association. Only the association's client may use
// it: datagrams from any other IP address are dropped (the port is not
// compared, clients often send from a port other than the one they named).
// A datagram the codec cannot take (2 bytes or fewer, FRAG not 0, a bad
// address) or a receive error ends the stream of packets for good; the
// socket stays open for sends until close. One receive and one send may be
// pending at the same time.
class InboundUdp final : public stream::ProxyDatagram {
 public:
  // `socket` is bound already; `client` is the control connection's client.
  InboundUdp(boost::asio::ip::udp::socket socket, IpAddr client);

  // The next datagram of the client: payload, source = the sender's socket
  // address, destination = the address of the datagram's header.
  boost::asio::awaitable<std::optional<UdpPacket>> recv_from() override;
  // Sends the payload to packet.dst_addr, which must be a socket address,
  // with packet.src_addr (the remote peer) in the header.
  boost::asio::awaitable<IoResult<void>> send_to(UdpPacket packet) override;
  // Closes the socket; a pending receive ends.
  boost::asio::awaitable<IoResult<void>> close() override;

  std::string debug_text() const { return "InboundUdp"; }

 private:
  boost::asio::ip::udp::socket socket_;
  IpAddr client_;
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  bool ended_ = false;
};

// A one-shot signal from the control connection's task to the UDP flow's,
// which runs on a strand of its own. The sender fires it once; a sender
// that goes away without firing fires on its way out, so the waiting side
// never waits for a connection task that is gone.
class CloseSignal {
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : waiters(executor) {}
    std::mutex mutex;  // held only to read or set `fired`
    bool fired = false;
    stream::WaitPoints waiters;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { fire(); }
    void fire();

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Completes once the signal has fired (at once when it has already).
    boost::asio::awaitable<void> wait();

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(const boost::asio::any_io_executor& executor);
};

// Hands `session` (network Udp) and `channel` to dispatch_datagram, waits
// for `close`, then closes the flow through its close handle.
boost::asio::awaitable<void> socks5_udp_relay_task(session::Session session, stream::ProxyDatagramPtr channel,
                                                   inbound::InboundDispatcherPtr dispatcher,
                                                   CloseSignal::Receiver close);

}  // namespace vexo::engine::proxy::socks
