#pragma once
// The server side of QUIC: takes connections on one or more datagram
// sockets (several ports for a client that hops between them; any layer of
// sockets), routes each packet to its connection by connection ID and
// answers from the socket the packet came to. Each connection is handed
// out once its handshake is done.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/quic/quic_connection.hpp"

namespace vexo::engine::quic {

struct QuicListenerConfig {
  QuicSettings transport;
  std::vector<std::string> alpn;  // the client must offer one of them
  QuicTlsFactory tls;             // server backends (make_gnutls_server_tls)
};

class QuicListener {
 public:
  class Host;

  // All sockets share one executor (their context); the listener and its
  // connections run on a strand of it.
  static IoResult<std::unique_ptr<QuicListener>> bind(std::vector<DatagramSocketPtr> sockets,
                                                      QuicListenerConfig config);
  explicit QuicListener(std::shared_ptr<Host> host);
  // Closes: the sockets, and every connection not yet handed out.
  ~QuicListener();
  QuicListener(const QuicListener&) = delete;
  QuicListener& operator=(const QuicListener&) = delete;

  // The next connection whose handshake is done; fails once closed.
  boost::asio::awaitable<IoResult<QuicConnectionPtr>> accept();
  std::vector<UdpEndpoint> local_endpoints() const;
  // Ends every connection still routed here (without a word to the
  // peers) and the sockets; a pending accept fails.
  void close();

 private:
  std::shared_ptr<Host> host_;
};

}  // namespace vexo::engine::quic
