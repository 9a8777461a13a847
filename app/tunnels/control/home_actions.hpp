#pragma once
// What the home screen's and the tunnel cards' controls do when used: the
// connect button, the connection check of the active-tunnel card, a card's
// proxy count, the TUN-mode switch and the recovery card of a server that
// stopped answering. They act through the ActiveZaviraController and the
// AppStateModel, and check after every wait that their widget is still
// there before they show anything.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::uikit {
class UrlLauncher;
}

namespace vexo::app::shell {
class AppStateModel;
class ScaffoldMessengerKey;
}  // namespace vexo::app::shell

namespace vexo::app::tunnels {

class ActiveZaviraController;
class AutoGroupModel;

// One connection check: the core's flag, delay, speed and text, or the
// error that stood in for them.
struct ConnectionCheckResult {
  bool ok = false;
  std::optional<std::int64_t> delayMs;
  std::optional<double> speed;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  bool operator==(const ConnectionCheckResult&) const = default;
};

// The error text of a check without a running tunnel.
inline constexpr const char* kNoActiveTunnel = "no active tunnel";

// The connection test of the tunnel page: busy while a test runs, and the
// last result (none before the first and while one runs), kept until the
// next test starts.
class ConnectionTestModel : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionTestModel(QObject* parent = nullptr) : QObject(parent) {}

  bool running() const { return busy_; }
  const std::optional<ConnectionCheckResult>& outcome() const { return lastResult_; }

  bool busy() const { return busy_; }
  const std::optional<ConnectionCheckResult>& lastResult() const { return lastResult_; }

  // The check action: nothing while busy; else busy with no result, the
  // controller's check (a failure becomes a result that is not ok with the
  // failure's text), then the result and not busy. Tells the listeners at
  // both ends. Never fails.
  bridge::Future<void> run(ActiveZaviraController& controller);

 signals:
  void changed();

 private:
  bridge::Future<void> runNow(ActiveZaviraController& controller);

  bool busy_ = false;
  std::optional<ConnectionCheckResult> lastResult_;
};
// The active-tunnel card's older name of the same model.
using HomeConnectionCheck = ConnectionTestModel;

// The controller's check of the running tunnel: without one, not ok with
// "no active tunnel"; else the core's connection test. A failed test is
// reported to the controller (noteFailedCheck), an answered one counts as a
// sign that the tunnel carries traffic. A failed call fails.
bridge::Future<ConnectionCheckResult> checkConnection(ActiveZaviraController& controller);

// What a press of the connect button does, first match wins.
enum class ConnectPress {
  disconnect,             // the entry is the active one, connecting or connected
  refuseTunWithoutAdmin,  // TUN on without administrator rights
  askSwitch,              // another tunnel is connecting or connected
  connect,
};
struct ConnectPressInput {
  bool isActive = false;      // the entry is the controller's current entry
  bool activeLive = false;    // ... and its phase is connecting or connected
  bool otherLive = false;     // another entry is connecting or connected
  bool tunEnabled = true;     // true while the app state has no value
  bool administrator = true;  // true while the app state has no value
};
ConnectPress connectPressOf(const ConnectPressInput& input);
// The button takes no connect: TUN on, no administrator rights, and not the
// active entry while connecting or connected (that one may still stop).
bool connectButtonBlocked(const ConnectPressInput& input);
// The round button's look of a phase.
common::ConnectButtonPhase powerButtonStateOf(const ZaviraPhase& phase);

// The name of a subscription of the visible list; none when there is no
// such subscription (or no list).
using SubscriptionNameLookup = std::function<std::optional<QString>(const std::string& subscriptionId)>;
// The name the "Switch tunnels?" question gives an entry: an automatic
// entry without a group name of its own is "Auto · <subscription>" ("Auto"
// when no visible subscription matches); every other one its title.
QString switchDialogName(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                         const SubscriptionNameLookup& subscriptionName);

// The "Switch tunnels?" question before connecting another tunnel while
// one is connecting or connected: true only for the confirming answer.
using SwitchConfirmation =
    std::function<bridge::Future<bool>(QWidget* card, const ZaviraEntry& running, const ZaviraEntry& pressed)>;
// The router's dialog: "Switch tunnels?", "{a} is currently active.
// Disconnect it and connect {b}?", Cancel and "Disconnect & Connect"; the
// tunnel names as plain text.
SwitchConfirmation routerSwitchConfirmation(SubscriptionNameLookup subscriptionName = {});

