#pragma once
// The helpers of every PowerShell call of the UI: where Windows PowerShell
// lives, how a script is handed to it (encoded, stopping at its first
// error), how texts and paths are quoted inside a script, and a run of a
// script with a time limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::diagnostics {

// %SystemRoot% (else %windir%, else C:\Windows) +
// "\System32\WindowsPowerShell\v1.0\powershell.exe".
std::string powerShellPath();
// "-NoProfile", "-NonInteractive", "-EncodedCommand", base64 of the UTF-16LE
// of "$ErrorActionPreference='Stop'\n" + script.
std::vector<std::string> encodedPowerShellArguments(const std::string& script);
// "/" in a path turned into "\".
std::string toWindowsPath(const std::string& path);
// A text in single quotes for PowerShell, every apostrophe and typographic
// single quotation mark (U+2018 to U+201B) doubled.
std::string powerShellQuote(const std::string& text);

struct PowerShellResult {
  int exitCode = 0;
  std::string output;  // the standard output as text
};

// A started process: `ended` settles with its exit code and standard output
// (the error output is drained), or fails when it did not start; `stop`
// ends it.
struct StartedProcess {
  bridge::Future<PowerShellResult> ended;
  std::function<void()> stop;
};
// Starts a program with its arguments; may throw when it cannot.
using ProcessStarter =
    std::function<StartedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)>;

// The failure of a process that could not be started.
struct ProcessNotStarted : std::runtime_error {
  ProcessNotStarted() : std::runtime_error("the process did not start") {}
};

// QProcess on the UI loop.
ProcessStarter qtProcessStarter();

struct PowerShellRun {
  ProcessStarter starter;        // default: qtProcessStarter
  tunnels::TimerFactory timers;  // default: the system clock's
  shell::LogSink log = shell::defaultLogSink();
};

// Runs the script through `powerShellPath` with `encodedPowerShellArguments`;
// none when PowerShell did not start ("[powershell] not started (<type>)")
// or did not exit within the limit (stopped, "[powershell] no answer within
// <n> s; stopped"). Never fails.
bridge::Future<std::optional<PowerShellResult>> runPowerShell(std::string script, std::chrono::milliseconds limit,
                                                              PowerShellRun run = {});

// "(New-Object IO.DriveInfo(<the folder as a quoted Windows path>)).AvailableFreeSpace".
std::string freeSpaceScript(const std::filesystem::path& folder);
// The bytes a run of that script printed: only after exit code 0, the
// output without surrounding white space as a decimal number.
std::optional<std::int64_t> freeSpaceOf(const std::optional<PowerShellResult>& result);
// The bytes available to the user on the folder's drive, none when unknown.
// Asked through PowerShell on Windows or when `run` names a starter; this
// system has no PowerShell, so by default the file system answers
// (platform/free_space). Never fails.
bridge::Future<std::optional<std::int64_t>> freeSpaceBytes(std::filesystem::path folder, PowerShellRun run = {},
                                                           std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vexo::app::diagnostics
