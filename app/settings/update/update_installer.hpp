#pragma once
// The last steps of an update: proving the installer is signed by the
// publisher's certificate, then switching the corporate connections off,
// disconnecting the tunnel, starting the installer elevated and silent and
// ending the program; when the start fails, bringing back what was switched
// off. Also the PowerShell helpers every PowerShell call of the UI uses.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::settings {

enum class InstallFailure { notStarted, permissionNeeded };

std::string powerShellPath();
std::vector<std::string> encodedPowerShellArguments(const std::string& script);

// "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE", "/LOG=\"<folder>\install.log\"".
std::vector<std::string> installerArguments(const std::filesystem::path& updateFolder);

// The signer certificate's SHA-256 that both the system and the embedded
// first signature name, none otherwise.
using SignerReader = std::function<bridge::Future<std::optional<std::string>>(const std::filesystem::path&)>;

struct WindowsUpdateInstallerOptions {
  std::function<bridge::Future<void>()> disconnect;
  std::function<bridge::Future<void>(std::string zaviraId)> reconnect;
  std::function<bridge::Future<void>()> corporateSwitchOff;                       // may be empty
  std::function<bridge::Future<void>(std::set<std::string> ids)> corporateBringBack;  // may be empty
  SignerReader signerReader;  // default: the platform's, 30 s
  // The elevated start, 600 s; default: startElevated over the platform.
  std::function<bridge::Future<bool>(std::filesystem::path program, std::vector<std::string> arguments)> startElevated;
  std::function<void()> exit;  // ends the program with code 0
  std::filesystem::path updateFolder;
  std::vector<std::string> expectedThumbprints;  // default: the build's
  shell::LogSink log = shell::defaultLogSink();
  std::chrono::milliseconds stepLimit{15000};
};

// The build configuration's expected signer thumbprints (lower case).
std::vector<std::string> builtInSignerThumbprints();

class WindowsUpdateInstaller {
 public:
  explicit WindowsUpdateInstaller(WindowsUpdateInstallerOptions options);
  // Never fails.
  bridge::Future<bool> checkInstallerSigner(const std::filesystem::path& installer) const;
  // None when the installer was started (the program is ending).
  bridge::Future<std::optional<InstallFailure>> install(std::filesystem::path installer,
                                                        std::vector<std::string> corporateIds,
                                                        std::optional<std::string> zaviraId) const;
  const std::filesystem::path& updateFolder() const { return options_.updateFolder; }

 private:
  WindowsUpdateInstallerOptions options_;
};

}  // namespace vexo::app::settings
