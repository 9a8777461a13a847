#pragma once
// What the listener and a server-side connection say to each other
// (inside engine/quic only). The listener owns the sockets and their
// receive loops; it feeds each connection the datagrams routed to it by
// connection ID, and sends what the connection writes from the socket its
// latest datagram came to. As behind a port-forwarding rule, the
// connection sees one local address whichever socket a datagram took: a
// client hopping between the listener's ports is no path change.

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <span>
#include <string>

#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic {

class QuicCore;

class QuicServerHost {
 public:
  virtual ~QuicServerHost() = default;
  // From socket `via` (an index the listener gave with a datagram).
  virtual void send_packet(std::size_t via, const UdpEndpoint& remote, std::span<const std::uint8_t> data) = 0;
  // Routes packets for `cid` to `core` from now on, or no longer.
  virtual void add_cid(const std::string& cid, const std::shared_ptr<QuicCore>& core) = 0;
  virtual void remove_cid(const std::string& cid) = 0;
  // The handshake is done: the connection is ready for accept().
  virtual void ready(QuicConnectionPtr connection) = 0;
};

struct QuicServerParams {
  QuicSettings transport;
  std::vector<std::string> alpn;
  QuicTlsFactory tls;
};

// A server connection for the Initial `hd` (from ngtcp2_accept) that came to
// `local` from `remote`. Its work runs on `executor` (the listener's strand).
session::IoResult<std::shared_ptr<QuicCore>> make_server_core(boost::asio::any_io_executor executor,
                                                              std::shared_ptr<QuicServerHost> host,
                                                              const ngtcp2_pkt_hd& hd, const UdpEndpoint& local,
                                                              const UdpEndpoint& remote,
                                                              const QuicServerParams& params);
// One datagram for the connection, on its executor; it came to socket `via`.
void core_receive(QuicCore& core, std::size_t via, const UdpEndpoint& local, const UdpEndpoint& remote,
                  std::span<const std::uint8_t> data);
// Ends the connection without a word (the listener closes).
void core_abandon(QuicCore& core, std::string_view reason);

std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace vexo::engine::quic
