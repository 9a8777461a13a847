#include "app/diagnostics/startup/hand_over.hpp"

#include <QString>

#include <exception>
#include <memory>
#include <utility>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/model_support.hpp"
#include "platform/fake/recording_privileges.hpp"
#include "platform/privileges.hpp"

namespace vexo::app::diagnostics {

using bridge::Future;

namespace hand_over_detail {

// The privileges service's code for "the program or the tool was not found".
constexpr int kNotFound = 2;
// Above this the start went ahead.
constexpr int kStarted = 32;

}  // namespace hand_over_detail

Future<void> bringBackZavira(std::string zaviraId, BringBackServices services) {
  std::optional<tunnels::ZaviraEntry> entry;
  if (services.resolve) {
    std::exception_ptr failure;
    try {
      auto resolving = services.resolve(zaviraId);
      entry = co_await resolving;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      entry.reset();
      services.log("update: the tunnel to bring back could not be looked up: " + errorLogText(failure).toStdString());
      co_return;
    }
  }
  if (!entry) {
    services.log("update: the tunnel to bring back is not in the list; skipping");
    co_return;
  }
  if (!services.connect) co_return;
  // Asked for, not awaited: the controller reports how the connect went.
  auto connecting = services.connect(std::move(*entry));
  connecting.then([](const Future<void>&) {});
}

Future<void> restoreAfterFailedRelaunch(shell::GpuRelaunchMarker marker, BringBackServices services) {
  if (marker.zaviraId && !marker.zaviraId->empty()) {
    auto bringing = bringBackZavira(*marker.zaviraId, services);
    co_await bringing;
  }
  if (services.switchOnCorporate && !marker.corporateIds.empty()) {
    auto switching = services.switchOnCorporate(marker.corporateIds);
    co_await switching;
  }
}

std::string elevatedStartScript(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string script = "Start-Process -FilePath " + powerShellQuote(toWindowsPath(program.string()));
  if (!arguments.empty()) {
    std::string joined;
    for (const std::string& a : arguments) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    script += " -ArgumentList " + powerShellQuote(joined);
  }
  return script + " -Verb RunAs";
}

ElevatedStarter platformElevatedStarter(shell::LogSink log) {
  return [log](const ElevatedStart& start) -> Future<std::optional<int>> {
    // A run that names a record file (the updater's end-to-end test) only
    // writes down what would have been started.
    const QString record = qEnvironmentVariable(kElevatedStartRecordVariable);
    const std::shared_ptr<platform::Privileges> service =
        record.isEmpty() ? platform::privileges()
                         : std::make_shared<platform::RecordingPrivileges>(
                               std::filesystem::path(record.toStdString()),
                               !qEnvironmentVariableIsEmpty(kElevatedStartRefuseVariable));
    const int code = service->start_elevated(start.program, start.arguments);
    if (code > hand_over_detail::kStarted) return shell::readyFuture<std::optional<int>>(0);
    if (code == hand_over_detail::kNotFound) {
      if (log) log("[powershell] not started (not found)");
      return shell::readyFuture<std::optional<int>>(std::nullopt);
    }
    return shell::readyFuture<std::optional<int>>(code == 0 ? 1 : code);
  };
}

Future<bool> startElevated(std::filesystem::path program, std::vector<std::string> arguments, ElevatedStarter starter,
                           std::chrono::seconds limit) {
  if (!starter) starter = platformElevatedStarter();
  ElevatedStart start{program, arguments, elevatedStartScript(program, arguments), limit};
  std::optional<int> code;
  try {
    auto running = starter(start);
    code = co_await running;
  } catch (...) {
    code.reset();
  }
  co_return code == 0;
}

}  // namespace vexo::app::diagnostics
