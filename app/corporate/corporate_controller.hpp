#pragma once
// CorporateController: the long-lived model of the corporate connections,
// and their store "corporate.json" with the saved passwords in the secure
// store under "corp_password_<id>". It holds what the rest of the app
// watches from the start (the profiles, whether the main tunnel is idle,
// whether corporate connections are offered) and the operations the
// screens' actions run: save, trust a fingerprint, switch on through a
// prompter, switch off, delete.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/stream.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/shell/model_support.hpp"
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

class CorporateSignInPrompter;

std::string corpPasswordKey(std::string_view id);

class CorporateConnectionsFile {
 public:
  using FileGetter = std::function<std::filesystem::path()>;
  CorporateConnectionsFile(FileGetter file, std::shared_ptr<uikit::SecureStorage> secrets);

  // Resolved on first use, then kept.
  const std::filesystem::path& file();
  uikit::SecureStorage& secrets() { return *secrets_; }

  // {"version": 1, "items": [...]}. A missing or blank file is an empty
  // list; anything else that is not that shape (also an item without an
  // id or with a wrongly typed value) fails the whole read.
  bridge::Future<std::vector<bridge::CorpProfile>> read();
  // The same, oldest "createdAt" first.
  bridge::Future<std::vector<bridge::CorpProfile>> readSorted();
  // Replaces the items with `profiles` (a profile's item keeps the keys the
  // profile does not carry, such as "createdAt" and "rememberPassword").
  bridge::Future<void> write(std::vector<bridge::CorpProfile> profiles);
  // Drops every item with the profile's id and appends the profile last. A
  // read failure passes on and nothing is written.
  bridge::Future<void> upsert(bridge::CorpProfile profile);
  // Drops every item with `id`; only once the file no longer holds it is the
  // saved password deleted, so a failed write leaves the connection whole.
  bridge::Future<void> remove(std::string id);
  // The saved password, none when there is none.
  std::optional<std::string> readSavedPassword(const std::string& id);
  // Replaceable for tests: the time a new item is stamped with, and the
  // file write (the atomic state-file write by default).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<bridge::Future<void>(const std::filesystem::path&, const QString&)> writeText;

 private:
  FileGetter fileGetter_;
  bridge::Future<std::vector<QJsonObject>> readItems();
  bridge::Future<void> writeItems(std::vector<QJsonObject> items);

  std::optional<std::filesystem::path> file_;
  std::shared_ptr<uikit::SecureStorage> secrets_;
};

// Where start-up reads the corporate profiles from. The corporate screens
// bring the store of "corporate.json" behind it; until then the controller
// uses NoCorporateConnections, so there are no corporate connections.
class CorporateProfileSource {
 public:
  virtual ~CorporateProfileSource() = default;
  // The profiles in display order; fails when they cannot be read.
  virtual bridge::Future<std::vector<bridge::CorpProfile>> readSorted() = 0;
};

class NoCorporateConnections final : public CorporateProfileSource {
 public:
  bridge::Future<std::vector<bridge::CorpProfile>> readSorted() override;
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

  // ---- start-up ----
  void setProfileSource(std::shared_ptr<CorporateProfileSource> source);
  CorporateProfileSource& profileSource() { return *profileSource_; }
  void setLogSink(shell::LogSink log) { log_ = std::move(log); }
  void setProfiles(std::vector<bridge::CorpProfile> profiles) { profiles_ = std::move(profiles); }
  // Subscribes to the core's corporate events once per controller; false
  // when a subscription exists already. A failing stream is logged and not
  // renewed.
  bool subscribeEvents(bridge::Stream<bridge::CorpEvent> events);
  bool subscribed() const { return eventSubscription_.has_value(); }
  // Records the connection's new state and notifies.
  void onCorpEvent(const bridge::CorpEvent& event);
  // The live state (what the core last reported), else the stored one,
  // else off.
  bridge::CorpState stateOf(const std::string& id) const;
  // The state kept from an earlier run, read second by stateOf.
  void setStoredState(const std::string& id, bridge::CorpState state) { storedStates_[id] = std::move(state); }
  const bridge::CorpProfile* profileById(const std::string& id) const;
  // The ids the user keeps switched on, and those being switched on now.
  bool keptOn(const std::string& id) const { return keptOn_.contains(id); }
  bool switchingOn(const std::string& id) const { return switchingOn_.contains(id); }