// What the recovery card reaches of the server recovery (each optional).
struct ServerRecoveryHooks {
  // The recovery decision for the entry, asked by the user.
  std::function<bridge::Future<void>(const ZaviraEntry& entry, bool byUser)> run;
  // Whether the entry's recovery has run out of servers to try.
  std::function<bool(const std::string& entryId)> exhausted;
  // Back to idle (which drops the entry's recovery record).
  std::function<void(const std::string& entryId)> setIdle;
};

// Everything the home actions reach; missing models are null.
struct HomeActionContext {
  ActiveZaviraController* controller = nullptr;
  shell::AppStateModel* appState = nullptr;
  AutoGroupModel* autoGroups = nullptr;
  uikit::UrlLauncher* links = nullptr;
  ServerRecoveryHooks recovery;
  SwitchConfirmation confirmSwitch;
  // The visible subscriptions' names for the question's tunnel names.
  SubscriptionNameLookup subscriptionName;
  // Asked before a connect while another VPN owns the default route; none:
  // nothing to ask.
  std::function<bridge::Future<bool>(QWidget* card)> confirmDespiteOtherVpn;
  shell::ScaffoldMessengerKey* messenger = nullptr;
};

// The interfaces of other VPNs owning the default route (the platform's
// probe: only macOS has one to run, elsewhere none at once).
using OtherVpnProbe = std::function<bridge::Future<std::vector<std::string>>()>;
// Before a TUN-mode or corporate connect: true at once without another VPN;
// with one, false without a router to ask on, else the "Another VPN is on"
// question over `item` ("other-vpn-dialog", its "-confirm" is "Connect
// anyway"; the corporate text says that neither works beside it).
bridge::Future<bool> preConnectOtherVpnCheck(QWidget* item, bool corporate, OtherVpnProbe probe = {});

// The context of a card from its provider scope (the controller, the app
// state, the automatic groups, the link launcher, the subscription names,
// the switch question the scope provides, else the router's, the other-VPN
// question with TUN mode on, over the scope's probe if it has one) and the
// app's messenger.
HomeActionContext homeActionContextOf(QWidget* card);

// The press inputs of `entry` from the controller and the app state.
ConnectPressInput connectPressInputOf(const ZaviraEntry& entry, const HomeActionContext& context);

// The connect button of `entry`: disconnects when the entry is the active
// one and connecting or connected; else, with TUN mode on and no
// administrator rights (both true without an app state), shows "TUN mode
// requires administrator rights — …" for 4 s; else connects.
bridge::Future<void> pressConnectButton(QWidget* card, ZaviraEntry entry, HomeActionContext context);
// The connect: asks first when another tunnel is connecting or connected,
// then, while the card is still there, the controller's connect with the
// app state (not automatic).
bridge::Future<void> connectFromCard(QWidget* card, ZaviraEntry entry, HomeActionContext context);

// A card's proxy count: none for an empty text (nothing is asked), else the
// count the core answers.
bridge::Future<std::optional<std::int64_t>> cardProxyCount(CountProxiesCall countProxies, std::string text);

// The TUN-mode switch: stores the value; when a tunnel was connecting or
// connected before and still is, shows "TUN enabled — reconnecting…" or
// "Proxy-only — reconnecting…" for 4 s and reconnects that entry (origin:
// a changed setting).
bridge::Future<void> switchTunMode(QWidget* card, bool value, HomeActionContext context);

// The recovery card of an automatic entry.
// The operator's page; "Couldn't open the account page" for 4 s when it
// cannot be opened.
bridge::Future<void> openOperatorPage(QWidget* card, QString link, HomeActionContext context);
// The subscription's update now, by the user.
bridge::Future<void> updateSubscriptionNow(QWidget* card, ZaviraEntry entry, HomeActionContext context);
// Every server allowed again; an exhausted recovery goes back to idle.
bridge::Future<void> allowAllServers(QWidget* card, ZaviraEntry entry, HomeActionContext context);

// A tunnel entry opened from a list: its connect (a user's, not automatic)
// starts, then the page "/zavira/<id>" replaces the location at once, so
// the page shows while the connection is being made; completes with the
// connect. The controller and the app state come from `screen`'s scope.
bridge::Future<void> connectAndOpenZavira(QWidget* screen, ZaviraEntry entry);

}  // namespace vexo::app::tunnels
