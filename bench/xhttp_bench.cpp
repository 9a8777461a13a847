// Bulk transfer through the XHTTP layer to our XHTTP test server, which
// relays each session to a loopback TCP echo peer: stream-one on a pooled
// connection and packet-up, beside the plain HTTP/2 transport to the same
// server over the same loopback in the same run. Each transfer writes
// 32 MiB while reading its echo; the best of three runs counts. Prints the
// rates and the ratios of the XHTTP modes to HTTP/2.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bulk_transfer.hpp"
#include "engine/proxy/transport/h2/h2_transport.hpp"
#include "engine/proxy/transport/xhttp/xhttp_opts.hpp"
#include "engine/proxy/transport/xhttp/xhttp_test_server.hpp"
#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace transport = vexo::engine::proxy::transport;
namespace xhttp = transport::xhttp;
namespace stream = vexo::engine::stream;
namespace session = vexo::engine::session;
using Bytes = std::vector<std::uint8_t>;

// Each byte crosses the loopback out and back, but best_rate divides by this figure once, so a
// printed rate is payload in one direction.
constexpr std::size_t kBytes = 32 * 1024 * 1024;
constexpr std::size_t kWrite = 64 * 1024;

// Opens the raw loopback connection under every layer. A failed connect comes back as an error
// value, which the callers turn into a failed transfer.
asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> dial(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(session::IoError::other(ec.message()));
  // Without this, Nagle's algorithm could hold back small writes until earlier ones are
  // acknowledged, and the figures would show that wait instead of the layer's cost.
  socket.set_option(asio::ip::tcp::no_delay(true));
  co_return std::make_unique<stream::TcpStream>(std::move(socket));
}

enum class Way { H2, StreamOnePooled, PacketUp };

// Seconds for one transfer, or a negative value when it failed.
double transfer(Way way) {
  // Every transfer has its own context, echo peer, server and layer, so no pooled connection
  // carries over from an earlier run. The context is declared first and so destroyed last, after
  // the server and layer that use it.
  asio::io_context io;
  const std::uint16_t echo = vexo::engine::test_support::start_tcp_echo(io);
  auto server = xhttp::XhttpTestServer::start(io.get_executor(), {.base = "/x/", .target_port = echo});
  transport::StreamTransportPtr layer;
  if (way == Way::H2) {
    layer = transport::h2::make_h2_transport(transport::h2::H2Options{{"localhost"}, "/x/", {}});
  } else {
    xhttp::XhttpOpt opt;
    opt.mode = way == Way::PacketUp ? "packet-up" : "stream-one";
    opt.path = "/x/";
    // value() throws if the options are refused, so a bad mode or path ends the benchmark instead
    // of counting as a slow run.
    layer = xhttp::make_xhttp_transport(xhttp::build_xhttp_options(opt).value());
  }
  const Bytes block(kWrite, 0x42);
  const std::uint16_t port = server->port();
  // The clock starts before the dial, so connecting and setting up the layer count in the time,
  // while starting the server does not.
  const auto start = std::chrono::steady_clock::now();
  // The coroutine's lambda is a temporary that lives until run returns, which keeps its captures
  // by reference valid throughout.
  const bool ok = vexo::engine::test_support::run(
      io,
      [&]() -> asio::awaitable<bool> {
        stream::ProxyStreamPtr s;
        if (way == Way::StreamOnePooled) {
          // Named first (GCC 12).
          const transport::PoolKey key;
          // The pool gets a way to dial instead of a connected socket; the other two ways dial
          // first and wrap the result.
          auto dial_port = [port] { return dial(port); };
          auto got = co_await layer->pooled()->get(key, dial_port);
          if (!got) co_return false;
          s = std::move(got->stream);
        } else {
          auto tcp = co_await dial(port);
          if (!tcp) co_return false;
          auto wrapped = co_await layer->proxy_stream(std::move(*tcp));
          if (!wrapped) co_return false;
          s = std::move(*wrapped);
        }
        auto writing = vexo::bench::write_bytes(*s, kBytes, block);
        auto reading = vexo::bench::read_bytes(*s, kBytes);
        // Both directions must run at once: with nobody reading the echo, the buffers on the way
        // could fill and stall the writer. A false result from one side does not cancel the other,
        // so both flags are checked afterwards.
        auto both = std::move(writing) && std::move(reading);
        auto [wrote, read] = co_await std::move(both);
        co_return wrote&& read;
      }(),
      std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // pooled() may be null, hence the check. Idle connections are closed while the server is still
  // there.
  if (layer->pooled()) layer->pooled()->close_idle();
  server->stop();
  return ok ? seconds : -1;
}

// Returns 0 when all three runs failed. A run of 0.25 s gives 32 / 0.25 = 128 MiB/s.
double best_rate(Way way) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = transfer(way);
    if (s > 0) best = std::max(best, static_cast<double>(kBytes) / s / (1024 * 1024));
  }
  return best;
}

}  // namespace

int main() {
  const double h2 = best_rate(Way::H2);
  const double one = best_rate(Way::StreamOnePooled);
  const double up = best_rate(Way::PacketUp);
  std::printf("32 MiB echoed through each layer (MiB/s, best of 3)\n");
  std::printf("  %-26s %8.1f\n", "h2 transport", h2);
  // A failed HTTP/2 baseline prints a ratio of 0.00 instead of dividing by zero.
  std::printf("  %-26s %8.1f   %.2fx of h2\n", "xhttp stream-one, pooled", one, h2 > 0 ? one / h2 : 0.0);
  std::printf("  %-26s %8.1f   %.2fx of h2\n", "xhttp packet-up", up, h2 > 0 ? up / h2 : 0.0);
  return h2 > 0 && one > 0 && up > 0 ? 0 : 1;
}
