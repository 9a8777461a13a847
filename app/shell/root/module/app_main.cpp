// The UI module's one C entry: the host hands over the root view and the
// messenger; start-up then runs on the host's Qt loop and returns here at
// its first wait.
#include <QWidget>

#include "app/shell/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "uikit/app_entry.h"
#include "uikit/method_codec.hpp"

extern "C" VEXO_APP_EXPORT int vexo_app_main(int argc, const char* const* argv,
                                             const struct vexo_host_services* host) {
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
  context->services = coreStartupServices();
  context->app_support = appSupportFolder();
  // Calls whose answer nobody awaits: a desktop side without the channel's
  // handler is fine.
  context->invoke_host_method = [host](const std::string& channel, const std::string& method) {
    if (host->struct_size < sizeof(vexo_host_services) || host->send == nullptr) return;
    const vexo::uikit::Bytes bytes = vexo::uikit::encode_method_call({method, {}});
    host->send(host->host, channel.c_str(), bytes.data(), bytes.size(), nullptr, nullptr);
  };
  // Not awaited: startShell settles on the error view or with the root app.
  (void)startShell(*context);
  return 0;
}
