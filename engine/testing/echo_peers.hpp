#pragma once
// For tests: TCP and UDP echo peers on 127.0.0.1 that run on a test's
// io_context until it stops, as destinations behind a proxy server.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::engine::test_support {

// A TCP listener's port and what it has received over all connections.
struct TcpPeer {
  std::shared_ptr<std::vector<std::uint8_t>> received = std::make_shared<std::vector<std::uint8_t>>();
  std::uint16_t port = 0;
};

// A TCP listener that keeps what it receives (`record`) and, with `echo`,
// sends it back.
inline TcpPeer start_tcp_peer(boost::asio::io_context& io, bool echo, bool record = true) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  TcpPeer peer;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  peer.port = acceptor->local_endpoint().port();
  asio::co_spawn(
      io,
      [acceptor, received = peer.received, echo, record]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acceptor->get_executor(),
              [s = std::move(socket), received, echo, record]() mutable -> asio::awaitable<void> {
                std::array<std::uint8_t, 4096> buf{};
                for (;;) {
                  auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (rec) co_return;
                  if (record) {
                    received->insert(received->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                  }
                  if (!echo) continue;
                  auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
                  (void)m;
                  if (wec) co_return;
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  return peer;
}

// Echoes every TCP connection; answers its port.
inline std::uint16_t start_tcp_echo(boost::asio::io_context& io) { return start_tcp_peer(io, true, false).port; }

// Reads each TCP connection until the client's end, or until it has
// `answer_after` bytes, then answers how much it got ("got N bytes") and
// closes: only a client whose half-close leaves the answer's way open hears
// it. Answers its port.
inline std::uint16_t start_counting_peer(boost::asio::io_context& io, std::size_t answer_after = SIZE_MAX) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [acceptor, answer_after]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              acceptor->get_executor(),
              [s = std::move(socket), answer_after]() mutable -> asio::awaitable<void> {
                std::size_t total = 0;
                std::array<std::uint8_t, 4096> buf{};
                while (total < answer_after) {
                  auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (rec) break;
                  total += n;
                }
                const std::string answer = "got " + std::to_string(total) + " bytes";
                (void)co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
              },
              asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

// Sends every UDP datagram back to its sender; answers its port.
inline std::uint16_t start_udp_echo(boost::asio::io_context& io) {
  namespace asio = boost::asio;
  using asio::ip::udp;
  auto socket = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [socket]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buf{};
        for (;;) {
          udp::endpoint from;
          auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          (void)co_await socket->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  return socket->local_endpoint().port();
}

}  // namespace vexo::engine::test_support
