#pragma once
// The UI log: the module's debug print. Lines go to standard error with the
// prefix "[ui] " and to the sinks a test or the logs screen adds.

#include <functional>

#include <QString>

namespace vexo::app::shell {

void uiLog(const QString& line);

// Adds a receiver of every later line; returns its id for removeUiLogSink.
int addUiLogSink(std::function<void(const QString&)> sink);
void removeUiLogSink(int id);

// The text of the error in flight for a log line, web addresses replaced.
QString uiErrorLogText(const std::exception_ptr& error);

}  // namespace vexo::app::shell
