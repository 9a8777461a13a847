#pragma once
// Shared by the tunnel tests: an io_context on a thread of its own, a
// watch on the log lines, and a bounded pop from a tunnel channel.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/wg/wireguard_tunnel.hpp"

namespace vexo::engine::proxy::wg::testing_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr auto kTunnelTestWait = 5s;

// Polls `done` until it holds (true) or the wait is over (false).
template <typename Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + kTunnelTestWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An io_context run by a thread of its own; work is handed over by post and
// waited for, so that every asio object is made and destroyed inside run.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  template <typename F>
  void run(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kTunnelTestWait), std::future_status::ready);
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Log lines seen while it lives (any thread).
class LogWatch {
 public:
  LogWatch() {
    log::set_max_level(log::Level::Trace);
    id_ = log::add_sink([this](const log::Event& e) {
      std::lock_guard lock(mutex_);
      lines_.push_back(e.message);
    });
  }
  ~LogWatch() {
    log::remove_sink(id_);
    log::set_max_level(log::Level::Info);
  }
  bool seen(std::string_view line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool wait_for(std::string_view line) {
    return eventually([&] { return seen(line); });
  }
  std::size_t count_starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  log::SinkId id_ = 0;
};

// The channel's next packet, or none within the wait (the channel is then
// closed, so that no pop outlives the test).
inline std::optional<TunnelPacket> pop_within(IoThread& io, TunnelPacketQueue& queue) {
  auto next = asio::co_spawn(io.io(), queue.pop(), asio::use_future);
  if (next.wait_for(kTunnelTestWait) != std::future_status::ready) {
    queue.close();
    next.wait();
    return std::nullopt;
  }
  return next.get();
}

inline bool wait_finished(const WireguardTunnel& tunnel) {
  return eventually([&] { return tunnel.finished(); });
}

// Starts a tunnel on the thread's io_context over the socket `open` makes
// there (connected to `endpoint`).
template <typename Open>
std::unique_ptr<WireguardTunnel> start_tunnel(IoThread& io, WireguardTunnelConfig config,
                                              const asio::ip::udp::endpoint& endpoint, Open open) {
  std::unique_ptr<WireguardTunnel> tunnel;
  io.run([&] { tunnel = WireguardTunnel::start(io.io().get_executor(), std::move(config), endpoint, open(io.io())); });
  return tunnel;
}

// Stops the tunnel, waits for its tasks and destroys it inside run.
inline void stop_tunnel(IoThread& io, std::unique_ptr<WireguardTunnel>& tunnel) {
  if (!tunnel) return;
  tunnel->stop();
  EXPECT_TRUE(wait_finished(*tunnel)) << "the tunnel's tasks did not end";
  io.run([&] { tunnel.reset(); });
}

}  // namespace vexo::engine::proxy::wg::testing_support
