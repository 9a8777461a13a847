/*
 * Holds the form's values and emits `changed()` after an edit so that the screen can rebuild. Most
 * choices are written straight into `profile_`, while the server text, the pin field and the two
 * password-related switches are kept beside it. A save is bracketed by `saveStarted()` and then
 * `saveFailed()` or `saveEnded()`, which drive the running flag and the error text.
 */
#include "app/shell/corporate_settings_state.hpp"

#include <utility>

#include "app/texts/core_error_text.hpp"

namespace vexo::app::shell {

// The later fields are filled from `profile_`, so it must stay declared before them. A profile
// with an empty id counts as new too, though its values are still taken over.
CorporateSettingsState::CorporateSettingsState(std::optional<bridge::CorpProfile> profile, bool autoConnect,
                                               bool rememberPassword, LogSink log, QObject* parent)
    : QObject(parent), profile_(profile.value_or(bridge::CorpProfile{})), isNew_(!profile || profile->id.empty()),
      autoConnect_(autoConnect), rememberPassword_(rememberPassword), log_(std::move(log)),
      serverText_(QString::fromStdString(profile_.server_url)),
      pinField_(QString::fromStdString(profile_.server_pin.value_or(std::string()))),
      userAgentOpen_(profile_.user_agent.has_value() && !profile_.user_agent->empty()) {}

void CorporateSettingsState::setAutoConnect(bool on) {
  if (!rememberPassword_) return;  // the switch is disabled
  autoConnect_ = on;
  emit changed();
}

void CorporateSettingsState::setRememberPassword(bool on) {
  // `autoConnect_` is left alone: with it on, switching this off makes `autoConnect()` false, and
  // switching it on again brings the earlier choice back.
  rememberPassword_ = on;
  emit changed();
}

void CorporateSettingsState::setChannel(CorporateChannelChoice channel) {
  profile_.tls_only = channel == CorporateChannelChoice::tlsOnly;
  emit changed();
}

void CorporateSettingsState::setViaMainVpn(bool on) {
  profile_.via_main_vpn = on;
  emit changed();
}

void CorporateSettingsState::setAllTraffic(bridge::CorpAllTraffic what) {
  profile_.all_traffic = what;
  emit changed();
}

void CorporateSettingsState::setLocalLan(bool on) {
  profile_.allow_local_lan = on;
  emit changed();
}

void CorporateSettingsState::setClaimGatewayDomain(bool on) {
  profile_.claim_gateway_domain = on;
  emit changed();
}

void CorporateSettingsState::setPinError(std::optional<QString> error) {
  pinError_ = std::move(error);
  emit changed();
}

void CorporateSettingsState::setPinField(QString text) {
  // Only the field changes here; `profile_` keeps the pin it was opened with, and a pin error
  // stays until it is set again or cleared.
  pinField_ = std::move(text);
  emit changed();
}

void CorporateSettingsState::clearPin() {
  pinError_.reset();
  pinField_.clear();
  emit changed();
}

void CorporateSettingsState::toggleUserAgent() {
  userAgentOpen_ = !userAgentOpen_;
  emit changed();
}

void CorporateSettingsState::setServerText(QString text) {
  serverText_ = std::move(text);
  // Groups loaded for another server no longer apply.
  if (!groups_ && !groupsError_) return;
  // An old error goes as well as old groups. With neither present the method has already returned
  // without a signal, so plain typing causes no rebuild.
  groups_.reset();
  groupsError_.reset();
  emit changed();
}

void CorporateSettingsState::setGroups(std::optional<std::vector<std::string>> groups, std::optional<QString> error) {
  groups_ = std::move(groups);
  groupsError_ = std::move(error);
  emit changed();
}

void CorporateSettingsState::saveStarted() {
  saveRunning_ = true;
  saveError_.reset();
  emit changed();
}

void CorporateSettingsState::saveFailed(const std::string& errorText) {
  // Redacted before it is stored or logged, so the screen and the log get the same text.
  const QString redacted = texts::redactUrls(QString::fromStdString(errorText));
  saveRunning_ = false;
  saveError_ = redacted;
  if (log_) log_("[CorporateSettingsScreen] saving " + profile_.id + " failed: " + redacted.toStdString());
  emit changed();
}

void CorporateSettingsState::saveEnded() {
  // `saveError_` is not touched; the next `saveStarted()` clears it.
  saveRunning_ = false;
  emit changed();
}

}  // namespace vexo::app::shell
