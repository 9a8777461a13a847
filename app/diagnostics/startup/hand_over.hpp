#pragma once
// The hand-over tasks: bringing a tunnel back after the update installer or
// a graphics-device relaunch had to take it down and then could not go on,
// and the elevated start of a program that the update installer uses.
//
// What they call of the tunnel and corporate models comes in as function
// values, so the start-up wires them and tests run them alone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/diagnostics/startup/power_shell.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/restart_records.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::diagnostics {

struct BringBackServices {
  // The entry to connect for an id (the start-up's rule for the automatic
  // entry), none when it is no longer in the list.
  std::function<bridge::Future<std::optional<tunnels::ZaviraEntry>>(const std::string& id)> resolve;
  // The controller's connect of an entry the system starts by itself.
  std::function<bridge::Future<void>(tunnels::ZaviraEntry entry)> connect;
  // The corporate connections switched on again (CorporateController's
  // switchOnMany); none: they stay off.
  std::function<bridge::Future<void>(std::vector<std::string> ids)> switchOnCorporate;
  shell::LogSink log = shell::defaultLogSink();
};

// Connects the tunnel with that id again; completes once the connect was
// asked for (not when it is up) or skipped. The connect's own failures are
// the controller's; a lookup failure counts as a tunnel not in the list.
bridge::Future<void> bringBackZavira(std::string zaviraId, BringBackServices services);

// The way back after the relaunch's new process did not start: the
// marker's tunnel, then its corporate connections. Failures reach the
// caller (the relaunch limits and logs this step).
bridge::Future<void> restoreAfterFailedRelaunch(shell::GpuRelaunchMarker marker, BringBackServices services);

// "Start-Process -FilePath <path> [-ArgumentList <arguments>] -Verb RunAs".
std::string elevatedStartScript(const std::filesystem::path& program, const std::vector<std::string>& arguments);

struct ElevatedStart {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::string script;  // what PowerShell would run
  std::chrono::seconds limit{600};
};
// Runs the start; answers the exit code, none when it could not start or
// outlived its limit.
using ElevatedStarter = std::function<bridge::Future<std::optional<int>>(const ElevatedStart& start)>;

// The platform's elevated start (pkexec through platform/privileges on
// this system): 0 when the start went ahead, else the failure's code; none
// when the program or the elevation tool is missing (logged). When the
// environment names a record file (VEXO_ELEVATED_START_LOG) the start is
// only written down there as a JSON line and counts as gone ahead.
inline constexpr const char* kElevatedStartRecordVariable = "VEXO_ELEVATED_START_LOG";
// With a record file, a set VEXO_ELEVATED_START_REFUSE writes the start
// down and answers it as refused (the user declined the elevation).
inline constexpr const char* kElevatedStartRefuseVariable = "VEXO_ELEVATED_START_REFUSE";
ElevatedStarter platformElevatedStarter(shell::LogSink log = shell::defaultLogSink());

// True only when the start ran to its end with exit code 0. Never fails.
bridge::Future<bool> startElevated(std::filesystem::path program, std::vector<std::string> arguments,
                                   ElevatedStarter starter = {},
                                   std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace vexo::app::diagnostics
