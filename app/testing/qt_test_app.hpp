#pragma once
// The QApplication of a test binary (gtest_main makes none), and running
// the event loop until what a test waits for has happened.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

#include "uikit/testing/qt_test_app.hpp"

namespace vexo::app::testing {

// The binary's one QApplication (uikit's test application: offscreen,
// never destroyed).
inline QApplication& ensureQtApp() { return uikit::testing::qt_test_app(); }

// Runs the loop until `done` holds; false after a 20 s guard (a hung test).
inline bool runUntil(const std::function<bool()>& done) {
  ensureQtApp();
  QElapsedTimer guard;
  guard.start();
  while (!done()) {
    if (guard.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Runs what the loop has queued now, and what that queues in turn.
inline void runPending() {
  ensureQtApp();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace vexo::app::testing
