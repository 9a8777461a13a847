// The inbound manager, the real dispatcher and the mixed listener on a
// runtime of four threads, as the engine runs them: many clients at once
// through SOCKS5 CONNECT, HTTP CONNECT, HTTP forwarding (the memory pipe
// between two strands) and SOCKS5 UDP associations, DIRECT to loopback
// servers that count every byte. The statistics manager must count exactly
// what the servers saw, and its connection table must hold every open
// connection and flow, then none.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app/dispatcher/dispatcher.hpp"
#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/inbound/inbound_manager.hpp"
#include "engine/app/router/router.hpp"
#include "engine/config/rules.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/mixed/mixed_protocol.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::inbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr int kRuntimeThreads = 4;
constexpr int kSocksClients = 24;
constexpr int kConnectClients = 16;
constexpr int kForwardClients = 16;
constexpr int kUdpFlows = 12;
constexpr std::size_t kStreamBytes = 384 * 1024;
constexpr std::size_t kBodyBytes = 512 * 1024;
constexpr int kDatagrams = 40;

// What the loopback servers received and sent, over all connections.
struct Counted {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

// Echoes every byte until the client's end, then closes.
asio::awaitable<void> echo_connection(tcp::socket socket, Counted& counted) {
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buf),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    counted.received += n;
    co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    counted.sent += n;
  }
}

// Reads a request head and answers with a body of kBodyBytes, then closes.
asio::awaitable<void> origin_connection(tcp::socket socket, Counted& counted) {
  asio::streambuf head;
  boost::system::error_code ec;
  const std::size_t n = co_await asio::async_read_until(socket, head, "\r\n\r\n",
                                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Only a head comes: a GET has no body.
  counted.received += head.size();
  (void)n;
  std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kBodyBytes);
  reply.append(kBodyBytes, 'b');
  co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) counted.sent += reply.size();
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, Counted& counted, bool origin) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (origin) {
      asio::co_spawn(acceptor.get_executor(), origin_connection(std::move(socket), counted), asio::detached);
    } else {
      asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket), counted), asio::detached);
    }
  }
}

asio::awaitable<void> serve_udp(udp::socket& socket, Counted& counted) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    counted.received += n;
    co_await socket.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
    counted.sent += n;
  }
}

// ---------------------------------------------------------------- clients (blocking sockets)

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using test_support::recv_exact;
using test_support::send_all;

// Bytes until the peer's end of stream.
std::string recv_to_end(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Greeting without authentication and one request; the reply's bound
// address, or none.
std::optional<sockaddr_in> socks5_request(int fd, std::uint8_t command, std::uint16_t port) {
  const std::uint8_t greeting[] = {5, 1, 0};
  std::uint8_t choice[2];
  if (!send_all(fd, greeting, sizeof greeting) || !recv_exact(fd, choice, 2) || choice[1] != 0) return std::nullopt;
  std::uint8_t request[] = {5, command, 0, 1, 127, 0, 0, 1, 0, 0};
  request[8] = static_cast<std::uint8_t>(port >> 8);
  request[9] = static_cast<std::uint8_t>(port & 0xff);
  std::uint8_t reply[10];
  if (!send_all(fd, request, sizeof request) || !recv_exact(fd, reply, sizeof reply)) return std::nullopt;
  if (reply[1] != 0 || reply[3] != 1) return std::nullopt;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  std::memcpy(&bound.sin_addr, reply + 4, 4);
  std::memcpy(&bound.sin_port, reply + 8, 2);
  return bound;
}

bool http_connect(int fd, std::uint16_t port) {
  const std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port);
  if (!send_all(fd, request.data(), request.size())) return false;
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head.push_back(c);
  }
  return head.starts_with("HTTP/1.1 200");
}

std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>((i * 131 + static_cast<std::size_t>(seed) * 7) & 0xff);
  return out;
}

// Everything sent comes back in order after the first round trip, which the
// caller's check waits for; then the write side closes and the echo ends.
struct EchoClient {
  int fd = -1;
  std::vector<std::uint8_t> data;

  bool first_round() {
    return send_all(fd, data.data(), 1024) && [&] {
      std::vector<std::uint8_t> back(1024);
      return recv_exact(fd, back.data(), back.size()) && std::equal(back.begin(), back.end(), data.begin());
    }();
  }
  bool rest() {
    std::thread writer([&] {
      send_all(fd, data.data() + 1024, data.size() - 1024);
      ::shutdown(fd, SHUT_WR);
    });
    std::string back = recv_to_end(fd);
    writer.join();
    ::close(fd);
    return back.size() == data.size() - 1024 && std::memcmp(back.data(), data.data() + 1024, back.size()) == 0;
  }
};

