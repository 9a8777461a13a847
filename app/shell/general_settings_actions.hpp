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
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"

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
bridge::Future<void> applySystemProxyBypass(QPointer<QWidget> element, QPointer<AppStateModel> model,
                                            std::string text, bool local);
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
// watcher.
bridge::Future<void> resetDnsToDefaults(QPointer<AppStateModel> model, std::optional<DirectDnsWatch> watch);

}  // namespace vexo::app::shell