  // ---- operations of the screens' actions ----
  // Writes the connection into "corporate.json", reloads the sorted list,
  // notifies unless disposed.
  bridge::Future<void> saveConnection(bridge::CorpProfile connection);
  // Stores `fingerprint` as the connection's trusted one; a state failed on
  // an untrusted certificate is cleared (to off while the stored state still
  // shows that failure). Nothing for an unknown id.
  bridge::Future<void> trustFingerprint(std::string id, std::string fingerprint);
  // Signs in through `prompter` (the gateway's form and banner questions)
  // and switches the connection on in the core. False when the sign-in was
  // declined or failed (its failure is the connection's state then).
  bridge::Future<bool> switchOn(std::string id, std::shared_ptr<CorporateSignInPrompter> prompter);
  // Switches the connection off in the core ("switched_off").
  bridge::Future<void> switchOff(std::string id);
  // Switched off first when kept on or being switched on; then out of the
  // file and its password out of the secure store, out of the list and the
  // state maps.
  bridge::Future<void> deleteConnection(std::string id);

  // The main tunnel's before-connect hook: marks a main connect as pending,
  // then waits for the corporate work under way (the runtime's start, the
  // state's save, the serialized operations, again while new ones appear).
  bridge::Future<void> beforeMainConnect();
  bool mainConnectPending() const { return mainConnectPending_; }
  // The corporate work beforeMainConnect waits for (the corporate
  // connections themselves register it).
  void setPendingRuntimeStart(std::optional<bridge::Future<void>> start) { pendingRuntimeStart_ = std::move(start); }
  void setPendingSave(std::optional<bridge::Future<void>> save) { pendingSave_ = std::move(save); }
  void setOperationsTail(bridge::Future<void> tail) { operationsTail_ = std::move(tail); }

  // ---- switching ----
  // How one connection is switched off (the core's corp_disconnect); the
  // corporate connections install it. Without it nothing is switched.
  using SwitchOffCall = std::function<bridge::Future<void>(const std::string& id)>;
  void setSwitchOffCall(SwitchOffCall call) { switchOffCall_ = std::move(call); }
  // Switches off every connection the core reports as not off (a failure
  // is logged and the others still go off), then waits for the corporate
  // work under way and the state's save.
  bridge::Future<void> switchAllOff();
  // Recomputes whether corporate connections are offered (the experiment is
  // on and the region allows them); on a change stores it and notifies
  // unless disposed.
  void refreshAvailability();
  // The corporate-connections experiment: turning it off switches every
  // connection off first; the app state refuses turning it on while the
  // region blocks corporate connections.
  bridge::Future<void> setExperimentEnabled(bool flag);

  // Stops the event subscription; later events and loads notify nobody.
  void dispose();
  bool disposed() const { return disposed_; }
  void notifyIfLive() {
    if (!disposed_) emit changed();
  }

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
  std::shared_ptr<CorporateProfileSource> profileSource_;
  shell::LogSink log_ = shell::defaultLogSink();
  std::optional<bridge::Subscription> eventSubscription_;
  bridge::Future<std::vector<bridge::CorpProfile>> reloadSorted();

  std::map<std::string, bridge::CorpState> states_;
  std::map<std::string, bridge::CorpState> storedStates_;
  std::set<std::string> keptOn_;
  std::set<std::string> switchingOn_;
  bool mainConnectPending_ = false;
  std::optional<bridge::Future<void>> pendingRuntimeStart_;
  std::optional<bridge::Future<void>> pendingSave_;
  bridge::Future<void> operationsTail_ = shell::settledFuture();
  bool disposed_ = false;
  SwitchOffCall switchOffCall_;
};

// The corporate-connections switch of the settings: through the controller
// when there is one, else straight on the app state.
bridge::Future<void> switchCorporateConnections(CorporateController* controller, AppStateModel& appState, bool flag);

}  // namespace vexo::app::corporate
