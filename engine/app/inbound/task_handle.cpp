#include "engine/app/inbound/task_handle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <vector>

#include "core/log/log.hpp"

namespace vexo::engine::inbound {

namespace asio = boost::asio;

namespace {
constexpr log::Logger kLog("vexo_wg_core::inbound");
}

struct TaskHandle::State {
  asio::cancellation_signal signal;
  bool finished = false;
  // Timers of wait_finished callers, woken when the task ends.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  auto state = handle.state_;
  asio::co_spawn(executor, std::move(work),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                   state->finished = true;
                   for (auto& w : state->waiters) {
                     if (auto t = w.lock()) t->cancel();
                   }
                   state->waiters.clear();
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     // An aborted task ends with operation_aborted: nothing to report.
                     if (e.code() != asio::error::operation_aborted) kLog.warn(std::string("listener task failed: ") + e.what());
                   } catch (const std::exception& e) {
                     kLog.warn(std::string("listener task failed: ") + e.what());
                   } catch (...) {
                     kLog.warn("listener task failed");
                   }
                 }));
  return handle;
}

bool TaskHandle::is_finished() const { return state_ && state_->finished; }

void TaskHandle::abort() const {
  if (state_ && !state_->finished) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::wait_finished(std::chrono::milliseconds limit) const {
  if (!state_ || state_->finished) co_return;
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  state->waiters.push_back(timer);
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace vexo::engine::inbound
