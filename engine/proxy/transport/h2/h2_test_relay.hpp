#pragma once
// For tests: what the relay servers on H2TestServer (gRPC, XHTTP) share: a
// loopback listener, the accept step (TCP, or TLS with the caller's server
// context) and the TCP leg to the target that the request bodies are
// written to. Everything runs on the caller's strand. Header-only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/proxy/transport/tls_stream.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace vexo::engine::proxy::transport::h2 {

// Opens `acceptor` on 127.0.0.1 at a free port and returns the port.
inline std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// The link of an accepted socket: the socket itself, or a TLS server stream
// over it when `tls` is given (then `alpn`, if given, gets the protocol the
// handshake chose). Null when the handshake fails.
inline boost::asio::awaitable<stream::ProxyStreamPtr> accept_link(boost::asio::any_io_executor strand,
                                                                  boost::asio::ip::tcp::socket socket, SSL_CTX* tls,
                                                                  std::string* alpn = nullptr) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  stream::ProxyStreamPtr link = std::make_unique<stream::TcpStream>(std::move(socket));
  if (tls == nullptr) co_return link;
  auto server = std::make_unique<TlsStream>(strand, SslPtr(SSL_new(tls)), std::move(link));
  auto accepted = co_await server->accept();
  if (!accepted) co_return nullptr;
  if (alpn != nullptr) {
    const unsigned char* selected = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(server->ssl(), &selected, &len);
    alpn->assign(reinterpret_cast<const char*>(selected), len);
  }
  co_return server;
}

// The TCP connection to the target and what waits to be written to it.
struct TargetLeg {
  using Bytes = std::vector<std::uint8_t>;

  explicit TargetLeg(const boost::asio::any_io_executor& ex)
      : target(ex), wake(ex, boost::asio::steady_timer::time_point::max()) {}

  boost::asio::ip::tcp::socket target;
  boost::asio::steady_timer wake;
  std::deque<Bytes> to_target;
  bool upload_ended = false;  // the client ended its body
  bool closed = false;

  void push(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    to_target.emplace_back(bytes.begin(), bytes.end());
    wake.cancel();
  }
  void end_upload() {
    upload_ended = true;
    wake.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    target.close(ec);
    wake.cancel();
  }
};

// Writes what `leg` queues to the target in order until the leg closes;
// shuts the target's sending side once the client ended its body and
// everything queued is written.
inline boost::asio::awaitable<void> upload_to_target(std::shared_ptr<TargetLeg> leg) {
  namespace asio = boost::asio;
  for (;;) {
    while (!leg->closed && !leg->to_target.empty()) {
      TargetLeg::Bytes chunk = std::move(leg->to_target.front());
      leg->to_target.pop_front();
      auto [ec, n] = co_await asio::async_write(leg->target, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
    if (leg->closed) co_return;
    if (leg->upload_ended) {
      boost::system::error_code ec;
      leg->target.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      co_return;
    }
    auto [ec] = co_await leg->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

}  // namespace vexo::engine::proxy::transport::h2
