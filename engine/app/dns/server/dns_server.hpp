#pragma once
// The DNS server behind the engine's listeners: plain DNS over UDP and TCP,
// DNS over TLS, DNS over HTTPS on HTTP/2 (doh_server.hpp) and on HTTP/3
// (doh3_server.hpp). Every request of every listener goes to one request
// handler; the server decodes, frames and sends.
//
// Wire rules of the plain listeners (UDP, TCP, TLS):
// - a message that does not decode gets FORMERR when at least its id and
//   flags are there and it is no response itself; else nothing;
// - a response larger than the UDP client can take (512 bytes, or the size
//   of its EDNS record) goes back as its header and question with TC set;
// - TCP and TLS messages carry a 2-byte length; a connection may send
//   several, answered in order, and is closed after the request time-out
//   of silence (or of a stalled write).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/app/dns/server_types.hpp"

namespace vexo::engine::dns {

inline constexpr std::chrono::milliseconds kDnsRequestTimeout{5000};

struct DnsServerLimits {
  // UDP requests being answered at once; more are dropped until one ends.
  std::size_t udp_in_flight = 1024;
  // Receive tasks per UDP socket, each on a thread of the pool of its own
  // (over its own descriptor of the socket): one thread alone spends most
  // of a cache hit in system calls.
  std::size_t udp_receivers = 4;
  // Open TCP, TLS and HTTPS connections of the server; more are closed at
  // once.
  std::size_t connections = 1024;
};

// The bytes to send back for one request message over a plain listener,
// or none. `udp_limit`: truncate to the client's UDP size.
boost::asio::awaitable<std::optional<Bytes>> answer_dns_wire(const DnsRequestHandler& handler,
                                                             std::span<const std::uint8_t> wire, DnsTransport transport,
                                                             session::SocketAddr client, bool udp_limit);

class DnsServer {
 public:
  // `executor` must be a strand (or a one-thread context): the listener
  // loops and close() run there.
  DnsServer(boost::asio::any_io_executor executor, DnsRequestHandler handler, DnsServerLimits limits = {});
  // Closes every listener.
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Each registration starts the listener's task on the executor.
  void register_udp(boost::asio::ip::udp::socket socket);
  void register_tcp(boost::asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds request_timeout);
  // Fail when the TLS library refuses the identity.
  std::expected<void, std::string> register_tls(boost::asio::ip::tcp::acceptor acceptor,
                                                std::chrono::milliseconds request_timeout,
                                                const DnsServerIdentity& identity);
  std::expected<void, std::string> register_https(boost::asio::ip::tcp::acceptor acceptor,
                                                  std::chrono::milliseconds request_timeout,
                                                  const DnsServerIdentity& identity,
                                                  std::optional<std::string> hostname, std::string path);
  std::expected<void, std::string> register_h3(boost::asio::ip::udp::socket socket, const DnsServerIdentity& identity,
                                               std::optional<std::string> hostname);

  // Completes once every listener task has ended: with the error of the
  // last one that failed, or at once with "Internal error in spawn: {}"
  // when one threw.
  boost::asio::awaitable<std::expected<void, std::string>> join();
  // Closes every listening socket and ends every connection; the tasks
  // then end without an error. On the executor.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::dns
