#pragma once
// The UI side of "vexo/status_item": the tray map (state, labels, hint and
// corporate lines) built from the long-lived models and sent as "update"
// whenever it differs from the last one sent; "show" to raise the window;
// and the two menu commands the desktop program sends back ("toggle",
// "corpToggle"). Names from tunnels and profiles pass sanitizeSingleLine
// before they reach the tray.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/texts/app_localizations.hpp"
#include "uikit/method_channel.hpp"

namespace vexo::app::corporate {
class CorporateController;
}

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::tunnels {
class ActiveZaviraController;
class AutoGroupModel;
class ZaviraListModel;
struct MemberSwitchEvent;
}  // namespace vexo::app::tunnels

namespace vexo::app::shell {

inline constexpr const char* kStatusItemChannel = "vexo/status_item";

// The corporate connection states as the tray words them.
enum class CorpTrayState { off, connecting, connected, reconnecting, signInRequired, failed };

// One corporate profile's tray line, before it becomes its map.
struct CorporateTrayLine {
  std::string id;
  QString line;
  QString action;
  bool on = false;
  bool connected = false;
  bool busy = false;
};

// What the tray shows of the corporate connections. The corporate screens
// fill it in; until they do there are no corporate lines and "corpToggle"
// does nothing.
struct CorporateTraySource {
  struct Profile {
    std::string id;
    QString name;
    CorpTrayState state = CorpTrayState::off;
    bool keptOn = false;       // switched on by the user, not off again
    bool switchingOn = false;  // a switch-on in flight
  };
  std::function<std::vector<Profile>()> profiles;
  std::function<bridge::Future<void>(const std::string& id)> switchOff;
  // Shows the profile's page when the switch-on needs the user.
  std::function<bridge::Future<void>(const std::string& id)> switchOn;
  QObject* notifier = nullptr;  // its changed() republishes
};

CorporateTrayLine corporateTrayLine(const texts::AppLocalizations& texts, const CorporateTraySource::Profile& p);

class Router;
// The tray's view of the corporate controller. A switch-on asks with
// dialogs on the root router (`rootRouter` read at each switch-on) and,
// before its first question, brings the window up on the connection's
// page through `showWindow`.
std::shared_ptr<CorporateTraySource> corporateTraySource(std::shared_ptr<corporate::CorporateController> controller,
                                                         std::function<Router*()> rootRouter,
                                                         std::function<void()> showWindow);

enum class TrayPhase { idle, connecting, connected, disconnecting };

// Everything the map is built from.
struct TrayInputs {
  TrayPhase phase = TrayPhase::idle;
  std::optional<QString> phaseTitle;   // the phase's entry, when it has one
  std::optional<QString> targetTitle;  // what "toggle" would connect
  std::vector<CorporateTrayLine> lines;
  std::optional<std::uint32_t> accent;  // ARGB
  std::optional<QString> detail;        // the automatic server switch notice
};

// The map of "update", keys in the order the desktop program reads them.
uikit::Value buildTrayMap(const texts::AppLocalizations& texts, const TrayInputs& in);

// The models the bridge reads; any may be absent.
struct StatusItemModels {
  QPointer<tunnels::ActiveZaviraController> controller;
  QPointer<tunnels::ZaviraListModel> tunnels;
  QPointer<AppStateModel> appState;
  QPointer<tunnels::AutoGroupModel> autoGroup;
  std::shared_ptr<CorporateTraySource> corporate;
  // The core, for the last good server "toggle" asks for; none takes what
  // the automatic group model has cached.
  const bridge::CoreApi* api = nullptr;
  // The app-wide text of an automatic server switch (the connection
  // notices' own); none shows no "detail".
  std::function<std::optional<QString>(const texts::AppLocalizations&, const tunnels::MemberSwitchEvent&)> switchNotice;
};

class StatusItemBridge : public QObject {
  Q_OBJECT

 public:
  using TextsGetter = std::function<std::shared_ptr<const texts::AppLocalizations>()>;
  using AccentGetter = std::function<std::optional<std::uint32_t>()>;
  // The other VPN adapters up now; a non-empty list keeps "toggle" from
  // connecting through TUN (default: otherVpnInterfaces).
  using OtherVpnProbe = std::function<bridge::Future<std::vector<std::string>>()>;

  // Installs the handler of "vexo/status_item" and publishes on every
  // change of the models; the messenger must outlive the bridge.
  StatusItemBridge(uikit::BinaryMessenger& messenger, StatusItemModels models, TextsGetter texts, AccentGetter accent,
                   QObject* parent = nullptr);
  ~StatusItemBridge() override;

  // Builds the map and sends "update" when it differs from the last one.
  void publish();
  // The channel handler; answers every call with an empty success unless
  // the called model fails.
  void handleCall(const uikit::MethodCall& call, uikit::MethodResult result);
  void showMainWindow();
  void setOtherVpnProbe(OtherVpnProbe probe) { otherVpn_ = std::move(probe); }

  const std::optional<uikit::Value>& lastSent() const { return lastSent_; }

 private slots:
  void publishSlot();

 private:
  bridge::Future<void> toggle();
  bridge::Future<void> corpToggle(std::string id);
  std::optional<TrayInputs> inputs() const;

  uikit::MethodChannel channel_;
  StatusItemModels models_;
  TextsGetter texts_;
  AccentGetter accent_;
  OtherVpnProbe otherVpn_;
  std::optional<uikit::Value> lastSent_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::shell
