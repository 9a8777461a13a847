#pragma once
// StopSignal: a one-way cancellation flag shared by copies, with children
// that are cancelled together with their parent (and may be cancelled on
// their own). The inbound manager's stop signal is a child of the engine
// run's; every listener task holds a copy and waits on it.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vexo::engine::stream {

class StopSignal {
 public:
  // A new signal, not cancelled.
  StopSignal();

  // A new signal that is cancelled when this one is (at once when this one
  // already is); cancelling the child leaves this one alone.
  StopSignal child() const;
  // Makes this signal a child of `parent` instead of its earlier parent (if
  // any), whose cancellation no longer reaches it: a listener kept across a
  // reload goes on under the new inbound manager's signal. Cancelled at
  // once when `parent` already is.
  void move_under(const StopSignal& parent) const;

  // Idempotent; callable from any thread. Waiters resume on their own
  // executors.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the signal is cancelled (at once when it already is).
  // Cancelling the waiting task ends the wait as well. The waiting task's
  // executor must run one handler at a time (a strand, or a context run by
  // one thread), as every engine task's does: the wake-up is posted there.
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  // Hooks `child` to `parent`: cancelled with it, at once when it already is.
  static void link(const std::shared_ptr<State>& parent, const std::shared_ptr<State>& child);
  explicit StopSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vexo::engine::stream
