/*
 * Keeps a minimum busy time with two values: the newest input is stored at once, while a held
 * phase may cover it until the timer ends.
 */
#include "app/shell/busy_hold.hpp"

#include <utility>

namespace vexo::app::shell {

BusyHold::BusyHold(std::shared_ptr<common::Clock> clock, std::function<void()> onShownChanged)
    : clock_(std::move(clock)), onShownChanged_(std::move(onShownChanged)) {}

BusyHold::~BusyHold() {
  *alive_ = false;
  cancelTimer();
}

void BusyHold::start(Phase phase) {
  input_ = phase;
  held_.reset();
  if (phase == Phase::busy) startTimer();
  if (onShownChanged_) onShownChanged_();
}

void BusyHold::set(Phase phase) {
  const Phase previous = shown();
  input_ = phase;
  if (phase == Phase::busy) {
    held_.reset();
    if (previous != Phase::busy) startTimer();
  } else if (previous == Phase::busy && phase != Phase::error && timer_) {
    // Busy at 0 ms, `on` at 400 ms: the timer still runs, so busy covers `on` until 1000 ms.
    held_ = Phase::busy;
  } else {
    cancelTimer();
    held_.reset();
  }
  if (onShownChanged_) onShownChanged_();
}

void BusyHold::startTimer() {
  cancelTimer();
  std::weak_ptr<bool> alive = alive_;
  timer_ = clock_->schedule(kHold, [this, alive] {
    const auto live = alive.lock();
    if (!live || !*live) return;
    timer_.reset();
    // The input is still busy here: what is shown does not change, so no callback runs.
    if (!held_) return;
    held_.reset();
    if (onShownChanged_) onShownChanged_();
  });
}

void BusyHold::cancelTimer() {
  if (!timer_) return;
  clock_->cancel(*timer_);
  timer_.reset();
}

}  // namespace vexo::app::shell
