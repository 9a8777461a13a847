/*
 * Wires the updater into start-up: first the downloader, then the controller with its installer,
 * manifest client and callbacks. `updateDownloaderStep` has to run before `updateControllerStep`,
 * which otherwise builds a controller without downloader, installer and resume store. The
 * callbacks keep a pointer to the start-up context and read it when called, so the context must
 * stay at its address for as long as they can run.
 */
#include "app/root/startup_steps_update.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <variant>

#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/startup/hand_over.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/settings/update/update_downloader.hpp"
#include "app/settings/update/update_installer.hpp"
#include "app/settings/update/update_sources.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/root/startup_callbacks.hpp"
#include "app/root/startup_steps_markers.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_session.hpp"

namespace vexo::app::shell::startup_update {

using bridge::Future;

namespace {

// Asked anew at each call, since the local proxy can come and go while the program runs; no value
// means that there is no such port now.
std::optional<int> updatePort(const StartupContext& c) {
  const auto port = localProxyPort(c);
  return port ? std::optional<int>(*port) : std::nullopt;
}

}  // namespace

Future<void> updateDownloaderStep(StartupContext& c) {
  // A second run keeps the existing downloader.
  if (!c.update_folder || c.update_downloader) co_return;
  StartupContext* context = &c;
  settings::UpdateDownloaderOptions options;
  options.folder = *c.update_folder / "updates";
  options.port = [context] { return updatePort(*context); };
  options.sources = settings::updateSources();
  c.update_downloader = std::make_shared<settings::UpdateDownloader>(std::move(options));
  co_return;
}

namespace {

// Needs `update_folder` to be set, because it is dereferenced below; the caller checks that.
std::shared_ptr<settings::WindowsUpdateInstaller> startupInstaller(StartupContext& c) {
  StartupContext* context = &c;
  settings::WindowsUpdateInstallerOptions o;
  // The tunnel comes back after the install: its id stays the last one.
  o.disconnect = [context] { return disconnectKeepingLast(*context); };
  o.reconnect = [context](std::string zaviraId) {
    return diagnostics::bringBackZavira(std::move(zaviraId), startup_markers::bringBackServices(*context));
  };
  // The corporate controller is looked up at the moment of the call. If there is none, the
  // callback counts as done and the install goes on.
  o.corporateSwitchOff = [context]() -> Future<void> {
    auto corporate = context->providers.share<corporate::CorporateController>();
    if (!corporate) return settledFuture();
    return corporate->switchAllOff();
  };
  o.corporateBringBack = [context](std::vector<std::string> ids) -> Future<void> {
    auto corporate = context->providers.share<corporate::CorporateController>();
    if (!corporate || ids.empty()) return settledFuture();
    return corporate->switchOnMany(std::move(ids));
  };
  // The installer runs and replaces the files: the program ends at once
  // with 0, without the teardown of the desktop window around the module.
  const std::function<void(int)> exitProcess = c.exit_process;
  // The exit function is copied from the context now; one that is set later is not used.
  o.exit = [exitProcess] {
    if (exitProcess) return exitProcess(0);
    // `std::_Exit` runs no exit handlers and need not flush streams, so buffered output is written
    // out first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  // Must be the same folder as the downloader's, where the downloaded files are.
  o.updateFolder = *c.update_folder / "updates";
  o.log = uiLogSink();
  return std::make_shared<settings::WindowsUpdateInstaller>(std::move(o));
}

}  // namespace

Future<void> updateControllerStep(StartupContext& c) {
  if (c.update_controller) co_return;
  StartupContext* context = &c;
  const auto sources = settings::updateSources();
  settings::UpdateControllerOptions o;
  if (c.update_folder && c.update_downloader) {
    o.downloader = settings::downloadsThrough(c.update_downloader);
    o.installer = settings::installsThrough(startupInstaller(c));
    const std::filesystem::path folder = *c.update_folder;
    o.resumeStore = UpdateResumeFile([folder] { return folder; });
  }
  auto client = std::make_shared<settings::UpdateManifestClient>(sources, [context] { return updatePort(*context); });
  o.fetchManifest = [client] { return client->fetch(); };
  o.sources = sources;
  if (c.app_support) o.stateFile = *c.app_support / "update_state.json";
  // Collected when the controller asks, so the list reflects the connections at that time.
  o.corporateIds = [context] { return readyFuture(corporateIdsToResume(*context)); };
  // The verdict is read right here, so it has to be in the context before this step runs.
  o.outcome = settings::resumeOutcomeOf(c.update_resume.verdict);
  c.update_controller = std::make_shared<settings::UpdateController>(std::move(o));
  c.providers.provide(c.update_controller);
  // Its checks start after the first frame (startBackgroundServices).
  co_return;
}

}  // namespace vexo::app::shell::startup_update
