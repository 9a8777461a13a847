// The settings screen's state: its opening, the form's record and the texts
// of the group block, apart from the widgets.

#include <QUuid>

#include <algorithm>
#include <set>

#include "app/corporate/corporate_settings_screen.hpp"
#include "app/shell/router.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_editor_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_settings_state_detail {

QString joinedLines(const std::vector<std::string>& items) {
  QStringList lines;
  for (const std::string& item : items) lines << QString::fromStdString(item);
  return lines.join(QLatin1Char('\n'));
}

std::vector<std::string> toStd(const std::vector<QString>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const QString& item : items) out.push_back(item.toStdString());
  return out;
}

std::optional<std::string> toStd(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return text->toStdString();
}

template <class T>
void noteFailure(std::map<CorporateField, CatalogueText>& errors, CorporateField field, const FieldCheck<T>& check) {
  if (check.ok()) return;
  errors[field] = [error = *check.error, entry = check.entry](const texts::AppLocalizations& l) {
    return corporateFieldErrorText(l, error, entry);
  };
}

}  // namespace corporate_settings_state_detail

namespace csst = corporate_settings_state_detail;

std::string newCorporateConnectionId() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

CorporateSettingsState CorporateSettingsState::opening(const std::optional<std::string>& connectionId,
                                                       const CorporateConnection* stored,
                                                       const std::function<std::string()>& newId) {
  CorporateSettingsState s;
  s.editedId = connectionId ? *connectionId : newId();
  if (connectionId && stored != nullptr) s.profileAtOpen = *stored;
  if (!s.profileAtOpen) {
    s.reconnectText = QStringLiteral("300");
    return s;
  }
  const CorporateConnection& p = *s.profileAtOpen;
  s.nameText = QString::fromStdString(p.name);
  s.serverText = QString::fromStdString(p.serverUrl);
  s.usernameText = QString::fromStdString(p.username);
  s.groupText = QString::fromStdString(p.group.value_or(std::string()));
  s.netsText = csst::joinedLines(p.userNets);
  s.domainsText = csst::joinedLines(p.userDomains);
  s.reconnectText = QString::number(p.reconnectTimeoutSecs);
  s.pinText = QString::fromStdString(p.serverPin.value_or(std::string()));
  s.userAgentText = QString::fromStdString(p.userAgent.value_or(std::string()));
  s.rememberPassword = p.rememberPassword;
  // Starting up on its own needs the password at hand.
  s.autoConnect = p.autoConnect && p.rememberPassword;
  s.allowLocalLan = p.allowLocalLan;
  s.claimGatewayDomain = p.claimGatewayDomain;
  s.allTraffic = p.allTraffic;
  s.viaMainVpn = p.viaMainVpn;
  s.channel = p.channel;
  s.caPem = p.caPem;
  if (p.caPem)
    if (const auto summary = readCertificatePem(QString::fromStdString(*p.caPem))) s.caName = summary->subjectName;
  s.adminExpanded = p.userAgent && !p.userAgent->empty();
  return s;
}

BuiltProfile buildProfileFromForm(CorporateSettingsState& state, bool full, const CorporateConnection* current,
                                  std::chrono::system_clock::time_point now) {
  std::map<CorporateField, CatalogueText> failures;
  const QString name = state.nameText.trimmed();
  if (full && name.isEmpty()) failures[CorporateField::name] = [](const auto& l) { return texts::enterAName(l); };
  const auto server = validateServerUrl(state.serverText);
  const auto pin = validateServerPin(state.pinText);
  const auto userAgent = validateUserAgent(state.userAgentText);
  csst::noteFailure(failures, CorporateField::server, server);
  csst::noteFailure(failures, CorporateField::pin, pin);
  csst::noteFailure(failures, CorporateField::userAgent, userAgent);
  FieldCheck<std::vector<QString>> nets, domains;
  FieldCheck<int> reconnect;
  if (full) {
    nets = validateCidrList(state.netsText);
    domains = validateDomainList(state.domainsText);
    reconnect = validateReconnectSeconds(state.reconnectText);
    csst::noteFailure(failures, CorporateField::nets, nets);
    csst::noteFailure(failures, CorporateField::domains, domains);
    csst::noteFailure(failures, CorporateField::reconnect, reconnect);
  }

  if (full) {
    state.fieldErrors = failures;
  } else {
    for (const CorporateField f : {CorporateField::server, CorporateField::pin, CorporateField::userAgent})
      state.fieldErrors.erase(f);
    for (const auto& [field, message] : failures) state.fieldErrors[field] = message;
  }
  if (failures.contains(CorporateField::userAgent)) state.adminExpanded = true;
  if (!failures.empty()) return {std::nullopt, failures.begin()->first};

  const CorporateConnection* base = current != nullptr ? current
                                                       : (state.profileAtOpen ? &*state.profileAtOpen : nullptr);
  CorporateConnection record = base != nullptr ? *base : CorporateConnection{};
  record.id = state.editedId;
  record.name = name.toStdString();
  record.serverUrl = server.value->toStdString();
  record.username = state.usernameText.trimmed().toStdString();
  const QString group = state.groupText.trimmed();
  record.group = group.isEmpty() ? std::nullopt : std::optional<std::string>(group.toStdString());
  record.rememberPassword = state.rememberPassword;
  if (full) {
    record.userNets = csst::toStd(*nets.value);
    record.userDomains = csst::toStd(*domains.value);
    record.reconnectTimeoutSecs = *reconnect.value;
  } else if (base == nullptr) {
    record.userNets.clear();
    record.userDomains.clear();
    record.reconnectTimeoutSecs = 600;
  }
  record.allowLocalLan = state.allowLocalLan;
  record.allTraffic = state.allTraffic;
  record.viaMainVpn = state.viaMainVpn;
  record.channel = state.channel;
  record.autoConnect = state.rememberPassword && state.autoConnect;
  record.serverPin = csst::toStd(pin.value);
  record.userAgent = csst::toStd(userAgent.value);
  record.caPem = state.caPem;
  record.claimGatewayDomain = state.claimGatewayDomain;
  record.createdAt = base != nullptr ? base->createdAt : now;
  return {std::move(record), std::nullopt};
}

std::vector<bridge::CorpSelectOption> offeredGroups(const std::vector<bridge::CorpSelectOption>& groups) {
  std::vector<bridge::CorpSelectOption> offered;
  std::set<std::string> seen;
  for (const auto& group : groups)
    if (!group.value.empty() && seen.insert(group.value).second) offered.push_back(group);
  return offered;
}

QString groupFailureText(const texts::AppLocalizations& l, const bridge::CorpFailure& failure,
                         const std::optional<std::string>& pinAtLoad) {
  if (const auto* untrusted = std::get_if<bridge::CorpFailure::UntrustedCertificate>(&failure.value))
    if (pinAtLoad && untrusted->pin == *pinAtLoad) return texts::serverPresentedTrusted(l);
  return corporate::corpFailureText(l, failure).value_or(QString());
}

QString corporateEditorLeaveTarget(const std::optional<std::string>& connectionId) {
  if (!connectionId) return QStringLiteral("/tunnels");
  return QStringLiteral("/corporate/") + QString::fromStdString(*connectionId);
}

void leaveCorporateEditor(shell::Router& router, bool compact, const std::optional<std::string>& connectionId) {
  const QString target = corporateEditorLeaveTarget(connectionId);
  if (compact) router.popOrGo(target);
  else router.go(target);
}

}  // namespace vexo::app::corporate
