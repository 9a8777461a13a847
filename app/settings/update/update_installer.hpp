#pragma once
// The last steps of an update: proving the installer is signed by the
// publisher's certificate, then switching the corporate connections off,
// disconnecting the tunnel, starting the installer elevated and silent and
// ending the program; when the start fails, bringing back what was switched
// off. The PowerShell helpers every PowerShell call of the UI uses live in
// app/diagnostics/startup/power_shell.hpp.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/diagnostics/startup/power_shell.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::settings {

using common::InstallFailure;

// "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE",
// "/LOG=\"<folder>\install.log\"" (the folder as a Windows path, exactly one
// backslash before install.log).
std::vector<std::string> installerArguments(const std::filesystem::path& updateFolder);

// The script PowerShell runs to read the installer's signer: "$f=" + the
// quoted Windows path + "\n" + the script body. It prints the SHA-256 of the
// certificate that both Get-AuthenticodeSignature and the file's first
// embedded signature name as signer, nothing otherwise.
std::string signerScript(const std::filesystem::path& installer);

// Runs the signer script for an installer within a limit and answers its
// exit code and standard output; none when it did not run or not in time.
using SignerScriptRunner = std::function<bridge::Future<std::optional<diagnostics::PowerShellResult>>(
    const std::filesystem::path& installer, const std::string& script, std::chrono::milliseconds limit)>;
// Through PowerShell (`runPowerShell`), as Windows does.
SignerScriptRunner powerShellSignerRunner(diagnostics::PowerShellRun run = {});
// This system has no PowerShell: the script's work is done in-process by
// platform/installer_signature (off the UI loop), answering as the script
// would (exit 0, the thumbprint or nothing).
SignerScriptRunner platformSignerRunner();

// The trimmed output of the signer script, none when it did not run, did
// not end within the limit, ended with another code than 0 or printed
// nothing. Never fails. Default runner: the platform's.
bridge::Future<std::optional<std::string>> readSignerThumbprint(
    const std::filesystem::path& installer, SignerScriptRunner runner = {},
    std::chrono::milliseconds limit = std::chrono::seconds(30), tunnels::TimerFactory timers = {});

// The signer certificate's SHA-256 that both the system and the embedded
// first signature name, none otherwise.
using SignerReader = std::function<bridge::Future<std::optional<std::string>>(const std::filesystem::path&)>;

// The build's expected signer thumbprints (VEXO_UPDATE_SIGNER, or the
// environment variable of that name when set and not empty; comma-separated),
// lower case; entries that are not 64 hexadecimal digits are dropped. Empty
// by default: then no installer passes the check.
std::vector<std::string> builtInSignerThumbprints();

// Ends the program with exit code 0 through the Qt loop, as the app's quit
// does.
std::function<void()> exitCallback();

struct WindowsUpdateInstallerOptions {
  std::function<bridge::Future<void>()> disconnect;
  std::function<bridge::Future<void>(std::string zaviraId)> reconnect;
  std::function<bridge::Future<void>()> corporateSwitchOff;  // may be empty
  // CorporateController.switchOnMany; may be empty.
  std::function<bridge::Future<void>(std::vector<std::string> ids)> corporateBringBack;
  SignerReader signerReader;  // default: readSignerThumbprint over the platform, 30 s
  // The elevated start; default: startElevated over the platform, 600 s.
  std::function<bridge::Future<bool>(std::filesystem::path program, std::vector<std::string> arguments)> startElevated;
  std::function<void()> exit;  // ends the program with code 0; default: exitCallback
  std::filesystem::path updateFolder;
  std::optional<std::vector<std::string>> expectedThumbprints;  // none: builtInSignerThumbprints
  shell::LogSink log;                                           // default: the UI log
  std::shared_ptr<common::Clock> clock;                         // default: the system clock
  std::chrono::milliseconds stepLimit{15000};
  std::chrono::milliseconds signerLimit{30000};
  std::chrono::milliseconds elevatedLimit{600000};  // the elevated start's answer
};

class WindowsUpdateInstaller {
 public:
  explicit WindowsUpdateInstaller(WindowsUpdateInstallerOptions options);
  // True when the installer's signer is one of the expected thumbprints.
  // Never fails.
  bridge::Future<bool> checkInstallerSigner(const std::filesystem::path& installer) const;
  // None when the installer was started (the program is ending), else
  // notStarted (after the tunnel and the corporate connections were asked
  // back). Never fails.
  bridge::Future<std::optional<InstallFailure>> run(std::filesystem::path installer,
                                                    std::vector<std::string> corporateIds,
                                                    std::optional<std::string> zaviraId) const;
  // Awaits the step for at most the step limit; never fails (a time-out or
  // a failure is logged and the install goes on).
  bridge::Future<void> timedStep(std::string step, std::function<bridge::Future<void>()> callback) const;
  // Starts the step without waiting for it; a later failure is logged.
  void runDetached(std::string step, std::function<bridge::Future<void>()> callback) const;

  const std::filesystem::path& updateFolder() const { return options_.updateFolder; }

 private:
  WindowsUpdateInstallerOptions options_;
};

}  // namespace vexo::app::settings
