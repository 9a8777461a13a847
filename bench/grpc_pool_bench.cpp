// 200 sequential gRPC calls through the gRPC layer to our gun server, which
// relays each to a loopback TCP echo peer: with the layer's connection pool
// (the carrier's pooled path) and without it (a TCP connection and an
// HTTP/2 handshake per call). Each call writes 1 KiB and reads it back.
// Reports the wall time per call and the connections the server accepted.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <vector>

#include "engine/proxy/transport/grpc/grpc_test_server.hpp"
#include "engine/proxy/transport/grpc/grpc_transport.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace transport = vexo::engine::proxy::transport;
namespace stream = vexo::engine::stream;
namespace session = vexo::engine::session;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCalls = 200;

asio::awaitable<bool> one_call(stream::ProxyStream& s, const Bytes& payload) {
  auto wrote = co_await s.write(payload);
  if (!wrote) co_return false;
  Bytes got;
  Bytes buf(4096);
  while (got.size() < payload.size()) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return false;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  auto down = co_await s.shutdown();
  co_return down.has_value() && got == payload;
}

void calls(benchmark::State& state, bool pooled) {
  for (auto _ : state) {
    asio::io_context io;
    const std::uint16_t echo = vexo::engine::test_support::start_tcp_echo(io);
    auto server = transport::grpc::GrpcTestServer::start(io.get_executor(), {.target_port = echo});
    auto transport = transport::grpc::make_grpc_transport(
        transport::grpc::build_grpc_options(transport::grpc::GrpcOpt{"bench"}, "relay.example", "x").value());
    const session::SocketAddr addr{asio::ip::address_v4::loopback(), server->port()};
    // As the engine's direct connector dials: without Nagle's delay.
    transport::PoolDial dial = [addr]() -> asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(addr.ip, addr.port),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(session::IoError::other(ec.message()));
      socket.set_option(asio::ip::tcp::no_delay(true));
      co_return std::make_unique<stream::TcpStream>(std::move(socket));
    };
    const Bytes payload(1024, 0x42);
    const auto start = std::chrono::steady_clock::now();
    const int ok = vexo::engine::test_support::run(
        io,
        [&]() -> asio::awaitable<int> {
          int good = 0;
          for (int i = 0; i < kCalls; ++i) {
            stream::ProxyStreamPtr s;
            if (pooled) {
              const transport::PoolKey key;  // named (GCC 12)
              auto got = co_await transport->pooled()->get(key, dial);
              if (got) s = std::move(got->stream);
            } else {
              auto tcp = co_await dial();
              if (tcp) {
                auto wrapped = co_await transport->proxy_stream(std::move(*tcp));
                if (wrapped) s = std::move(*wrapped);
              }
            }
            if (s && co_await one_call(*s, payload)) ++good;
          }
          co_return good;
        }(),
        std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["ok_calls"] = ok;
    state.counters["dials"] = static_cast<double>(server->connections().size());
    state.counters["ms_per_call"] = seconds * 1000 / kCalls;
    transport->pooled()->close_idle();
    server->stop();
  }
}

BENCHMARK_CAPTURE(calls, pool_on, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(calls, pool_off, false)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
