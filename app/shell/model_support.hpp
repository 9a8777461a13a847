#pragma once
// Small pieces the long-lived models share: the log sink they write their
// lines to, an error's text and type name for those lines, and a settled
// future.

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

// Where a model writes its log lines ("AppStateModel: ..."); the start-up
// sequence hands the UI log's writer in, tests a recorder.
using LogSink = std::function<void(const std::string&)>;

// The UI log of the process (stderr through Qt's logging).
LogSink defaultLogSink();

// what() of the error with every URL cut to its scheme and host; "unknown
// error" for what is no std::exception.
std::string errorText(const std::exception_ptr& error);
// The unqualified type name of the error ("PanicError", "WgErrorException").
std::string errorTypeName(const std::exception_ptr& error);

inline bridge::Future<void> settledFuture() {
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

// A future settled with `value`.
template <class T>
bridge::Future<T> readyFuture(T value) {
  bridge::Promise<T> done;
  done.set_value(std::move(value));
  return done.future();
}

}  // namespace vexo::app::shell
