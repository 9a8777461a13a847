#pragma once
// The re-test after a network move: when the computer reports a new
// network, the running engine is asked, once the reports have settled for a
// second, to measure the automatic group's members again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records/wg_error.hpp"

namespace vexo::core::auto_group {

using records::WgError;

// The identity of the current network, 0 while there is none. Every report
// wakes every subscriber; reports made while one was busy merge into one
// wake, after which it reads the latest value.
//
// A subscription remembers the last report it took. Waking and taking are
// separate steps, so a wait that loses a race against a timer never
// swallows a report: the next look still finds it.
class NetworkChangeSignal {
 public:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  class Subscription {
   public:
    // Waits until a report not yet taken exists; false when the signal
    // closed or the wait was cancelled. Takes nothing.
    boost::asio::awaitable<bool> wait();
    // A report not yet taken exists.
    bool pending() const;
    // Marks every report so far as taken and gives the latest value.
    std::uint64_t take();

   private:
    friend class NetworkChangeSignal;
    std::shared_ptr<Wake> wake_;
    NetworkChangeSignal* signal_ = nullptr;
    std::uint64_t seen_ = 0;
  };

  Subscription subscribe(boost::asio::any_io_executor executor);
  void report(std::uint64_t network);
  void close();
  std::uint64_t current() const { return value_.load(); }

 private:
  std::atomic<std::uint64_t> value_{0};
  // Raised by every report, under the mutex together with the value.
  std::atomic<std::uint64_t> reports_{0};
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Wake>> subscribers_;
};

// The process-wide signal behind the engine adapter's network reports.
NetworkChangeSignal& network_change_signal();

// A fired signal ends the task at once.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::any_io_executor executor);
  void fire();
  bool fired() const { return fired_.load(); }
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  NetworkChangeSignal::Wake wake_;
};

struct ProbeRequest {
  std::string pipe;
  std::string secret;
  std::string group;
  std::string url;
  std::uint32_t timeout_ms = 5000;
};
// A delay test through the running engine's controller: the delay or the
// failure.
using ProbeDelay = std::function<boost::asio::awaitable<std::expected<std::uint32_t, WgError>>(ProbeRequest)>;

struct ReprobeSetup {
  std::string pipe;
  std::string secret;
  std::string group;
  ProbeDelay probe_delay;
  std::shared_ptr<ShutdownSignal> shutdown;
  // How long the reports must stay quiet before the test.
  std::chrono::steady_clock::duration settle = std::chrono::seconds(1);
};

boost::asio::awaitable<void> reprobe_after_network_move(NetworkChangeSignal::Subscription network, ReprobeSetup setup);

// Subscribes to `network` now (earlier reports do not count) and starts the
// task on `runtime`.
void spawn_auto_group_reprobe(boost::asio::any_io_executor runtime, NetworkChangeSignal& network, ReprobeSetup setup);

}  // namespace vexo::core::auto_group
