#pragma once
// What the general and network settings controls do around the
// AppStateModel's setters: the start at logon, the system-proxy bypass, the
// direct DNS mode and the DNS reset. The switches that only call a setter
// (reconnect on network change, connect at launch, the "clash://" claim)
// call it directly; a setter does nothing for an unchanged value.
//
// Each action is started by its control with the control's widget: after
// every wait it shows nothing once that widget is gone. Failures that the
// action tells the user about are caught and leave the model as it was
// (the setters store only what the core accepted); others reach the caller.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/bridge/types_presets.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::shell {

class AppStateModel;

inline constexpr std::chrono::milliseconds kSettingsNoticeDuration{4000};

// Shows `text` for 4 s through the app's messenger while `element` is
// still shown; false when nothing was shown.
bool showSettingsNotice(const QPointer<QWidget>& element, const QString& text);

// The settings screen's view of the direct DNS status watcher, when it has
// one: the servers of its last status, and its refresh.
struct DirectDnsWatch {
  std::function<std::optional<std::vector<std::string>>()> lastServers;
  std::function<bridge::Future<void>()> refresh;
};

// Start at logon: on failure "Autostart change failed: {a}".
bridge::Future<void> switchStartAtLogon(QPointer<QWidget> element, QPointer<AppStateModel> model, bool flag);

// The bypass list's dialog: given the stored list, answers the new text or
// none.
using BypassListAsk = std::function<bridge::Future<std::optional<std::string>>(std::string current)>;

// Saves the bypass text and flag, then applies them to the running system
// proxy; on failure "Couldn't save bypass list: {a}".
bridge::Future<void> applySystemProxyBypass(QPointer<QWidget> element, QPointer<AppStateModel> model, std::string text,
                                            bool local);
// The switch for local addresses: the stored list with the new flag.
bridge::Future<void> switchBypassLocal(QPointer<QWidget> element, QPointer<AppStateModel> model, bool local);
// The list row: asks, then applies an answer with the stored flag.
bridge::Future<void> editBypassList(QPointer<QWidget> element, QPointer<AppStateModel> model, BypassListAsk ask);

// The direct DNS switch: on is the network's DNS; off is custom servers,
// seeded with the watcher's last servers while the stored list is empty.
// Then the watcher refreshes.
bridge::Future<void> switchDirectDnsMode(QPointer<AppStateModel> model, bool useNetworkDns,
                                         std::optional<DirectDnsWatch> watch);
// "Reset DNS to defaults": drops a waiting edit, resets, then refreshes the
// watcher. A failed reset reaches the caller and skips the refresh.
bridge::Future<void> resetDnsToDefaults(QPointer<AppStateModel> model, std::optional<DirectDnsWatch> watch);
// The reset button: the reset above, with its failure caught (an uncaught
// one would end the program), logged and told as "Couldn't save: {a}".
bridge::Future<void> pressResetDnsToDefaults(QPointer<QWidget> element, QPointer<AppStateModel> model,
                                             std::optional<DirectDnsWatch> watch, LogSink log);

// ---- Network settings ----

// The kill switch switch and the allow-LAN choice: the controls keep
// showing the stored values after a failure, which is only logged
// ("KillSwitchSettings: <step> failed: <error>").
bridge::Future<void> switchKillSwitch(QPointer<AppStateModel> model, bool flag, LogSink log);
bridge::Future<void> chooseAllowLanMode(QPointer<AppStateModel> model, bridge::AllowLanMode mode, LogSink log);
// One read of the network profile for the poll; a failure keeps the
// stored profile and is logged as "KillSwitchSettings: reading the network
// failed: <error>".
bridge::Future<void> pollNetworkProfile(QPointer<AppStateModel> model, LogSink log);
// Whether the section polls the network profile (every 5 s).
inline constexpr std::chrono::milliseconds kNetworkProfilePoll{5000};
bool pollsNetworkProfile(bool killSwitchOn, bridge::AllowLanMode mode);

