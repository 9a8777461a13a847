/*
 * Keeps callbacks in a map by timer id with their due times and lets time pass only inside
 * advance(), so even a zero delay waits for the next advance().
 */
#pragma once
// A clock the test moves: advance() runs every callback that falls due, in
// time order, with now() at its due time.

#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "app/common/clock.hpp"

namespace vexo::app::testing {

class ManualClock final : public common::Clock {
 public:
  // 2026-01-01 00:00:00 UTC unless told otherwise.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600))) : now_(start) {}

  TimePoint now() const override { return now_; }

  TimerId schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    const TimerId id = ++last_;
    pending_.emplace(id, Entry{now_ + delay, std::move(fn)});
    return id;
  }

  void cancel(TimerId id) override { pending_.erase(id); }

  void advance(std::chrono::milliseconds by) {
    const TimePoint end = now_ + by;
    for (;;) {
      auto due = pending_.end();
      // Searched afresh each round, because a callback may schedule or cancel others: one that
      // reschedules itself every 10 ms runs three times in advance(35). The strict comparison lets
      // the lower id, scheduled first, win a tie.
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->second.at <= end && (due == pending_.end() || it->second.at < due->second.at)) due = it;
      if (due == pending_.end()) break;
      now_ = due->second.at;
      auto fn = std::move(due->second.fn);
      // Removed before the call, so pendingCount() no longer counts it and the callback may cancel
      // its own id harmlessly.
      pending_.erase(due);
      fn();
    }
    now_ = end;
  }

  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Entry {
    TimePoint at;
    std::function<void()> fn;
  };
  TimePoint now_;
  std::map<TimerId, Entry> pending_;
  TimerId last_ = 0;
};

}  // namespace vexo::app::testing
