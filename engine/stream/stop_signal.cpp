/*
 * Copies of a signal share one mutex-guarded state holding a flag and a map of callbacks.
 * Cancelling sets the flag and runs the callbacks once, on the cancelling thread. A child
 * registers a callback that cancels it in turn, so cancellation travels down the tree; a waiting
 * coroutine registers one that posts a timer wake-up to its own executor.
 */
#include "engine/stream/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vexo::engine::stream {

namespace asio = boost::asio;

struct StopSignal::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> on_cancel;
  // The signal whose cancellation reaches this one, and the key of that
  // callback there.
  std::weak_ptr<State> parent;
  std::uint64_t id_in_parent = 0;

  // Runs `fn` at cancellation; false (and `fn` not kept) when already cancelled.
  bool add(std::uint64_t& id, std::function<void()> fn) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    // Ids are not reused, so a late remove cannot hit another callback.
    id = next_id++;
    on_cancel.emplace(id, std::move(fn));
    return true;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex);
    on_cancel.erase(id);
  }
  void cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      // Taken out under the lock but run after it is released, since callbacks lock other states
      // and may lead back to this one.
      callbacks.swap(on_cancel);
    }
    for (auto& [id, fn] : callbacks) fn();
  }
  bool is_cancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::link(const std::shared_ptr<State>& parent, const std::shared_ptr<State>& child) {
  // Weak, so a parent does not keep its children alive.
  std::weak_ptr<State> weak = child;
  std::uint64_t id = 0;
  if (!parent->add(id, [weak] {
        if (auto s = weak.lock()) s->cancel();
      })) {
    child->cancel();
    return;
  }
  std::lock_guard lock(child->mutex);
  child->parent = parent;
  child->id_in_parent = id;
}

StopSignal StopSignal::child() const {
  auto child_state = std::make_shared<State>();
  link(state_, child_state);
  return StopSignal(std::move(child_state));
}

void StopSignal::move_under(const StopSignal& parent) const {
  std::shared_ptr<State> old;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    old = std::exchange(state_->parent, {}).lock();
    id = state_->id_in_parent;
  }
  // Called with this state's lock released, so two states are never locked together here. If the
  // old parent was already cancelled, its map is empty and this does nothing.
  if (old) old->remove(id);
  link(parent.state_, state_);
}

void StopSignal::cancel() const { state_->cancel(); }

bool StopSignal::is_cancelled() const { return state_->is_cancelled(); }

asio::awaitable<void> StopSignal::wait() const {
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  // Serves as an event: it is meant to end by cancellation, not expiry.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::uint64_t id = 0;
  // The timer is touched only on its own executor.
  if (!state->add(id, [executor, weak = std::weak_ptr<asio::steady_timer>(timer)] {
        asio::post(executor, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      })) {
    co_return;
  }
  // Checking first catches a cancel that came after add. A later one posts its wake-up, which
  // cannot run before this coroutine suspends in async_wait.
  while (!state->is_cancelled()) {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec != asio::error::operation_aborted) continue;
    // Either the signal fired or the waiting task was cancelled; both end
    // the wait.
    break;
  }
  state->remove(id);
}

}  // namespace vexo::engine::stream
