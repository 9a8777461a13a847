#pragma once
// Helpers of the bridge client's tests: bytes from hex, a value's bytes and
// back, the Qt loop they run on, and waiting for what the loop delivers.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/reply.hpp"
#include "app/bridge/testing/value_bytes_test_support.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge::testing {

using Bytes = std::vector<std::uint8_t>;

// "01 02 ff" -> {1, 2, 255}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline QCoreApplication& qt_app() {
  static int argc = 1;
  static char name[] = "vexo_app_bridge_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the loop until `done` holds (a guard of 20 s ends a hung test).
inline bool run_until(const std::function<bool()>& done) {
  qt_app();
  QElapsedTimer guard;
  guard.start();
  while (!done()) {
    if (guard.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs what the loop has queued now (and what that queues).
inline void run_pending() {
  qt_app();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

template <class T>
bool wait(const Future<T>& f) {
  return run_until([&] { return f.ready(); });
}

}  // namespace vexo::app::bridge::testing
