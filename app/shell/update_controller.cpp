/*
 * Holds the update state that screens read and passes their requests on to optional callbacks. A
 * new snapshot replaces the old one whole and notifies; an empty callback turns its request into a
 * no-op. The release-notes lookup tries the snapshot's addresses first and then a process-wide
 * table.
 */
#include "app/shell/update_controller.hpp"

#include <map>
#include <utility>

namespace vexo::app::shell {

UpdateController::UpdateController(UpdateActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

void UpdateController::setSnapshot(UpdateSnapshot s) {
  snapshot_ = std::move(s);
  emit changed();
}

void UpdateController::writeState(common::UpdatePrefs prefs) {
  // The preferences are kept in memory even without a writer, and no change notice is sent.
  prefs_ = std::move(prefs);
  if (actions_.writeState) actions_.writeState(prefs_);
}

void UpdateController::cancelDownload() {
  if (actions_.cancelDownload) actions_.cancelDownload();
}

void UpdateController::install(std::optional<std::string> reconnectTunnelId) {
  // Moving to the verifying phase below also makes a second request fail this check, so the
  // installer is not started twice from one ready state.
  if (!snapshot_.release || !snapshot_.canUpdateItself || snapshot_.phase != UpdatePhase::ready) return;
  // The file is checked again before the installer starts.
  snapshot_.phase = UpdatePhase::verifying;
  snapshot_.installState = UpdateInstallState::other;
  // Screens hear of the verifying phase before the action runs, so a snapshot the action sets
  // comes after it.
  emit changed();
  if (actions_.install) actions_.install(std::move(reconnectTunnelId));
}

bridge::Future<void> UpdateController::requestPermission() {
  if (actions_.requestPermission) return actions_.requestPermission();
  // Without an action the caller gets an already settled future and does not wait.
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

void UpdateController::startAgain() {
  if (actions_.startAgain) actions_.startAgain();
}

void UpdateController::dismissNotice() {
  if (snapshot_.notice == UpdateNoticeKind::none) return;
  snapshot_.notice = UpdateNoticeKind::none;
  emit changed();
}

namespace update_controller_detail {
// The installation's release-notes site per language; none is built in, so
// a link without an address from the controller opens nothing.
std::map<QString, QString>& builtInNotesAddresses() {
  static std::map<QString, QString> addresses;
  return addresses;
}
}  // namespace update_controller_detail

void setBuiltInReleaseNotesAddresses(std::map<QString, QString> addresses) {
  update_controller_detail::builtInNotesAddresses() = std::move(addresses);
}

QString builtInReleaseNotesAddress(const QString& language) {
  const auto& addresses = update_controller_detail::builtInNotesAddresses();
  const auto it = addresses.find(language);
  return it != addresses.end() ? it->second : QString();
}

QString releaseNotesAddress(const UpdateSnapshot& s, const QString& language) {
  // Every language but Russian uses the English page: "de" looks up "en".
  const QString lang = language == QLatin1String("ru") ? QStringLiteral("ru") : QStringLiteral("en");
  const auto it = s.notesAddresses.find(lang);
  // An empty address counts as missing and falls through to the built-in table.
  if (it != s.notesAddresses.end() && !it->second.isEmpty()) return it->second;
  return builtInReleaseNotesAddress(lang);
}

std::string snoozeKeyOf(const AvailableRelease& release) {
  return (release.build.isEmpty() ? release.version : release.build).toStdString();
}

}  // namespace vexo::app::shell
