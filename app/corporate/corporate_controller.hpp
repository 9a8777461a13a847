#pragma once
// CorporateController: the long-lived model of the corporate connections,
// and their store "corporate.json" with the saved passwords in the secure
// store under "corp_password_<id>". The sign-in, the switching and the
// runtime come with the corporate connections themselves; this holds what
// the rest of the app watches from the start: the profiles, whether the
// main tunnel is idle and whether corporate connections are offered.
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/types_corporate.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::tunnels {
class ActiveZaviraController;
struct DnsContextHooks;
}

namespace vexo::app::corporate {

using shell::AppStateModel;
using tunnels::ActiveZaviraController;
using tunnels::DnsContextHooks;

std::string corpPasswordKey(std::string_view id);

class CorporateConnectionsFile {
 public:
  using FileGetter = std::function<std::filesystem::path()>;
  CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets);

  // Resolved on first use, then kept.
  const std::filesystem::path& file();
  uikit::SecureStorage& secrets() { return *secrets_; }

 private:
  FileGetter fileGetter_;
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<uikit::SecureStorage> secrets_;
};

class CorporateController : public QObject {
  Q_OBJECT

 public:
  // Listens to both models and installs its before-connect hook on the
  // controller; both must outlive it.
  CorporateController(ActiveZaviraController& controller, AppStateModel& appState,
                      std::shared_ptr<DnsContextHooks> dnsHooks, std::unique_ptr<CorporateConnectionsFile> file);

  const std::vector<bridge::CorpProfile>& profiles() const { return profiles_; }
  bool mainTunnelIdle() const { return mainTunnelIdle_; }
  bool offered() const { return offered_; }
  const std::shared_ptr<DnsContextHooks>& dnsHooks() const { return dnsHooks_; }
  CorporateConnectionsFile& connectionsFile() { return *file_; }

 signals:
  void changed();
  // Short notices for the user (a broadcast: no listener is needed).
  void notice(const QString& text);

 private:
  void onControllerChanged();
  void onAppStateChanged();

  ActiveZaviraController& controller_;
  AppStateModel& appState_;
  std::shared_ptr<DnsContextHooks> dnsHooks_;
  std::unique_ptr<CorporateConnectionsFile> file_;
  std::vector<bridge::CorpProfile> profiles_;
  bool mainTunnelIdle_;
  bool offered_;
};

}  // namespace vexo::app::corporate
