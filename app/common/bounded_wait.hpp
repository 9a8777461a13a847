#pragma once
// Waits for an answer at most a given time on the injected clock:
//
//   auto waiting = settledWithin(read, 1s, clock);  // none: the time ran out
//   const std::optional<T> answer = co_await waiting;
//
// A failure of the operation before the limit is passed on; the timer of an
// operation that ends first is cancelled.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"

namespace vexo::app::common {

template <class T>
requires(!std::is_void_v<T>) bridge::Future<std::optional<T>> settledWithin(const bridge::Future<T>& operation,
                                                                            std::chrono::milliseconds limit,
                                                                            const std::shared_ptr<Clock>& clock) {
  bridge::Promise<std::optional<T>> result;
  operation.then([result](const bridge::Future<T>& f) mutable {
    if (f.failed()) {
      result.set_error(f.error());
    } else {
      result.set_value(std::optional<T>(f.get()));
    }
  });
  if (!result.settled()) {
    const auto timer = clock->schedule(limit, [result]() mutable { result.set_value(std::nullopt); });
    result.future().then([clock, timer](const auto&) { clock->cancel(timer); });
  }
  return result.future();
}

// What a bounded wait ended with: the value, the failure, or neither when
// the time ran out.
template <class T>
struct BoundedAnswer {
  std::optional<T> value;
  std::exception_ptr failure;
  bool timedOut() const { return !value && !failure; }
};

// Like settledWithin, but never fails: the failure is part of the answer.
template <class T>
requires(!std::is_void_v<T>) bridge::Future<BoundedAnswer<T>> answerWithin(const bridge::Future<T>& operation,
                                                                           std::chrono::milliseconds limit,
                                                                           const std::shared_ptr<Clock>& clock) {
  bridge::Promise<BoundedAnswer<T>> result;
  settledWithin(operation, limit, clock).then([result](const bridge::Future<std::optional<T>>& f) mutable {
    BoundedAnswer<T> answer;
    if (f.failed()) {
      answer.failure = f.error();
    } else {
      answer.value = f.get();
    }
    result.set_value(std::move(answer));
  });
  return result.future();
}

// The future `start` returns; a throw of `start` becomes a failed future.
template <class T, class F>
bridge::Future<T> startedFuture(const F& start) {
  try {
    return start();
  } catch (...) {
    bridge::Promise<T> failed;
    failed.set_error(std::current_exception());
    return failed.future();
  }
}

}  // namespace vexo::app::common
