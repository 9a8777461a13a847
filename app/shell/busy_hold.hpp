#pragma once
// The busy hold of the connect controls: once a control shows `busy`, it
// keeps showing `busy` for at least one second, so a fast connect does not
// flicker busy-on-busy; an `error` ends the hold at once. The round connect
// button and the connection switch share this one rule.
//
//   BusyHold hold(clock, [this] { update(); });
//   hold.start(phase);          // once, with the first input
//   hold.set(newPhase);         // on every new input
//   paint(hold.shown());

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::shell {

class BusyHold {
 public:
  using Phase = common::ConnectButtonPhase;
  static constexpr std::chrono::milliseconds kHold{1000};

  // `onShownChanged` runs after every change of shown() (also when the hold
  // ends on the clock); the hold calls it only while it lives.
  BusyHold(std::shared_ptr<common::Clock> clock, std::function<void()> onShownChanged);
  ~BusyHold();
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

  // The first input: a control created busy holds busy too.
  void start(Phase phase);
  // A new input.
  void set(Phase phase);

  Phase input() const { return input_; }
  Phase shown() const { return held_.value_or(input_); }
  std::optional<Phase> held() const { return held_; }
  bool timerRunning() const { return timer_.has_value(); }

 private:
  void startTimer();
  void cancelTimer();

  std::shared_ptr<common::Clock> clock_;
  std::function<void()> onShownChanged_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Phase input_ = Phase::idle;
  std::optional<Phase> held_;
  std::optional<common::Clock::TimerId> timer_;
};

}  // namespace vexo::app::shell
