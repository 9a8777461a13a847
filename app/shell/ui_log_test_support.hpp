#pragma once
// Test support: the UI log lines written while the recorder lives, and the
// test-log switch of `uiTestLog` set for a test's run.

#include <QString>
#include <QStringList>

#include <optional>

#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

class UiLogLines {
 public:
  UiLogLines() : id_(addUiLogSink([this](const QString& line) { lines_ << line; })) {}
  ~UiLogLines() { removeUiLogSink(id_); }
  UiLogLines(const UiLogLines&) = delete;
  UiLogLines& operator=(const UiLogLines&) = delete;

  // The lines that start with `prefix`, in order.
  QStringList starting(const QString& prefix) const {
    QStringList out;
    for (const QString& line : lines_)
      if (line.startsWith(prefix)) out << line;
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  QStringList lines_;
  int id_;
};

class UiTestLogSwitch {
 public:
  explicit UiTestLogSwitch(bool on) { overrideUiTestLog(on); }
  ~UiTestLogSwitch() { overrideUiTestLog(std::nullopt); }
  UiTestLogSwitch(const UiTestLogSwitch&) = delete;
  UiTestLogSwitch& operator=(const UiTestLogSwitch&) = delete;
};

}  // namespace vexo::app::shell
