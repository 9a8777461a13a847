#pragma once
// A latest-value channel: the sender replaces the value, every receiver
// reads the most recent one. The inbound manager keeps the sending side of
// a Shadowsocks or AnyTLS listener's user list, so a provider can change
// the users without a restart; the handler keeps the receiving side.
// Receivers can wait for the next value (wait_newer), also from a strand
// other than the sender's.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/session/credential.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::proxy::inbound {

template <typename T>
class LatestValueReceiver;

template <typename T>
class LatestValueSender {
 public:
  LatestValueSender() = default;
  LatestValueSender(const LatestValueSender& other) : state_(other.state_) { attach(); }
  LatestValueSender(LatestValueSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  LatestValueSender& operator=(LatestValueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // The last sender's end wakes the waiting receivers: the value can no
  // longer change.
  ~LatestValueSender() {
    if (!state_) return;
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->waiters.take();
    }
    wake.run();
  }

  // Replaces the value. False when no receiver is left (the value is then
  // still stored, but nobody will read it).
  bool send(T value) const {
    if (!state_) return false;
    stream::WaitPoints::Wakeups wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->waiters.take();
    }
    wake.run();
    return has_receivers();
  }
  bool has_receivers() const { return state_ && state_->receivers.load() > 0; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<LatestValueSender<U>, LatestValueReceiver<U>> make_latest_value_channel(U initial);
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::atomic<std::size_t> receivers{0};
    std::size_t senders = 1;  // under the mutex
    stream::WaitPoints waiters;
  };
  friend class LatestValueReceiver<T>;
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<State> state_;
};

template <typename T>
class LatestValueReceiver {
 public:
  LatestValueReceiver() = default;
  LatestValueReceiver(const LatestValueReceiver& other) : state_(other.state_) { attach(); }
  LatestValueReceiver(LatestValueReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  LatestValueReceiver& operator=(LatestValueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~LatestValueReceiver() {
    if (state_) --state_->receivers;
  }

  // A copy of the most recent value.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // Counts the values sent so far (0 for the initial one).
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // Waits until a value newer than version `seen` was sent and answers its
  // version; none once every sender is gone without one. The waiting task
  // must run on a strand (WaitPoints).
  boost::asio::awaitable<std::optional<std::uint64_t>> wait_newer(std::uint64_t seen) const {
    std::optional<std::uint64_t> newer;
    const std::shared_ptr<State> state = state_;
    co_await stream::wait_until(state->mutex, state->waiters, [&] {
      if (state->version > seen) newer = state->version;
      return newer.has_value() || state->senders == 0;
    });
    co_return newer;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<LatestValueSender<U>, LatestValueReceiver<U>> make_latest_value_channel(U initial);
  using State = typename LatestValueSender<T>::State;
  explicit LatestValueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
  void attach() {
    if (state_) ++state_->receivers;
  }
  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<LatestValueSender<T>, LatestValueReceiver<T>> make_latest_value_channel(T initial) {
  LatestValueSender<T> sender;
  sender.state_ = std::make_shared<typename LatestValueSender<T>::State>();
  sender.state_->value = std::move(initial);
  LatestValueReceiver<T> receiver(sender.state_);
  return {std::move(sender), std::move(receiver)};
}

using UsersSender = LatestValueSender<std::vector<session::Credential>>;
using UsersReceiver = LatestValueReceiver<std::vector<session::Credential>>;

// Hands each user list newer than version `seen` to `changed` until
// cancelled; once no sender is left the list cannot change, and it only
// waits to be cancelled (so a listener's accept loop beside it goes on).
boost::asio::awaitable<void> follow_users(UsersReceiver users, std::uint64_t seen,
                                          std::function<void(const std::vector<session::Credential>&)> changed);

}  // namespace vexo::engine::proxy::inbound
