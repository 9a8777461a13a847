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

#include "app/bridge/future.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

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

// The check state of the active-tunnel card: busy while a check runs, and
// the last result (none before the first and while one runs).
class HomeConnectionCheck : public QObject {
  Q_OBJECT

 public:
  explicit HomeConnectionCheck(QObject* parent = nullptr) : QObject(parent) {}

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

// The controller's check of the running tunnel: without one, not ok with
// "no active tunnel"; else the core's connection test. A failed test is
// reported to the controller (noteFailedCheck), an answered one counts as a
// sign that the tunnel carries traffic. A failed call fails.
bridge::Future<ConnectionCheckResult> checkConnection(ActiveZaviraController& controller);

// The "Switch tunnels?" question before connecting another tunnel while
// one is connecting or connected: true only for the confirming answer.
using SwitchConfirmation =
    std::function<bridge::Future<bool>(QWidget* card, const ZaviraEntry& running, const ZaviraEntry& pressed)>;
// The router's dialog: "Switch tunnels?", "{a} is currently active.
// Disconnect it and connect {b}?", Cancel and "Disconnect & Connect"; the
// tunnel names as plain text.
SwitchConfirmation routerSwitchConfirmation();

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
  // Asked before a connect while another VPN owns the default route; none:
  // nothing to ask.
  std::function<bridge::Future<bool>(QWidget* card)> confirmDespiteOtherVpn;
  shell::ScaffoldMessengerKey* messenger = nullptr;
};

// The context of a card from its provider scope (the controller, the app
// state, the automatic groups, the link launcher, the switch question the
// scope provides, else the router's) and the app's messenger.
HomeActionContext homeActionContextOf(QWidget* card);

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

}  // namespace vexo::app::tunnels
