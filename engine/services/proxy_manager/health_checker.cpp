#include "engine/services/proxy_manager/health_checker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "base/log/log.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::health_check");
using Clock = std::chrono::steady_clock;

}  // namespace

// One running task: its stop switch and the signal that cancels its waits.
struct TaskControl {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};

  // The signal belongs to the task's executor, so it is emitted there.
  static void stop(const std::shared_ptr<TaskControl>& control) {
    if (control->stopped.exchange(true)) return;
    asio::post(control->executor, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct HealthChecker::Inner {
  mutable std::mutex mutex;
  std::vector<OutboundHandlerPtr> proxies;
  Clock::time_point last_check = Clock::now();
  // Weak: the task's own frame holds it, so a task that ended (or whose
  // runtime is gone) is not touched again.
  std::weak_ptr<TaskControl> task;
  std::vector<std::weak_ptr<TaskControl>> one_shots;

  std::vector<OutboundHandlerPtr> current() const {
    std::lock_guard lock(mutex);
    return proxies;
  }
};

namespace {

asio::awaitable<void> periodic(std::shared_ptr<HealthChecker::Inner> inner, std::shared_ptr<TaskControl> control,
                               ProxyManager manager, std::string url, std::uint64_t interval, bool lazy) {
  // The kick-off check: every member once, whatever lazy says.
  co_await manager.check(inner->current(), url, std::nullopt);
  const auto period = std::chrono::seconds(interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + period;
  while (!control->stopped) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || control->stopped) break;
    kLog.debug(fmt::format("healthcheck ticking: {}, lazy: {}", url, lazy));
    const auto now = Clock::now();
    bool due = true;
    if (lazy) {
      std::lock_guard lock(inner->mutex);
      due = std::chrono::duration_cast<std::chrono::seconds>(now - inner->last_check) >= period;
    }
    if (due) {
      // The members as they are now: a reload since the last tick counts.
      co_await manager.check(inner->current(), url, std::nullopt);
      if (control->stopped) break;
      std::lock_guard lock(inner->mutex);
      inner->last_check = now;
    }
    // Ticks missed during a long check are dropped, not run back to back.
    next += period;
    if (next < Clock::now()) next = Clock::now() + period;
  }
}

}  // namespace

HealthChecker::HealthChecker(std::vector<OutboundHandlerPtr> proxies, std::string url, std::uint64_t interval,
                             bool lazy, ProxyManager manager)
    : url_(std::move(url)),
      interval_(interval),
      lazy_(lazy),
      manager_(std::move(manager)),
      inner_(std::make_shared<Inner>()) {
  inner_->proxies = std::move(proxies);
}

HealthChecker::~HealthChecker() { stop(); }

void HealthChecker::kick_off(const asio::any_io_executor& executor) {
  if (interval_ == 0) return;  // a zero period would spin; such a checker tests on demand only
  auto control = std::make_shared<TaskControl>();
  control->executor = executor;
  std::shared_ptr<TaskControl> earlier;
  {
    std::lock_guard lock(inner_->mutex);
    earlier = inner_->task.lock();
    inner_->task = control;
  }
  if (earlier) TaskControl::stop(earlier);
  asio::co_spawn(executor, periodic(inner_, control, manager_, url_, interval_, lazy_),
                 asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
}

void HealthChecker::check_in_background(const asio::any_io_executor& executor) {
  auto control = std::make_shared<TaskControl>();
  control->executor = executor;
  {
    std::lock_guard lock(inner_->mutex);
    std::erase_if(inner_->one_shots, [](const auto& weak) { return weak.expired(); });
    inner_->one_shots.push_back(control);
  }
  auto once = [](std::shared_ptr<Inner> inner, std::shared_ptr<TaskControl> control, ProxyManager manager,
                 std::string url) -> asio::awaitable<void> {
    (void)control;  // held by the frame: the checker sees the task while it runs
    co_await manager.check(inner->current(), url, std::nullopt);
  };
  asio::co_spawn(executor, once(inner_, control, manager_, url_),
                 asio::bind_cancellation_slot(control->signal.slot(), asio::detached));
}

void HealthChecker::stop() {
  std::vector<std::shared_ptr<TaskControl>> tasks;
  {
    std::lock_guard lock(inner_->mutex);
    for (const auto& weak : inner_->one_shots) {
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
    inner_->one_shots.clear();
    if (auto task = inner_->task.lock()) tasks.push_back(std::move(task));
    inner_->task.reset();
  }
  for (const auto& task : tasks) TaskControl::stop(task);
}

void HealthChecker::touch() {
  std::lock_guard lock(inner_->mutex);
  inner_->last_check = Clock::now();
}

asio::awaitable<void> HealthChecker::run_health_check() const {
  co_await manager_.check(inner_->current(), url_, std::nullopt);
}

void HealthChecker::update_proxies(std::vector<OutboundHandlerPtr> proxies) {
  std::lock_guard lock(inner_->mutex);
  inner_->proxies = std::move(proxies);
}

std::vector<OutboundHandlerPtr> HealthChecker::proxies() const { return inner_->current(); }

}  // namespace vexo::engine::proxy_manager