// While the kill switch is on in automatic LAN mode: one read after the
// frame (at once on the clock), then every 5 s; stops when either
// condition ends or the poll goes (the section owns it).
class NetworkProfilePoll {
 public:
  NetworkProfilePoll(QPointer<AppStateModel> model, std::shared_ptr<common::Clock> clock, LogSink log);
  ~NetworkProfilePoll();
  NetworkProfilePoll(const NetworkProfilePoll&) = delete;
  NetworkProfilePoll& operator=(const NetworkProfilePoll&) = delete;
  // Starts or stops the poll for the model's current values.
  void update();
  bool running() const { return timer_.has_value(); }

 private:
  void tick();
  QPointer<AppStateModel> model_;
  std::shared_ptr<common::Clock> clock_;
  LogSink log_;
  std::optional<common::Clock::TimerId> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The copy buttons: the text on the clipboard, then "Copied {a} to
// clipboard" for 2 s while `element` is shown.
inline constexpr std::chrono::milliseconds kCopyNoticeDuration{2000};
void copyWithNotice(const QPointer<QWidget>& element, const QString& text);

// "Turn TUN on" of the kill-switch notice: TUN on, then the connect. A
// failure is logged (never thrown to the loop); after a failed TUN call no
// connect starts.
bridge::Future<void> turnTunOnAndConnect(QPointer<AppStateModel> model, std::function<bridge::Future<void>()> connect,
                                         LogSink log);

// The LAN proxy save. Credentials count only as a pair. On failure
// "Couldn't save: {a}" for 4 s; `afterSave` (the address choices and the
// firewall status read again) runs only after a save while the section is
// shown. No log line names the user or the password.
bridge::Future<bool> saveLanProxy(QPointer<QWidget> element, QPointer<AppStateModel> model, bridge::LanProxyMode mode,
                                  std::optional<std::string> user, std::optional<std::string> password, LogSink log);

// The reach-check target lists: a list equal to the stored one makes no
// call; else the probe with only that side's list replaced. A failure is
// logged and the stored probe stays.
enum class ReachListSide { global, domestic };
bridge::Future<void> storeReachList(QPointer<AppStateModel> model, ReachListSide side, std::vector<std::string> list,
                                    LogSink log);

// The Happ import dialog's action. `importer` is PresetsListModel's
// importHapp. Answers the notice text to show after closing, or throws:
// an empty (blank) text fails with "input is empty".
inline constexpr const char* kHappInputEmpty = "input is empty";
class HappInputEmpty : public std::runtime_error {
 public:
  HappInputEmpty() : std::runtime_error(kHappInputEmpty) {}
};
using HappImporter = std::function<bridge::Future<bridge::HappImportResult>(std::string text)>;
bridge::Future<bridge::HappImportResult> importHappText(std::string text, HappImporter importer);
// "Imported "{a}"." or, with notes, the ignored-fields text.
QString happImportedText(const texts::AppLocalizations& t, const bridge::HappImportResult& result);

// The Import action of the "Import from Happ" dialog: busy and the error
// line cleared, the import, then — while the dialog is shown — closed with
// the 4 s notice; any failure clears busy and shows its text in the
// dialog's error line, the dialog staying open. The Happ text is never
// logged.
struct HappDialogControls {
  QPointer<QWidget> dialog;
  std::function<void(bool)> setBusy;
  std::function<void(std::optional<QString>)> setError;
  std::function<void()> close;
};
bridge::Future<void> runHappImport(HappDialogControls controls, std::string text, HappImporter importer);

// The routing-issues snack bar shows unless the route check says the
// routing page is current; a failing check is logged with its error's type
// ("[routing-issues] the route check failed (<type>); the snackbar shows").
bool routingIssuesSnackShows(const std::function<bool()>& routingPageIsCurrent, const LogSink& log);

}  // namespace vexo::app::shell
