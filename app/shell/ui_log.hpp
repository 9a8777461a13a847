#pragma once
// The UI log: the module's debug print. Lines go to standard error with the
// prefix "[ui] " and to the sinks a test or the logs screen adds.

#include <functional>
#include <optional>

#include <QString>

namespace vexo::app::shell {

void uiLog(const QString& line);

// Adds a receiver of every later line; returns its id for removeUiLogSink.
int addUiLogSink(std::function<void(const QString&)> sink);
void removeUiLogSink(int id);

// Whether lines may name the hosts of the tunnel's connections (the
// activity card's rows). A host is where the user browses, so this is off
// unless the environment variable VEXO_UI_LOG_ROWS is "1": a developer
// switch for end-to-end tests, read once.
bool uiLogShowsRows();
// Tests set the answer for their run; none goes back to the environment's.
void overrideUiLogShowsRows(std::optional<bool> shows);

// The text of the error in flight for a log line, web addresses replaced.
QString uiErrorLogText(const std::exception_ptr& error);

}  // namespace vexo::app::shell
