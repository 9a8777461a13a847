// One TCP stream on loopback: carried by TCP dispatch through DIRECT
// (restore, route, connect, tracked relay) against a plain socket-to-socket
// copy with the same buffer size, in the same run. The counter "ratio" is
// dispatch throughput over plain-copy throughput.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/app/router/router.hpp"
#include "engine/stream/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using namespace vexo::engine;

// An exact multiple of kBuffer: 67,108,864 / 65,536 = 1,024 chunks. send_all only writes whole
// chunks, so a size that isn't a multiple would overshoot and fail the received check in
// one_stream_seconds.
constexpr std::size_t kStreamBytes = 64 * 1024 * 1024;
constexpr std::size_t kBuffer = 65536;

asio::awaitable<void> send_all(tcp::endpoint to) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(to, asio::use_awaitable);
  std::vector<std::uint8_t> chunk(kBuffer, 0x5a);
  for (std::size_t sent = 0; sent < kStreamBytes; sent += chunk.size())
    co_await asio::async_write(sock, asio::buffer(chunk), asio::use_awaitable);
  // Half-closes only: the end of stream has to travel through the hop to stop sink's loop, while
  // the read side stays open for the close coming back.
  sock.shutdown(tcp::socket::shutdown_send);
  std::array<char, 16> buf;
  co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));  // the far end's close
}

asio::awaitable<std::size_t> sink(tcp::acceptor& acceptor) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> buf(kBuffer);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Any error ends the count, not just end of stream, so a broken connection shows up as a short
    // total that one_stream_seconds rejects.
    if (ec) break;
    total += n;
  }
  // Starts the close in the return direction; the hop's remote-to-client copy and send_all's last
  // read both wait for it.
  sock.shutdown(tcp::socket::shutdown_send);
  co_return total;
}

// Holds references across suspensions, so the caller must keep both sockets alive until this
// completes. A read starts only once the previous chunk is fully written, so at most one buffer is
// held per direction.
asio::awaitable<void> plain_copy_one_way(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buf(kBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
  }
  boost::system::error_code ignored;
  // Passes the end of stream on. The error-code overload is used so that a peer already gone
  // doesn't throw.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The middle hop: accept one stream, then hand it to `relay` together with
// the sink's address.
using Relay = std::function<asio::awaitable<void>(tcp::socket, tcp::endpoint)>;

double one_stream_seconds(const Relay& relay) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back through local_endpoint(). Both acceptors
  // listen before any connect starts, so the three coroutines below may run in any order.
  tcp::acceptor middle(io, {asio::ip::address_v4::loopback(), 0});
  tcp::acceptor far(io, {asio::ip::address_v4::loopback(), 0});
  std::size_t received = 0;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto hop = [&]() -> asio::awaitable<void> {
          auto sock = co_await middle.async_accept(asio::use_awaitable);
          co_await relay(std::move(sock), far.local_endpoint());
        };
        auto count = [&]() -> asio::awaitable<void> { received = co_await sink(far); };
        // Waits for all three; if one throws, the others are cancelled. The detached spawn drops
        // the exception, but received then stays 0 and the check after run() reports it.
        co_await (send_all(middle.local_endpoint()) && hop() && count());
      },
      asio::detached);
  io.run();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (received != kStreamBytes) throw std::runtime_error("stream lost bytes");
  return seconds;
}

Relay plain_relay() {
  return [](tcp::socket client, tcp::endpoint to) -> asio::awaitable<void> {
    tcp::socket remote(co_await asio::this_coro::executor);
    co_await remote.async_connect(to, asio::use_awaitable);
    co_await (plain_copy_one_way(client, remote) && plain_copy_one_way(remote, client));
  };
}

Relay dispatch_relay(const dispatcher::TcpDispatcher& d) {
  // Captures the dispatcher by reference, so it must outlive the returned Relay.
  return [&d](tcp::socket client, tcp::endpoint to) -> asio::awaitable<void> {
    session::Session s;
    s.inbound_type = session::Type::Socks5;
    // Read before client is moved into the TcpStream below.
    auto peer = client.remote_endpoint();
    s.source = {peer.address(), peer.port()};
    s.destination = session::SocksAddr(to.address(), to.port());
    co_await d.dispatch_stream(std::move(s), std::make_unique<stream::TcpStream>(std::move(client)));
  };
}

void BM_RelayDispatchVsPlainCopy(benchmark::State& state) {
  dispatcher::TcpDispatcherParams params;
  params.outbounds = dispatcher::handler_map_lookup(std::make_shared<stream::HandlerMap>());
  params.router = router::Router::create({}).value();
  params.statistics = dispatcher::StatisticsManager::create();
  params.tcp_buffer_size = kBuffer;
  dispatcher::TcpDispatcher d(std::move(params));
  double plain = 0, dispatched = 0;
  for (auto _ : state) {
    // Both variants run in every iteration, so the reported time is their sum; the counters
    // separate them.
    plain += one_stream_seconds(plain_relay());
    dispatched += one_stream_seconds(dispatch_relay(d));
  }
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(kStreamBytes) / (1024.0 * 1024.0);
  state.counters["plain_MiBps"] = mib * n / plain;
  state.counters["dispatch_MiBps"] = mib * n / dispatched;
  // Both carry the same bytes, so throughputs divide as inverse times: 0.5 s plain over 0.625 s
  // dispatched gives 0.8.
  state.counters["ratio"] = plain / dispatched;
  // One dispatcher serves all iterations and plain copies bypass it, so its total must be exactly
  // n streams.
  if (d.params().statistics->upload_total() != kStreamBytes * static_cast<std::uint64_t>(n))
    state.SkipWithError("upload accounting is off");
}
BENCHMARK(BM_RelayDispatchVsPlainCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
