#include "app/corporate/corporate_controller.hpp"

#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::corporate {

std::string corpPasswordKey(std::string_view id) { return "corp_password_" + std::string(id); }

CorporateConnectionsFile::CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets)
    : fileGetter_(std::move(file)), secrets_(std::move(secrets)) {}

const std::filesystem::path& CorporateConnectionsFile::file() {
  if (!file_) file_ = fileGetter_();
  return *file_;
}

CorporateController::CorporateController(ActiveZaviraController& controller, AppStateModel& appState,
                                         std::shared_ptr<DnsContextHooks> dnsHooks,
                                         std::unique_ptr<CorporateConnectionsFile> file)
    : controller_(controller),
      appState_(appState),
      dnsHooks_(std::move(dnsHooks)),
      file_(std::move(file)),
      mainTunnelIdle_(controller.idle()),
      offered_(appState.corporateConnectionsAvailable()) {
  QObject::connect(&controller_, &ActiveZaviraController::changed, this, [this] { onControllerChanged(); });
  QObject::connect(&appState_, &AppStateModel::changed, this, [this] { onAppStateChanged(); });
  // No corporate session runs yet, so a tunnel's connect has nothing to
  // wait for.
  controller_.beforeConnectHook = [] { return shell::settledFuture(); };
}

void CorporateController::onControllerChanged() {
  const bool idle = controller_.idle();
  if (idle == mainTunnelIdle_) return;
  mainTunnelIdle_ = idle;
  emit changed();
}

void CorporateController::onAppStateChanged() {
  const bool offered = appState_.corporateConnectionsAvailable();
  if (offered == offered_) return;
  offered_ = offered;
  emit changed();
}

}  // namespace vexo::app::corporate