TEST(ParallelInbound, ManyConnectionsAndFlowsOnAPoolOfThreadsCountExactly) {
  // The loopback servers run on a thread of their own.
  asio::io_context peers;
  Counted echo_counted;
  Counted origin_counted;
  Counted udp_counted;
  tcp::acceptor echo(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor origin(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket udp_echo(peers, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t echo_port = echo.local_endpoint().port();
  const std::uint16_t origin_port = origin.local_endpoint().port();
  const std::uint16_t udp_port = udp_echo.local_endpoint().port();
  asio::co_spawn(peers, serve(echo, echo_counted, false), asio::detached);
  asio::co_spawn(peers, serve(origin, origin_counted, true), asio::detached);
  asio::co_spawn(peers, serve_udp(udp_echo, udp_counted), asio::detached);
  auto peers_work = asio::make_work_guard(peers);
  std::thread peers_thread([&] { peers.run(); });

  // The engine's side: a pool of threads, the control plane on a strand.
  asio::io_context io(kRuntimeThreads);
  const asio::any_io_executor control = asio::make_strand(io);
  router::RouterParams rp;
  rp.rules.push_back(config::parse_rule("MATCH", "", "DIRECT").value());
  auto handlers = std::make_shared<stream::HandlerMap>();
  handlers->insert(std::make_shared<proxy::direct::Direct>());
  dispatcher::TcpDispatcherParams params;
  params.outbounds = dispatcher::handler_map_lookup(handlers);
  params.router = router::Router::create(std::move(rp)).value();
  auto statistics = dispatcher::StatisticsManager::create();
  params.statistics = statistics;
  auto tcp_dispatcher = std::make_shared<dispatcher::TcpDispatcher>(std::move(params));
  auto engine_dispatcher = std::make_shared<dispatcher::Dispatcher>(tcp_dispatcher,
                                                                    dispatcher::udp_context_for(tcp_dispatcher));
  auto authenticator = std::make_shared<proxy::inbound::PlainAuthenticator>(std::span<const config::AuthUser>{},
                                                                            std::span<const session::IpNetwork>{});
  const std::uint16_t mixed_port = test_support::free_loopback_port();
  config::CommonInboundOpts common;
  common.name = "MIXED-IN";
  common.listen = session::BindAddress::localhost();
  common.port = mixed_port;
  std::vector<InboundOpts> defs{InboundOpts(proxy::mixed::InboundMixed{common, true})};
  StopSignal run_signal;
  auto manager = InboundManager::create(control, defs, engine_dispatcher, authenticator, run_signal);

  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < kRuntimeThreads; ++i) pool.emplace_back([&] { io.run(); });
  manager->spawn_start_all_listeners();
  bool listening = false;
  for (int i = 0; i < 400 && !listening; ++i) {
    listening = test_support::port_accepts(mixed_port);
    if (!listening) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(listening);

  // Phase one: every tunnel and flow open, one round trip each.
  std::vector<EchoClient> tunnels(kSocksClients + kConnectClients);
  std::vector<std::thread> clients;
  std::atomic<int> opened{0};
  std::atomic<int> failures{0};
  for (int i = 0; i < static_cast<int>(tunnels.size()); ++i) {
    clients.emplace_back([&, i] {
      EchoClient& t = tunnels[static_cast<std::size_t>(i)];
      t.data = pattern(kStreamBytes, i);
      t.fd = dial(mixed_port);
      bool ok = t.fd >= 0 &&
                (i < kSocksClients ? socks5_request(t.fd, 1, echo_port).has_value() : http_connect(t.fd, echo_port));
      ok = ok && t.first_round();
      if (!ok) ++failures;
      ++opened;
    });
  }
  struct Flow {
    int control = -1;
    int udp = -1;
    sockaddr_in relay{};
  };
  std::vector<Flow> flows(kUdpFlows);
  std::atomic<int> flows_opened{0};
  auto datagram_round = [&](Flow& f, int seed, int round) {
    // The SOCKS5 UDP header for 127.0.0.1:udp_port, then the payload.
    std::vector<std::uint8_t> packet = {
        0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(udp_port >> 8), static_cast<std::uint8_t>(udp_port & 0xff)};
    const auto payload = pattern(200 + static_cast<std::size_t>((seed * 37 + round * 11) % 900), seed + round);
    packet.insert(packet.end(), payload.begin(), payload.end());
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (::sendto(f.udp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&f.relay), sizeof f.relay) !=
          static_cast<ssize_t>(packet.size())) {
        return false;
      }
      std::array<std::uint8_t, 2048> back{};
      const ssize_t n = ::recv(f.udp, back.data(), back.size(), 0);
      if (n == static_cast<ssize_t>(packet.size()) &&
          std::memcmp(back.data() + 10, payload.data(), payload.size()) == 0) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < kUdpFlows; ++i) {
    clients.emplace_back([&, i] {
      Flow& f = flows[static_cast<std::size_t>(i)];
      f.control = dial(mixed_port);
      auto bound = f.control >= 0 ? socks5_request(f.control, 3, 0) : std::nullopt;
      bool ok = bound.has_value();
      if (ok) {
        f.relay = *bound;
        f.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval tv{2, 0};
        ::setsockopt(f.udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ok = datagram_round(f, i, 0);
      }
      if (!ok) ++failures;
      ++flows_opened;
    });
  }
  for (auto& c : clients) c.join();
  clients.clear();
  ASSERT_EQ(failures.load(), 0);
  // Every tunnel and every flow's outbound session is tracked now.
  EXPECT_EQ(statistics->connection_count(), static_cast<std::size_t>(kSocksClients + kConnectClients + kUdpFlows));

  // Phase two, all at once: the tunnels' bulk, the flows' datagrams and
  // the forwarded requests.
  std::atomic<std::uint64_t> forwarded_body{0};
  for (auto& t : tunnels) {
    clients.emplace_back([&] {
      if (!t.rest()) ++failures;
    });
  }
  for (int i = 0; i < kUdpFlows; ++i) {
    clients.emplace_back([&, i] {
      Flow& f = flows[static_cast<std::size_t>(i)];
      for (int round = 1; round < kDatagrams; ++round) {
        if (!datagram_round(f, i, round)) {
          ++failures;
          break;
        }
      }
    });
  }
  for (int i = 0; i < kForwardClients; ++i) {
    clients.emplace_back([&, i] {
      const int fd = dial(mixed_port);
      const std::string request = fmt::format(
          "GET http://127.0.0.1:{0}/file/{1} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nConnection: close\r\n\r\n", origin_port,
          i);
      if (fd < 0 || !send_all(fd, request.data(), request.size())) {
        ++failures;
        return;
      }
      const std::string answer = recv_to_end(fd);
      ::close(fd);
      const auto body_at = answer.find("\r\n\r\n");
      if (!answer.starts_with("HTTP/1.1 200") || body_at == std::string::npos ||
          answer.size() - body_at - 4 != kBodyBytes) {
        ++failures;
        return;
      }
      forwarded_body += kBodyBytes;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(forwarded_body.load(), kForwardClients * kBodyBytes);
  for (auto& f : flows) {
    ::close(f.udp);
    ::close(f.control);
  }

  // Every connection and flow leaves the table once it has ended.
  for (int i = 0; i < 500 && statistics->connection_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statistics->connection_count(), 0u);

  // Exactly what the servers saw, both ways.
  const std::uint64_t stream_total = static_cast<std::uint64_t>(kSocksClients + kConnectClients) * kStreamBytes;
  EXPECT_EQ(echo_counted.received.load(), stream_total);
  EXPECT_EQ(echo_counted.sent.load(), stream_total);
  EXPECT_EQ(origin_counted.sent.load(),
            kForwardClients * (kBodyBytes + fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: "
                                                        "close\r\n\r\n",
                                                        kBodyBytes)
                                                .size()));
  const std::uint64_t uploaded = echo_counted.received + origin_counted.received + udp_counted.received;
  const std::uint64_t downloaded = echo_counted.sent + origin_counted.sent + udp_counted.sent;
  EXPECT_GT(udp_counted.received.load(), 0u);
  EXPECT_EQ(udp_counted.received.load(), udp_counted.sent.load());
  EXPECT_EQ(statistics->upload_total(), uploaded);
  EXPECT_EQ(statistics->download_total(), downloaded);

  manager->stop_all_listeners();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  peers_work.reset();
  peers.stop();
  peers_thread.join();
}

}  // namespace
}  // namespace vexo::engine::inbound
