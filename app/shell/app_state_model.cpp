/*
 * Copies the core's settings into public fields and sends edits back through the core API. load()
 * fills the fields in a fixed order and sets stateRead at the end. Most setters are coroutines
 * that await the core, then store the value and call notify(), so an error thrown by the core
 * skips both steps. Default DNS edits go the other way round: the fields change first, and the
 * saves follow through a timer and a chain that runs them one at a time.
 */
#include "app/shell/app_state_model.hpp"

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <fstream>
#include <iterator>
#include <utility>

#include <QPointer>

#include "platform/desktop_integration.hpp"

namespace vexo::app::shell {

namespace {

// One flag for the whole process, atomic so that it can be read and written from different threads
// without a lock.
std::atomic<bool> gRegionBlocksCorporate{false};

// The logon entry is a small text file; anything larger or not a regular
// file is not ours.
constexpr std::size_t kLogonEntryCap = 64 * 1024;

// Returns no text when there is no path, the file cannot be opened, or it fails the checks.
// refreshAutostartTask() treats that as no entry and leaves the system alone.
std::optional<std::string> readPlatformLogonEntry() {
  const auto path = platform::logon_entry_path();
  if (!path) return std::nullopt;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is seen as a link and fails the regular file
  // test, even when its target is a regular file.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kLogonEntryCap) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size was taken before the read, and the file may have grown since. The returned text stays
  // within 65536 bytes either way.
  if (text.size() > kLogonEntryCap) text.resize(kLogonEntryCap);
  return text;
}

}  // namespace

namespace app_state_model_detail {

// Without an answer the UI assumes the rights and lets the core refuse.
bridge::Future<bool> administratorOrAssumed(const bridge::CoreApi& api) {
  bool admin = true;
  try {
    // The call is inside the try as well as the wait, so an exception thrown at once and a future
    // that fails later both give true.
    auto pending = api.checkAdmin();
    admin = co_await pending;
  } catch (...) {
    admin = true;
  }
  co_return admin;
}

}  // namespace app_state_model_detail

bool regionBlocksCorporate() { return gRegionBlocksCorporate.load(); }
void setRegionBlocksCorporate(bool blocked) { gRegionBlocksCorporate.store(blocked); }

std::string logLevelText(bridge::LogLevel level) {
  switch (level) {
    case bridge::LogLevel::error:
      return "LogLevel.error";
    case bridge::LogLevel::warn:
      return "LogLevel.warn";
    case bridge::LogLevel::info:
      return "LogLevel.info";
    case bridge::LogLevel::debug:
      return "LogLevel.debug";
    case bridge::LogLevel::trace:
      return "LogLevel.trace";
  }
  // Reached by a value outside the enumerators, which a cast can produce.
  return "LogLevel.info";
}

AppStateModel::AppStateModel(const bridge::CoreApi& api, AppStateModelOptions options)
    : api_(api), options_(std::move(options)) {
  // The options carry defaults for the clock and the log, so these two lines cover a caller that
  // passed empty ones. The logon entry reader has no default there and gets the platform's here.
  if (!options_.clock) options_.clock = common::systemClock();
  if (!options_.log) options_.log = defaultLogSink();
  if (!options_.readLogonEntry) options_.readLogonEntry = readPlatformLogonEntry;
}

AppStateModel::~AppStateModel() {
  // The timer's callback holds this, so it must not fire after the model is gone. Nothing is saved
  // at this point; dispose() is the step that saves a waiting edit.
  if (dnsSaveTimer_) options_.clock->cancel(*dnsSaveTimer_);
}

// ---- Load ----

bridge::Future<void> AppStateModel::load() {
  auto pendingState = api_.getAppState();
  const bridge::AppState state = co_await pendingState;

  // Routing always starts on; the stored flag is not read.
  routingEnabled = true;
  activePresetId = state.active_preset_id;
  coreLogLevel = state.log_level;
  connectOnLaunch = state.auto_connect_on_launch;
  reconnectOnNetChange = state.reconnect_on_network_change;
  lastActiveZaviraId = state.last_active_zavira_id;
  tunEnabled = state.tun_enabled;
  systemProxyMode = state.system_proxy_mode;
  mixedProxyPort = state.mixed_port;
  lanProxyMode = state.lan_proxy_mode;
  // User and password arrive as a pair or not at all, so a reload without them clears both.
  if (state.lan_proxy_auth) {
    lanProxyUser = state.lan_proxy_auth->user;
    lanProxyPassword = state.lan_proxy_auth->password;
  } else {
    lanProxyUser.reset();
    lanProxyPassword.reset();
  }
  systemProxyBypass = state.system_proxy_bypass;
  systemProxyBypassLocal = state.system_proxy_bypass_local;
  dnsDirectMode = state.default_dns.direct_mode;
  dnsDirectServers = state.default_dns.direct;
  dnsRemoteServers = state.default_dns.remote;
  reachProbe = state.reach_probe;

  // Has to follow the assignment of reachProbe, whose country selects the defaults.
  readReachDefaults();

  experimentAiViaComss = state.experiments.ai_via_comss;
  experimentCorporateConnections = state.experiments.corporate_connections;
  experimentAutoSelect = state.experiments.auto_select;

  autostartSupported = api_.autostartSupported();
  autostartEnabled = autostartSupported ? api_.isAutostartEnabled() : false;

  // The core's log level follows the stored one.
  std::exception_ptr levelError;
  // A level the core refuses does not stop the load. The error is kept, logged below, and the
  // remaining settings are still read.
  try {
    auto pendingLevel = api_.setLogLevel(coreLogLevel);
    co_await pendingLevel;
  } catch (...) {
    levelError = std::current_exception();
  }
  if (levelError)
    options_.log("AppStateModel: applying log level " + logLevelText(coreLogLevel) +
                 " failed: " + errorText(levelError));

  auto pendingKillSwitch = api_.getKillSwitchState();
  const bridge::KillSwitchState killSwitch = co_await pendingKillSwitch;
  killSwitchEnabled = killSwitch.enabled;
  allowLanMode = killSwitch.allow_lan_mode;
  networkProfile = killSwitch.network_profile;

  auto pendingAdmin = app_state_model_detail::administratorOrAssumed(api_);
  isAdministrator = co_await pendingAdmin;

  // load() does not wait for this and drops its future. isAdministrator is also true when the
  // check gave no answer, so the attempt may still be refused; that ends as a log line.
  if (autostartEnabled && isAdministrator) refreshAutostartTask();

  // Set after the last read. If reading the app state or the kill switch fails, the exception
  // leaves load() earlier, stateRead stays as it was and no changed() is emitted.
  stateRead = true;
  notify();
}

void AppStateModel::readReachDefaults() {
  try {
    // When the call throws, the assignment does not happen and the earlier defaults stay. The log
    // line names the type of the error and not its text.
    reachDefaults = api_.reachDefaults(reachProbe.country.value_or(""));
  } catch (...) {
    options_.log("AppStateModel: the network check defaults could not be read (" +
                 errorTypeName(std::current_exception()) + ")");
  }
}

bridge::Future<void> AppStateModel::refreshAutostartTask() {
  std::exception_ptr failure;
  // Reading the entry is inside the try too. The caller keeps no future, so an error that got out
  // of here would be seen by nobody.
  try {
    const std::optional<std::string> entry = options_.readLogonEntry();
    // No entry: nothing to bring up to date.
    if (!entry) co_return;
    // An entry of an older build lacks the option the current one starts
    // with; the core writes it again with the current command line.
    if (entry->find("--autostart") != std::string::npos) co_return;
    auto pending = api_.setAutostart(true);
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) options_.log("autostart: refreshing the task failed: " + errorText(failure));
}

// ---- Setters ----

bridge::Future<void> AppStateModel::setRoutingEnabled(bool flag) {
  // Sent even when the flag is unchanged, unlike the setters that compare first.
  auto pending = api_.setRoutingEnabled(flag);
  co_await pending;
  routingEnabled = flag;
  notify();
}

bridge::Future<void> AppStateModel::setLastActiveZaviraId(std::optional<std::string> id) {
  if (lastActiveZaviraId == id) co_return;
  auto pending = api_.setLastActiveZaviraId(id);
  co_await pending;
  lastActiveZaviraId = std::move(id);
  notify();
}

bridge::Future<LanFirewallStatus> AppStateModel::lanFirewallStatus() const {
  auto pending = api_.lanProxyFirewallStatus();
  const bridge::FirewallRuleStatus status = co_await pending;
  // The core's flag says whether a rule blocks the port (the record keeps
  // its old field name): allowed is its opposite.
  co_return LanFirewallStatus{!status.in_place, status.detail};
}

bridge::Future<void> AppStateModel::setActivePreset(std::optional<std::string> id) {
  auto pending = api_.setActivePreset(id);
  co_await pending;
  activePresetId = std::move(id);
  notify();
}

bridge::Future<void> AppStateModel::setKillSwitchEnabled(bool flag) {
  auto pending = api_.setKillSwitchEnabled(flag);
  // All three fields come from the core's answer and not from flag, so they match what the core
  // has after the switch.
  const bridge::KillSwitchState state = co_await pending;
  killSwitchEnabled = state.enabled;
  allowLanMode = state.allow_lan_mode;
  networkProfile = state.network_profile;
  notify();
}

bridge::Future<void> AppStateModel::setAllowLanMode(bridge::AllowLanMode mode) {
  auto pending = api_.setAllowLanMode(mode);
  co_await pending;
  allowLanMode = mode;
  notify();
}

bridge::Future<void> AppStateModel::refreshNetworkProfile() {
  // The model can be destroyed during the wait. The guard is tested before any member is touched.
  QPointer<AppStateModel> self(this);
  auto pending = api_.getKillSwitchState();
  const bridge::KillSwitchState state = co_await pending;
  if (!self || state.network_profile == networkProfile) co_return;
  networkProfile = state.network_profile;
  notify();
}

bridge::Future<void> AppStateModel::setLogLevel(bridge::LogLevel level) {
  if (level == coreLogLevel) co_return;
  auto pending = api_.setLogLevel(level);
  co_await pending;
  coreLogLevel = level;
  notify();
}

bridge::Future<void> AppStateModel::setAutoConnectOnLaunch(bool flag) {
  if (flag == connectOnLaunch) co_return;
  auto pending = api_.setAutoConnectOnLaunch(flag);
  co_await pending;
  connectOnLaunch = flag;
  notify();
}

bridge::Future<void> AppStateModel::setReconnectOnNetworkChange(bool flag) {
  if (flag == reconnectOnNetChange) co_return;
  auto pending = api_.setReconnectOnNetworkChange(flag);
  co_await pending;
  reconnectOnNetChange = flag;
  notify();
}

bridge::Future<void> AppStateModel::setAutostart(bool flag) {
  // Does nothing where the platform has no autostart, whichever way the flag goes.
  if (!autostartSupported || flag == autostartEnabled) co_return;
  auto pending = api_.setAutostart(flag);
  co_await pending;
  // What the system now has, not what was asked for.
  autostartEnabled = api_.isAutostartEnabled();
  notify();
}

bridge::Future<void> AppStateModel::setTunEnabled(bool flag) {
  if (flag == tunEnabled) co_return;
  auto pending = api_.setTunEnabled(flag);
  co_await pending;
  tunEnabled = flag;
  notify();
}

bridge::Future<void> AppStateModel::setSystemProxyMode(bridge::SystemProxyMode mode) {
  if (mode == systemProxyMode) co_return;
  auto pending = api_.setSystemProxyMode(mode);
  co_await pending;
  systemProxyMode = mode;
  notify();
}

bridge::Future<void> AppStateModel::applySystemProxyModeLive(bridge::SystemProxyMode mode) {
  // There is no comparison with the stored mode, so applying the current mode again still reaches
  // the core. setSystemProxyMode() would return early in that case.
  auto pending = api_.applySystemProxyLive(mode);
  co_await pending;
  systemProxyMode = mode;
  notify();
}

bridge::Future<void> AppStateModel::setMixedPort(int port) {
  if (port == mixedProxyPort) co_return;
  // Checked before the cast to 16 bits, which would otherwise wrap: 70000 would reach the core as
  // 4464. A refused port sends nothing and leaves the field alone.
  if (port < 1 || port > 65535) throw std::invalid_argument("a port is a number from 1 to 65535");
  auto pending = api_.setMixedPort(static_cast<std::uint16_t>(port));
  co_await pending;
  mixedProxyPort = port;
  notify();
}

bridge::Future<void> AppStateModel::setSystemProxyBypass(std::string text, bool local) {
  // The text and the local flag are saved together, so a change in either one sends both.
  if (text == systemProxyBypass && local == systemProxyBypassLocal) co_return;
  auto pending = api_.setSystemProxyBypass(text, local);
  co_await pending;
  systemProxyBypass = std::move(text);
  systemProxyBypassLocal = local;
  notify();
}

bridge::Future<void> AppStateModel::applySystemProxyBypassLive() {
  // Changes no field and emits nothing; it passes the request on and lets a failure through.
  auto pending = api_.applySystemProxyBypassLive();
  co_await pending;
}

bridge::Future<void> AppStateModel::setLanProxy(bridge::LanProxyMode mode, std::optional<std::string> user,
                                                std::optional<std::string> password) {
  std::optional<bridge::LanProxyAuth> auth;
  // Credentials count when both parts are given. A user without a password gives an empty auth, so
  // the core gets none and both stored fields are cleared below.
  if (user && password) auth = bridge::LanProxyAuth{*user, *password};
  auto pending = api_.setLanProxy(mode, auth);
  co_await pending;
  lanProxyMode = mode;
  if (auth) {
    lanProxyUser = std::move(auth->user);
    lanProxyPassword = std::move(auth->password);
  } else {
    lanProxyUser.reset();
    lanProxyPassword.reset();
  }
  notify();
}

bridge::Future<void> AppStateModel::setReachProbe(bridge::ReachProbe probe) {
  auto pending = api_.setReachProbe(probe);
  co_await pending;
  // Compared before the move below overwrites the old probe. The defaults are then read again
  // before notify(), so listeners see the new country together with its defaults.
  const bool countryChanged = probe.country != reachProbe.country;
  reachProbe = std::move(probe);
  if (countryChanged) readReachDefaults();
  notify();
}

bridge::Future<void> AppStateModel::setExperimentAiViaComss(bool flag) {
  if (flag == experimentAiViaComss) co_return;
  auto pending = api_.setExperimentAiViaComss(flag);
  co_await pending;
  experimentAiViaComss = flag;
  notify();
}

bridge::Future<void> AppStateModel::setExperimentCorporateConnections(bool flag) {
  if (flag == experimentCorporateConnections) co_return;
  // Not offered in this region: turning on is refused, off is allowed.
  if (flag && regionBlocksCorporate()) co_return;
  auto pending = api_.setExperimentCorporateConnections(flag);
  co_await pending;
  experimentCorporateConnections = flag;
  notify();
}

bridge::Future<void> AppStateModel::setExperimentAutoSelect(bool flag) {
  if (flag == experimentAutoSelect) co_return;
  // Turning on is ignored where the platform lacks the feature. Turning off still goes through, so
  // a stored flag can be cleared there.
  if (flag && !options_.platformSupported) co_return;
  // Turning off runs in this order: the leaving hook, the core, the field, changed(), then the
  // reaction hook. If the leaving hook fails, the core is not called and the switch stays on.
  if (!flag && beforeAutoSelectOff) {
    auto leaving = beforeAutoSelectOff();
    co_await leaving;
  }
  auto pending = api_.setExperimentAutoSelect(flag);
  co_await pending;
  experimentAutoSelect = flag;
  notify();
  // Runs after the value is stored and announced, so a failure here reaches the caller with the
  // switch already changed.
  if (onAutoSelectChanged) {
    auto reacting = onAutoSelectChanged(flag);
    co_await reacting;
  }
}

// ---- Default DNS ----

void AppStateModel::setDnsServers(std::optional<std::vector<std::string>> direct,
                                  std::optional<std::vector<std::string>> remote) {
  // A missing list leaves its field as it is, while a given but empty one clears it. The fields
  // change before the core has been asked, so the screen follows the typing.
  if (direct) dnsDirectServers = std::move(*direct);
  if (remote) dnsRemoteServers = std::move(*remote);
  notify();
  // Each edit starts the delay again: edits at 0 and 300 ms give one save at 700 ms, with the
  // lists as they stand then.
  if (dnsSaveTimer_) options_.clock->cancel(*dnsSaveTimer_);
  dnsSaveTimer_ = options_.clock->schedule(std::chrono::milliseconds(400), [this] {
    // Cleared first because the timer has fired. Otherwise dispose() would take the edit for a
    // waiting one and save it again.
    dnsSaveTimer_.reset();
    queueDnsSave();
  });
}

bridge::Future<void> AppStateModel::setDnsDirectMode(bridge::DirectMode mode,
                                                     std::optional<std::vector<std::string>> initialServers) {
  // The waiting edit is not lost: its lists are already in the fields, and the save queued below
  // sends them along with the mode.
  if (dnsSaveTimer_) {
    options_.clock->cancel(*dnsSaveTimer_);
    dnsSaveTimer_.reset();
  }
  if (mode == bridge::DirectMode::custom && dnsDirectServers.empty() && initialServers)
    dnsDirectServers = std::move(*initialServers);
  dnsDirectMode = mode;
  notify();
  return queueDnsSave();
}

bridge::Future<void> AppStateModel::queueDnsSave() {
  // The new save receives the present tail of the chain and becomes the tail itself. With A
  // running and B queued, a third save waits for B, which waits for A.
  dnsSaveChain_ = runDnsSave(dnsSaveChain_);
  return dnsSaveChain_;
}

bridge::Future<void> AppStateModel::runDnsSave(Future<void> previous) {
  // The chain's steps never fail; waiting is only for the order.
  co_await previous;
  std::exception_ptr failure;
  try {
    // The values current when this save runs, not when it was queued.
    auto pending = api_.setDefaultDns(dnsDirectServers, dnsRemoteServers, dnsDirectMode);
    co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure ends here so that the next save in the chain can run. The future from
  // setDnsDirectMode() therefore completes normally after a failed save, and the fields keep the
  // edited values.
  if (failure) options_.log("AppStateModel: saving default DNS failed: " + errorText(failure));
}

bridge::Future<bridge::DefaultDns> AppStateModel::resetDefaultDns() { return api_.resetDefaultDns(); }

bridge::Future<void> AppStateModel::restoreDefaultDns() {
  QPointer<AppStateModel> self(this);
  // Cancelled without saving, because the reset replaces the edited values anyway.
  if (dnsSaveTimer_) {
    options_.clock->cancel(*dnsSaveTimer_);
    dnsSaveTimer_.reset();
  }
  // Each save waits for the one before it, so waiting for the tail covers the earlier ones too.
  auto queued = dnsSaveChain_;
  co_await queued;
  // Tested after each wait, here before a member function is called and below before the fields
  // are written. If the reset itself fails, the exception passes through and the fields keep their
  // values.
  if (!self) co_return;
  auto resetting = resetDefaultDns();
  bridge::DefaultDns defaults = co_await resetting;
  if (!self) co_return;
  dnsDirectMode = defaults.direct_mode;
  dnsDirectServers = std::move(defaults.direct);
  dnsRemoteServers = std::move(defaults.remote);
  notify();
}

bridge::Future<bool> AppStateModel::recheckAdministrator() {
  QPointer<AppStateModel> self(this);
  auto checking = app_state_model_detail::administratorOrAssumed(api_);
  const bool admin = co_await checking;
  // The caller still gets its answer when the model is gone; just the field and the signal are
  // skipped.
  if (!self) co_return admin;
  isAdministrator = admin;
  notify();
  co_return admin;
}

void AppStateModel::dispose() {
  // A set timer means an edit that has not been sent. Its save is queued now instead of at the end
  // of the delay.
  if (dnsSaveTimer_) {
    options_.clock->cancel(*dnsSaveTimer_);
    dnsSaveTimer_.reset();
    queueDnsSave();
  }
  // Drops the connections to changed(), so a setter that finishes later still updates its field
  // but no longer calls a listener.
  disconnect(this, &AppStateModel::changed, nullptr, nullptr);
}

}  // namespace vexo::app::shell
