#pragma once
// AppStateModel: the UI's one observable copy of the app-wide settings the
// core keeps (its AppState), with the few facts only the UI asks for
// (administrator rights, start at logon, the network-check defaults).
//
// Setters call the core first and store the value and emit changed() only
// after the core accepted it; a core failure reaches the caller and leaves
// the field as it was. The model writes no file: the core persists.
//
// Edits of the default DNS lists are saved 400 ms after the last edit
// (several edits in that time make one save); saves run one after another.
//
// The LAN proxy password is kept for the settings screen only: no log line
// of this model names it.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

// Set once at start when the device's region rules corporate connections
// out; read by every offer of them.
bool regionBlocksCorporate();
void setRegionBlocksCorporate(bool blocked);

// Whether the LAN proxy's inbound firewall rule lets connections in, and
// why the rule could not be made (the LAN settings show both).
struct LanFirewallStatus {
  bool allowed = false;
  std::optional<std::string> ruleError;
  bool operator==(const LanFirewallStatus&) const = default;
};

struct AppStateModelOptions {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  LogSink log = defaultLogSink();
  // Whether this platform runs automatic group selection.
  bool platformSupported = true;
  // The text of this user's logon start entry, none when there is none
  // (the platform's autostart entry unless a test replaces it).
  std::function<std::optional<std::string>()> readLogonEntry;
};

class AppStateModel : public QObject {
  Q_OBJECT

 public:
  template <class T>
  using Future = bridge::Future<T>;

  AppStateModel(const bridge::CoreApi& api, AppStateModelOptions options = {});
  ~AppStateModel() override;

  // ---- Fields (construction values until load) ----
  bool routingEnabled = true;
  std::optional<std::string> activePresetId;
  bool killSwitchEnabled = false;
  bridge::AllowLanMode allowLanMode = bridge::AllowLanMode::auto_;
  bridge::NetworkProfile networkProfile = bridge::NetworkProfile::unknown;
  bool stateRead = false;
  bool isAdministrator = true;
  bridge::TunHelperStatus tunHelperStatus = bridge::TunHelperStatus::unsupported;
  bridge::LogLevel coreLogLevel = bridge::LogLevel::info;
  bool connectOnLaunch = false;
  bool reconnectOnNetChange = false;
  std::optional<std::string> lastActiveZaviraId;
  bool autostartEnabled = false;
  bool autostartSupported = false;
  bool tunEnabled = true;
  bridge::SystemProxyMode systemProxyMode = bridge::SystemProxyMode::doNotChange;
  int mixedProxyPort = 7890;
  bridge::LanProxyMode lanProxyMode = bridge::LanProxyMode::never;
  std::optional<std::string> lanProxyUser;
  std::optional<std::string> lanProxyPassword;
  std::string systemProxyBypass;
  bool systemProxyBypassLocal = true;
  bridge::DirectMode dnsDirectMode = bridge::DirectMode::network;
  std::vector<std::string> dnsDirectServers;
  std::vector<std::string> dnsRemoteServers;
  bridge::ReachProbe reachProbe;
  bridge::ReachDefaults reachDefaults;
  bool experimentAiViaComss = false;
  bool experimentCorporateConnections = false;
  bool experimentAutoSelect = false;

  // Installed by start-up: leaving automatic mode before the switch goes
  // off, and the reaction to a changed switch.
  std::function<Future<void>()> beforeAutoSelectOff;
  std::function<Future<void>(bool)> onAutoSelectChanged;

  // ---- Derived ----
  bool corporateConnectionsAvailable() const { return experimentCorporateConnections && !regionBlocksCorporate(); }
  bool autoSelectOn() const { return experimentAutoSelect && options_.platformSupported; }

  // ---- Load ----
  Future<void> load();

  // ---- Queries ----
  // The core's firewall rule status; its failure reaches the caller.
  Future<LanFirewallStatus> lanFirewallStatus() const;

  // ---- Setters ----
  Future<void> setRoutingEnabled(bool flag);
  Future<void> setActivePreset(std::optional<std::string> id);
  Future<void> setKillSwitchEnabled(bool flag);
  Future<void> setAllowLanMode(bridge::AllowLanMode mode);
  // The network profile the core reads now; notifies only when it moved.
  Future<void> refreshNetworkProfile();
  Future<void> setLogLevel(bridge::LogLevel level);
  Future<void> setAutoConnectOnLaunch(bool flag);
  Future<void> setReconnectOnNetworkChange(bool flag);
  Future<void> setAutostart(bool flag);
  Future<void> setTunEnabled(bool flag);
  Future<void> setSystemProxyMode(bridge::SystemProxyMode mode);
  Future<void> applySystemProxyModeLive(bridge::SystemProxyMode mode);
  Future<void> setMixedPort(int port);
  Future<void> setSystemProxyBypass(std::string text, bool local);
  Future<void> applySystemProxyBypassLive();
  Future<void> setLanProxy(bridge::LanProxyMode mode, std::optional<std::string> user,
                           std::optional<std::string> password);
  Future<void> setReachProbe(bridge::ReachProbe probe);
  Future<void> setExperimentAiViaComss(bool flag);
  Future<void> setExperimentCorporateConnections(bool flag);
  Future<void> setExperimentAutoSelect(bool flag);
  // The auto-connect anchor; nothing is sent when it holds the value already.
  Future<void> setLastActiveZaviraId(std::optional<std::string> id);

  // ---- Default DNS ----
  // Replaces the given lists at once and saves them 400 ms after the last
  // such edit.
  void setDnsServers(std::optional<std::vector<std::string>> direct, std::optional<std::vector<std::string>> remote);
  // Switches the direct mode and saves at once; custom with an empty direct
  // list takes `initialServers`. The future is the save's.
  Future<void> setDnsDirectMode(bridge::DirectMode mode, std::optional<std::vector<std::string>> initialServers);
  // The core's defaults; the fields stay as they are.
  Future<bridge::DefaultDns> resetDefaultDns();
  // Drops an edit still waiting for its delay, waits for the saves under
  // way (so none lands after the reset), resets the DNS settings in the
  // core and takes its answer over.
  Future<void> restoreDefaultDns();
  // isAdministrator from check_admin again (true when the call fails).
  Future<bool> recheckAdministrator();

  // Saves a DNS edit still waiting for its delay, then drops the listeners.
  void dispose();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void readReachDefaults();
  Future<void> queueDnsSave();
  Future<void> runDnsSave(Future<void> previous);
  Future<void> refreshAutostartTask();

  const bridge::CoreApi& api_;
  AppStateModelOptions options_;
  std::optional<common::Clock::TimerId> dnsSaveTimer_;
  Future<void> dnsSaveChain_ = settledFuture();
};

// The text form of a log level ("LogLevel.info").
std::string logLevelText(bridge::LogLevel level);

}  // namespace vexo::app::shell
