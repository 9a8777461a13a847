#pragma once
// One QApplication for a test executable, on the offscreen platform unless
// the environment picks another.

#include <QApplication>

namespace vexo::uikit::testing {

inline QApplication& qt_test_app() {
  static int argc = 1;
  static char name[] = "vexo_uikit_tests";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: a static one would go after Qt's own globals and crash
  // the exit of a binary that showed windows.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace vexo::uikit::testing
