// Memory per idle connection: N client connections on loopback, each
// accepted by a test inbound, carried by TCP dispatch through DIRECT to a
// loopback server that accepts and holds them without sending a byte. The
// resident set of the dispatching process is read before the first
// connection and once all are established and idle; the counter
// "bytes_per_conn" is the growth divided by N, also printed as a line of its
// own. An idle relayed connection should cost under 16 KiB.
//
// The clients and the far server live in a forked child so that the
// measured process holds only what dispatch holds (two sockets per
// connection) and the descriptor limit stretches to more connections.

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/dispatcher/tcp_dispatch.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/app/router/router.hpp"
#include "engine/stream/strand.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/loopback.hpp"
#include "platform/process.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace vexo::engine;

constexpr std::size_t kWantedConnections = 10000;
// Descriptors each connection costs the dispatching process: the inbound's
// accepted socket and DIRECT's outbound socket.
constexpr std::size_t kFdsPerConnection = 2;
// Left over for stdio, pipes, epoll, listeners and the like.
constexpr std::size_t kFdReserve = 64;

std::size_t raise_fd_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<std::size_t>(lim.rlim_cur);
}

bool write_byte(int fd, char c) { return ::write(fd, &c, 1) == 1; }
bool read_byte(int fd, char& c) { return ::read(fd, &c, 1) == 1; }

// The child: the far server holds every accepted connection until the relay
// closes it; the clients connect once told to, report when the far server
// holds all of them, and close when told to.
[[noreturn]] void run_peers(int far_fd, std::uint16_t middle_port, std::size_t n, int from_parent, int to_parent) {
  asio::io_context io;
  tcp::acceptor far(io, tcp::v4(), far_fd);
  asio::posix::stream_descriptor control(io, from_parent);
  std::size_t held = 0;
  bool reported = false;
  auto maybe_report = [&] {
    if (!reported && held == n) {
      reported = true;
      write_byte(to_parent, 'R');
    }
  };

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < n; ++i) {
          auto [ec, sock] = co_await far.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          ++held;
          maybe_report();
          asio::co_spawn(
              io,
              [s = std::move(sock)]() mutable -> asio::awaitable<void> {
                std::array<char, 64> buf;
                for (;;) {
                  auto [rec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                  if (rec) break;
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  std::vector<tcp::socket> clients;
  clients.reserve(n);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char c = 0;
        co_await asio::async_read(control, asio::buffer(&c, 1), asio::use_awaitable);  // go
        const tcp::endpoint middle(asio::ip::address_v4::loopback(), middle_port);
        for (std::size_t i = 0; i < n; ++i) {
          tcp::socket s(io);
          auto [ec] = co_await s.async_connect(middle, asio::as_tuple(asio::use_awaitable));
          if (ec) {
            std::fprintf(stderr, "client connect %zu failed: %s\n", i, ec.message().c_str());
            _exit(2);
          }
          clients.push_back(std::move(s));
        }
        co_await asio::async_read(control, asio::buffer(&c, 1), asio::use_awaitable);  // close
        for (auto& s : clients) {
          boost::system::error_code ignored;
          s.close(ignored);
        }
        far.close();
      },
      asio::detached);

  io.run();
  _exit(0);
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  const std::size_t limit = raise_fd_limit();
  std::size_t n = kWantedConnections;
  if (limit < kFdReserve + n * kFdsPerConnection) {
    n = limit > kFdReserve ? (limit - kFdReserve) / kFdsPerConnection : 0;
    std::printf("note: descriptor limit %zu allows %zu connections, not %zu\n", limit, n, kWantedConnections);
  }
  if (n == 0) {
    state.SkipWithError("descriptor limit too low");
    return;
  }

  for (auto _ : state) {
    std::uint16_t middle_port = 0, far_port = 0;
    const int middle_fd = test_support::loopback_listener(middle_port, 4096);
    const int far_fd = test_support::loopback_listener(far_port, 4096);
    if (middle_fd < 0 || far_fd < 0) {
      state.SkipWithError("loopback setup failed");
      return;
    }
    const auto peers = test_support::fork_with_pipes([&](int from_parent, int to_parent) {
      ::close(middle_fd);
      run_peers(far_fd, middle_port, n, from_parent, to_parent);
    });
    ::close(far_fd);
    if (!peers) {
      state.SkipWithError("fork failed");
      return;
    }
    const pid_t child = peers->pid;
    const int to_child = peers->to_child;
    const int from_child = peers->from_child;

    dispatcher::TcpDispatcherParams params;
    params.outbounds = dispatcher::handler_map_lookup(std::make_shared<stream::HandlerMap>());
    params.router = router::Router::create({}).value();
    params.statistics = dispatcher::StatisticsManager::create();
    // Setting up every connection must not outlast the idle timer.
    params.relay_limits.idle = std::chrono::minutes(30);
    dispatcher::TcpDispatcher d(std::move(params));
    const tcp::endpoint far_end(asio::ip::address_v4::loopback(), far_port);

    asio::io_context io;
    tcp::acceptor middle(io, tcp::v4(), middle_fd);
    std::atomic<std::size_t> active{0};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < n; ++i) {
            // As the engine's listeners do: each connection on a strand of
            // its own, its socket bound to it (the strand is counted too).
            auto strand = stream::new_strand(io.get_executor());
            auto [ec, sock] = co_await middle.async_accept(strand, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            active.fetch_add(1);
            asio::co_spawn(
                strand,
                [&, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                  session::Session sess;
                  sess.inbound_type = session::Type::Socks5;
                  boost::system::error_code ignored;
                  auto peer = s.remote_endpoint(ignored);
                  sess.source = {peer.address(), peer.port()};
                  sess.destination = session::SocksAddr(far_end.address(), far_end.port());
                  co_await d.dispatch_stream(std::move(sess), std::make_unique<stream::TcpStream>(std::move(s)));
                  active.fetch_sub(1);
                },
                asio::detached);
          }
        },
        asio::detached);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    // Let the loop settle so its own first allocations are not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t before = static_cast<std::size_t>(vexo::platform::resident_memory_bytes().value_or(0));
    char c = 0;
    write_byte(to_child, 'G');
    const bool ready = read_byte(from_child, c) && c == 'R';
    // The far server has accepted all; give the last relays a moment to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t after = static_cast<std::size_t>(vexo::platform::resident_memory_bytes().value_or(0));

    write_byte(to_child, 'C');
    int status = 0;
    ::waitpid(child, &status, 0);
    while (active.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    guard.reset();
    io.stop();
    runner.join();
    ::close(to_child);
    ::close(from_child);

    if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("peers did not all connect");
      return;
    }
    const double growth = static_cast<double>(after) - static_cast<double>(before);
    state.counters["connections"] = static_cast<double>(n);
    state.counters["rss_before_MiB"] = static_cast<double>(before) / (1024.0 * 1024.0);
    state.counters["rss_after_MiB"] = static_cast<double>(after) / (1024.0 * 1024.0);
    state.counters["bytes_per_conn"] = growth / static_cast<double>(n);
    std::printf(
        "idle relayed connection: %.0f bytes resident each (%zu connections, %.1f MiB in all); "
        "the aim is under 16384\n",
        growth / static_cast<double>(n), n, growth / (1024.0 * 1024.0));
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
