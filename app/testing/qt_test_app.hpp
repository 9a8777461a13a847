#pragma once
// The QApplication of a test binary (gtest_main makes none), and running
// the event loop until what a test waits for has happened.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <functional>

namespace vexo::app::testing {

inline QApplication& ensureQtApp() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  static int argc = 1;
  static char name[] = "vexo_app_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: a static one would go after Qt's own globals and crash
  // the exit of a binary that showed windows.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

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
