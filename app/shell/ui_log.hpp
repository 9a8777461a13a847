#pragma once
// The UI log: the module's debug print. Lines go to standard error with the
// prefix "[ui] " and to the sinks a test or the logs screen adds.

#include <functional>
#include <optional>
#include <string>

#include <QString>

namespace vexo::app::shell {

void uiLog(const QString& line);
// The UI log for the models that take a log sink of plain lines.
std::function<void(const std::string&)> uiLogSink();

// Adds a receiver of every later line; returns its id for removeUiLogSink.
int addUiLogSink(std::function<void(const QString&)> sink);
void removeUiLogSink(int id);

// Whether the log also says where the cards' controls are and names what
// their rows show (servers, groups, members, connections' hosts), for the
// end-to-end tests that click and read them. Such names can be addresses
// (a provider's servers, where the user browses), and the log reaches the
// logs screen, so this is off unless the environment variable
// VEXO_UI_TEST_LOG is "1": a developer switch, read once.
bool uiTestLog();
// Tests set the answer for their run; none goes back to the environment's.
void overrideUiTestLog(std::optional<bool> on);
// A line of that kind: written only while uiTestLog() holds.
void uiTestLogLine(const QString& line);

// The text of the error in flight for a log line, web addresses replaced.
QString uiErrorLogText(const std::exception_ptr& error);

}  // namespace vexo::app::shell
