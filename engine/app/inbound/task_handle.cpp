#include "engine/app/inbound/task_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog("vexo_wg_core::inbound");
}

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  // The task's own executor: the signal is emitted there only, since the
  // task's operations connect to it there.
  const asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::mutex mutex;  // held only to read or change the two below
  bool finished = false;
  // Timers of wait_finished callers, each woken on its own executor when
  // the task ends.
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters;

  void finish() {
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> wake;
    {
      std::lock_guard lock(mutex);
      finished = true;
      wake.swap(waiters);
    }
    for (auto& [ex, weak] : wake) {
      asio::dispatch(ex, [weak = std::move(weak)] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }
  bool is_finished() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  auto state = handle.state_;
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   state->finish();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // An aborted task ends with operation_aborted: nothing to report.
                     if (e.code() != asio::error::operation_aborted)
                       kLog.warn(std::string("listener task failed: ") + e.what());
                   } catch (const std::exception& e) {
                     kLog.warn(std::string("listener task failed: ") + e.what());
                   } catch (...) {
                     kLog.warn("listener task failed");
                   }
                 }));
  return handle;
}

bool TaskHandle::is_finished() const { return state_ && state_->is_finished(); }

void TaskHandle::abort() const {
  if (!state_ || state_->is_finished()) return;
  asio::dispatch(state_->executor, [state = state_] {
    if (!state->is_finished()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::wait_finished(std::chrono::milliseconds limit) const {
  if (!state_) co_return;
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  bool finished = false;
  {
    std::lock_guard lock(state->mutex);
    finished = state->finished;
    if (!finished) state->waiters.emplace_back(executor, timer);
  }
  if (finished) co_return;
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace vexo::engine::inbound
