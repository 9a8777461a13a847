/*
 * Tells coroutines that the network has changed and, once it has settled, has the engine test the
 * group's servers again. A report stores the network's value, raises a counter and wakes the
 * subscribers; each subscription remembers the count it has seen, so several reports merge into
 * one look at the newest value. The re-test task waits for a usable network, lets it settle, sends
 * the probe and starts over. Shutdown is raced against each of its waits, so it can end the task
 * at any of them.
 */
#include "core/auto_group/reprobe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "core/auto_group/auto_yaml.hpp"
#include "base/log/log.hpp"

namespace vexo::core::auto_group {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::auto_group::reprobe"};
// Errors come back as values, so a closed channel or a cancelled wait does not throw.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The count is checked before the channel, so a report not yet taken is still delivered after a
// close; false comes only when nothing is pending.
asio::awaitable<bool> NetworkChangeSignal::Subscription::wait() {
  // A stale wake (of a report already taken) only makes one more look.
  while (!pending()) {
    auto [ec] = co_await wake_->async_receive(kAsTuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Compares counts and not values, so leaving a network and coming back to it still counts as a
// change.
bool NetworkChangeSignal::Subscription::pending() const { return signal_->reports_.load() != seen_; }

std::uint64_t NetworkChangeSignal::Subscription::take() {
  // The lock keeps the count and the value together. Without it a report between the two reads
  // could be returned now and still count as pending.
  std::lock_guard lock(signal_->mutex_);
  seen_ = signal_->reports_.load();
  return signal_->value_.load();
}

NetworkChangeSignal::Subscription NetworkChangeSignal::subscribe(asio::any_io_executor executor) {
  Subscription sub;
  // Room for one wake: a report made while nobody waits is kept, and further ones need no place of
  // their own. After three reports a single take() sees the third value and clears them all.
  sub.wake_ = std::make_shared<Wake>(executor, 1);
  sub.signal_ = this;
  std::lock_guard lock(mutex_);
  // Reports made before this point do not count as pending. The count is read under the lock that
  // also guards the list, so no report can fall between the two.
  sub.seen_ = reports_.load();
  if (closed_) {
    sub.wake_->close();
  } else {
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    subscribers_.push_back(sub.wake_);
  }
  return sub;
}

void NetworkChangeSignal::report(std::uint64_t network) {
  std::lock_guard lock(mutex_);
  value_.store(network);
  // Counted before the wakes are sent, so a woken subscriber finds the report pending.
  reports_.fetch_add(1);
  for (const auto& weak : subscribers_) {
    // A wake already waiting absorbs this one.
    if (auto wake = weak.lock()) wake->try_send(boost::system::error_code{});
  }
}

void NetworkChangeSignal::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& weak : subscribers_) {
    if (auto wake = weak.lock()) wake->close();
  }
  subscribers_.clear();
}

NetworkChangeSignal& network_change_signal() {
  // Never destroyed, so threads and subscriptions that still use it while the process exits do not
  // reach a dead object.
  static NetworkChangeSignal* signal = new NetworkChangeSignal();
  return *signal;
}

// Nothing is ever sent through this channel; closing it is what wakes the waiters, including those
// that come later.
ShutdownSignal::ShutdownSignal(asio::any_io_executor executor) : wake_(executor, 0) {}

void ShutdownSignal::fire() {
  // Set before the close, so whoever wakes already sees fired() as true.
  fired_.store(true);
  wake_.close();
}

asio::awaitable<void> ShutdownSignal::wait() {
  if (fired()) co_return;
  co_await wake_.async_receive(kAsTuple);
}

asio::awaitable<void> reprobe_after_network_move(NetworkChangeSignal::Subscription network, ReprobeSetup setup) {
  auto executor = co_await asio::this_coro::executor;
  ShutdownSignal& shutdown = *setup.shutdown;
  for (;;) {
    // Waiting for a usable network.
    auto woke = co_await (shutdown.wait() || network.wait());
    // The order matters: if shutdown won the race, the variant holds no second value and std::get
    // would throw.
    if (shutdown.fired() || !std::get<1>(woke)) co_return;
    // Zero stands for no network, so there is nothing to test yet.
    if (network.take() == 0) continue;

    // Settling: each further report starts the wait again, a lost network
    // cancels it. The reports are looked at after the wait whichever branch
    // ended it, so one that came with the end of the timer counts.
    bool test = false;
    // With a settle time of 3 s, reports at 0 s and 2 s lead to one test at 5 s.
    for (;;) {
      asio::steady_timer timer(executor, setup.settle);
      auto settled = co_await (shutdown.wait() || network.wait() || timer.async_wait(kAsTuple));
      if (shutdown.fired()) co_return;
      if (settled.index() == 1 && !std::get<1>(settled)) co_return;  // the signal closed
      if (!network.pending()) {
        test = true;
        break;
      }
      if (network.take() == 0) break;
    }
    if (!test) continue;

    kLog.info("vexo-auto: the network moved; re-testing the servers");
    ProbeRequest request{setup.pipe, setup.secret, setup.group, std::string(kAutoGroupTestUrl), 5000};
    // Shutdown also cancels a running probe. A report that arrives during the probe stays pending,
    // so the next wait returns at once and it is not lost.
    auto answer = co_await (shutdown.wait() || setup.probe_delay(std::move(request)));
    if (shutdown.fired()) co_return;
    const auto& result = std::get<1>(answer);
    if (!result) kLog.warn("vexo-auto: the re-test after a network move failed", {{"error", result.error().display()}});
  }
}

// The subscription keeps a plain pointer to `network`, which has to outlive the task. It is made
// before the spawn, so a report that comes before the task first runs is not missed.
void spawn_auto_group_reprobe(asio::any_io_executor runtime, NetworkChangeSignal& network, ReprobeSetup setup) {
  auto strand = asio::make_strand(runtime);
  auto subscription = network.subscribe(strand);
  asio::co_spawn(strand, reprobe_after_network_move(std::move(subscription), std::move(setup)), asio::detached);
}

}  // namespace vexo::core::auto_group
