#pragma once
// The UDP side of a SOCKS5 association: the relay port as a packet channel
// (InboundUdp), the one-shot signal by which the control connection ends
// the association (and the relay port tells it that it ended), and the task that hands the channel to the dispatcher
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
#include <string_view>
#include <vector>

#include "engine/stream/proxy_datagram.hpp"
#include "engine/stream/wait_points.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::proxy::socks {

using stream::UdpPacket;
using session::SocksAddr;
using session::IoResult;
using session::IpAddr;
using session::SocketAddr;

inline constexpr std::size_t kInboundUdpBufferBytes = 65536;

// A one-shot signal between the control connection's task and the UDP
// flow's, which runs on a strand of its own: the connection ends the flow
// with one, the relay port tells the connection that it ended with
// another. The sender fires it once; a sender that goes away without firing
// fires on its way out, so the waiting side never waits for a task that is
// gone.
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

// The relay port of one association. Only the association's client may use
// it: the IP address of its control connection, from one source port. That
// is the port the request named, when it named one with the client's IP or
// an unspecified one; else the port of the first well-formed datagram
// (RFC 1928 lets the relay hold the association to it). A request naming
// another IP (a client behind address translation cannot know its outside
// form) binds no port in advance. Datagrams from any other sender, and
// those the codec cannot take (a header cut short, FRAG not 0, a bad address
// type or name), are dropped and counted, the first of each kind logged at
// debug level: nobody can end the association with one. Only a receive
// error (or close) ends the stream of packets; that fires `ended`, as does
// the channel going away, so that the control connection ends with the
// association. The socket stays open for sends until close. One receive and
// one send may be pending at the same time.
class InboundUdp final : public stream::ProxyDatagram {
 public:
  // `socket` is bound already; `client` is the control connection's client,
  // `requested` the address of its UDP ASSOCIATE request.
  InboundUdp(boost::asio::ip::udp::socket socket, IpAddr client, const SocksAddr& requested, CloseSignal::Sender ended);
  // Logs at debug level how many datagrams were dropped, when any were.
  ~InboundUdp() override;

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
  bool from_client(const SocketAddr& from) const;
  void drop_stranger(const SocketAddr& from);
  void drop_malformed(const SocketAddr& from, std::string_view why);

  boost::asio::ip::udp::socket socket_;
  IpAddr client_;
  std::optional<std::uint16_t> client_port_;  // none until the first well-formed datagram
  std::string relay_text_;                    // the relay's address, for log lines
  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  std::uint64_t strangers_dropped_ = 0;
  std::uint64_t malformed_dropped_ = 0;
  CloseSignal::Sender ended_signal_;
  bool ended_ = false;
};

// Hands `session` (network Udp) and `channel` to dispatch_datagram, waits
// for `close`, then closes the flow through its close handle.
boost::asio::awaitable<void> socks5_udp_relay_task(session::Session session, stream::ProxyDatagramPtr channel,
                                                   inbound::InboundDispatcherPtr dispatcher,
                                                   CloseSignal::Receiver close);

}  // namespace vexo::engine::proxy::socks
