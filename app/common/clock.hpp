#pragma once
// The time and the delays models use, replaceable so that tests move time
// by hand instead of waiting for it.
//
//   auto id = clock.schedule(400ms, [this] { save(); });
//   clock.cancel(id);   // a cancelled or fired id does nothing
//
// Callbacks run on the UI's event loop (the thread that made the clock).

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace vexo::app::common {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs `fn` once after `delay` unless cancelled first.
  virtual TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

// The wall clock with Qt timers.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }

  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const TimerId id = ++last_;
    auto* timer = new QTimer(&owner_);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, &owner_, [this, id, fn = std::move(fn)] {
      const auto it = timers_.find(id);
      if (it == timers_.end()) return;
      it->second->deleteLater();
      timers_.erase(it);
      fn();
    });
    timers_.emplace(id, timer);
    timer->start(delay);
    return id;
  }

  void cancel(TimerId id) override {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  QObject owner_;
  std::map<TimerId, QTimer*> timers_;
  TimerId last_ = 0;
};

// The process's wall clock.
inline std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vexo::app::common
