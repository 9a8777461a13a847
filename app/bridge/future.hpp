#pragma once
// The answer of an asynchronous bridge call: settled once, on the UI's event
// thread, with a value or an error.
//
//   api.getAppState().then([](const Future<AppState>& f) { ... f.get() ... });
//
// or, inside a coroutine whose return type is a Future:
//
//   Future<void> refresh(CoreApi& api) {
//     auto pending = api.getAppState();   // named before co_await
//     const AppState state = co_await pending;
//     ...
//   }
//
// A coroutine returning Future<T> runs at once up to its first wait; what it
// returns or throws settles its future. Nothing here is thread-safe: the
// bridge settles futures on the event thread only.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/bridge/errors.hpp"

namespace vexo::app::bridge {

template <class T>
class Future;

namespace future_detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct State {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;

  bool settled() const { return value.has_value() || error != nullptr; }
  void settle() {
    auto waiting = std::move(waiters);
    waiters.clear();
    for (auto& w : waiting) w();
  }
};

}  // namespace future_detail

// The settling side of a Future.
template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<future_detail::State<T>>()) {}

  Future<T> future() const { return Future<T>(state_); }

  template <class... V>
  void set_value(V&&... v) {
    if (state_->settled()) return;
    state_->value.emplace(std::forward<V>(v)...);
    state_->settle();
  }
  void set_error(std::exception_ptr error) {
    if (state_->settled()) return;
    state_->error = std::move(error);
    state_->settle();
  }
  bool settled() const { return state_->settled(); }

 private:
  std::shared_ptr<future_detail::State<T>> state_;
};

template <class T>
class Future {
 public:
  using value_type = T;

  bool ready() const { return state_->settled(); }
  bool failed() const { return state_->error != nullptr; }
  std::exception_ptr error() const { return state_->error; }

  // The value; throws the error. Only once ready.
  std::add_lvalue_reference_t<const T> get() const {
    if (!ready()) throw StateError("the call has not been answered yet");
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // Runs fn once settled; at once when settled already.
  void then(std::function<void(const Future<T>&)> fn) const {
    if (ready()) {
      fn(*this);
      return;
    }
    state_->waiters.push_back([fn = std::move(fn), self = *this] { fn(self); });
  }

  // ---- co_await ----
  bool await_ready() const noexcept { return ready(); }
  void await_suspend(std::coroutine_handle<> waiting) const {
    state_->waiters.push_back([waiting] { waiting.resume(); });
  }
  T await_resume() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // ---- as a coroutine's return type ----
  struct promise_base {
    Promise<T> promise;
    Future<T> get_return_object() { return promise.future(); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() { promise.set_error(std::current_exception()); }
  };
  struct promise_value : promise_base {
    template <class V>
    void return_value(V&& v) {
      this->promise.set_value(std::forward<V>(v));
    }
  };
  struct promise_void : promise_base {
    void return_void() { this->promise.set_value(); }
  };
  using promise_type = std::conditional_t<std::is_void_v<T>, promise_void, promise_value>;

  // A future that is settled already.
  static Future<T> failure(std::exception_ptr error) {
    Promise<T> p;
    p.set_error(std::move(error));
    return p.future();
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<future_detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<future_detail::State<T>> state_;
};

}  // namespace vexo::app::bridge
