// The UI module's one C entry: the host hands over the root view and the
// messenger; start-up then runs on the host's Qt loop and returns here at
// its first wait.
#include <QWidget>

#include "app/bridge/core_bridge.hpp"
#include "app/shell/keyed_controls_log.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "uikit/app_entry.h"
#include "uikit/host_link.hpp"
#include "uikit/plugins/connectivity_client.hpp"
#include "uikit/plugins/secure_storage_client.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"
#include "uikit/qt_executor.hpp"
#include "uikit/method_channel.hpp"

extern "C" VEXO_APP_EXPORT int vexo_app_main(int argc, const char* const* argv, const struct vexo_host_services* host) {
  // The program's arguments are not read by the UI.
  (void)argc;
  (void)argv;
  using namespace vexo::app::shell;
  if (host == nullptr || host->root_view == nullptr) return 1;
  // The start-up context lives as long as the process: its callbacks and
  // models are never released before exit.
  static StartupContext* context = nullptr;
  if (context != nullptr) {
    uiLog(QStringLiteral("startup: vexo_app_main called twice; ignored"));
    return 1;
  }
  context = new StartupContext;
  context->root_view = static_cast<QWidget*>(host->root_view);
  // For the end-to-end tests: where the corporate screens' controls are and
  // what they show, and the way to the logs and the problem report with
  // their counts, the updater's banner and page, and the settings' side
  // list to the About screen and its update check (only with the test log
  // on; no log text itself).
  logKeyedControls(context->root_view,
                   {QStringLiteral("corp-"), QStringLiteral("form-"), QStringLiteral("certificate-"),
                    QStringLiteral("banner-"), QStringLiteral("routes-"), QStringLiteral("import-source-corporate"),
                    QStringLiteral("addZaviraButton"), QStringLiteral("header-logs"), QStringLiteral("logs-report"),
                    QStringLiteral("logs-status-text"), QStringLiteral("reportIntro"), QStringLiteral("reportSend"),
                    QStringLiteral("update-"), QStringLiteral("settings-back"), QStringLiteral("settings-side-"),
                    QStringLiteral("about-")});
  context->services = coreStartupServices();
  // The models' core calls go through the process's bridge; every call fails
  // with a state error until startBridge has run.
  context->api = &vexo::app::bridge::CoreBridge::instance().api();
  context->app_support = appSupportFolder();
  // The channels to the desktop program, for the life of the process.
  static auto* executor = new vexo::uikit::QtExecutor(context->root_view);
  static auto* link = new vexo::uikit::HostServicesLink(host, *executor);
  for (const char* channel :
       {"vexo/status_item", "vexo/links", "vexo/display", "vexo/secure_storage", "vexo/connectivity"})
    link->forward(channel);
  context->messenger = &link->app();
  context->secrets = std::make_shared<vexo::uikit::SecureStorageClient>(link->app());
  // The connectivity plugin's client, made once and kept: the reconnector and
  // the connectivity watch follow its changes.
  static auto* connectivity = new vexo::uikit::ConnectivityClient(link->app());
  context->network_kinds = std::make_shared<vexo::app::tunnels::NetworkKindsSource>(
      vexo::app::tunnels::networkKindsSourceOf(*connectivity));
  // Calls whose answer nobody awaits: a desktop side without the channel's
  // handler is fine.
  context->invoke_host_method = [](const std::string& channel, const std::string& method) {
    vexo::uikit::MethodChannel(link->app(), channel).invoke_method(method);
  };
  // Not awaited: startShell settles on the error view or with the root app.
  (void)startShell(*context);
  return 0;
}
