#pragma once
// For the throughput benchmarks: one side of a bulk echo over a ProxyStream,
// and a timed echo through an outbound handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::bench {

// Writes `block` until `total` bytes went out; false on an error.
inline boost::asio::awaitable<bool> write_bytes(engine::stream::ProxyStream& s, std::size_t total,
                                                const std::vector<std::uint8_t>& block) {
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    if (!co_await s.write(block)) co_return false;
  }
  co_return true;
}

// Reads until `total` bytes came in; false on an error or an early end.
inline boost::asio::awaitable<bool> read_bytes(engine::stream::ProxyStream& s, std::size_t total) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}

// Seconds for `total` bytes echoed through a stream that `handler` opens
// to a loopback TCP echo peer (written in blocks of `block` while the echo
// is read), or a negative value when it failed.
inline double timed_echo(const engine::stream::OutboundHandler& handler, std::size_t total, std::size_t block) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  const std::uint16_t echo = engine::test_support::start_tcp_echo(io);
  const std::vector<std::uint8_t> bytes(block, 0x42);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = engine::test_support::run(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        engine::session::Session s;
        s.destination = engine::session::SocksAddr(boost::asio::ip::make_address("127.0.0.1"), echo);
        auto tunnel = co_await handler.connect_stream(s, nullptr);
        if (!tunnel) {
          std::fprintf(stderr, "connect: %s\n", tunnel.error().message().c_str());
          co_return false;
        }
        auto [wrote, read] = co_await (write_bytes(**tunnel, total, bytes) && read_bytes(**tunnel, total));
        co_return wrote&& read;
      }(),
      std::chrono::seconds(120));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

// MiB/s of the best of `runs` timed echoes (0 when all failed).
inline double best_echo_rate(const engine::stream::OutboundHandler& handler, std::size_t total, std::size_t block,
                             int runs = 3) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double s = timed_echo(handler, total, block);
    if (s > 0) best = std::max(best, static_cast<double>(total) / s / (1024 * 1024));
  }
  return best;
}

// As best_echo_rate, for an outbound whose connection keeps background
// tasks on the context after a transfer (the QUIC outbounds): each run has
// a handler of its own from `make`, made and dropped within the run's
// context, is timed inside its own task, and the context stops when that
// task ends.
inline double best_task_echo_rate(const std::function<std::shared_ptr<engine::stream::OutboundHandler>()>& make,
                                  std::size_t total, std::size_t block, int runs = 3) {
  using namespace boost::asio::experimental::awaitable_operators;
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    boost::asio::io_context io;
    const std::uint16_t echo = engine::test_support::start_tcp_echo(io);
    const auto made = make();
    if (!made) return 0;
    const auto& handler = *made;
    auto transfer = [&]() -> boost::asio::awaitable<double> {
      const std::vector<std::uint8_t> bytes(block, 0x42);
      const auto start = std::chrono::steady_clock::now();
      engine::session::Session s;
      s.destination = engine::session::SocksAddr(boost::asio::ip::make_address("127.0.0.1"), echo);
      auto tunnel = co_await handler.connect_stream(s, nullptr);
      if (!tunnel) {
        std::fprintf(stderr, "connect: %s\n", tunnel.error().message().c_str());
        co_return -1.0;
      }
      auto [wrote, read] = co_await (write_bytes(**tunnel, total, bytes) && read_bytes(**tunnel, total));
      co_await handler.notify_idle();
      if (!wrote || !read) co_return -1.0;
      co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::optional<double> seconds;
    boost::asio::co_spawn(io, transfer(), [&](std::exception_ptr e, double value) {
      if (!e) seconds = value;
      io.stop();
    });
    io.run_for(std::chrono::seconds(300));
    if (seconds && *seconds > 0) best = std::max(best, static_cast<double>(total) / *seconds / (1024 * 1024));
  }
  return best;
}

}  // namespace vexo::bench
