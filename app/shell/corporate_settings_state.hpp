#pragma once
// The edited values of the corporate settings screen and their setters:
// each setter changes one value and tells the screen to rebuild
// (`changed()`). The screen edits a new profile exactly when it was opened
// without a profile id.

#include <QObject>
#include <QString>

#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_corporate.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

enum class CorporateChannelChoice { auto_, tlsOnly };

class CorporateSettingsState : public QObject {
  Q_OBJECT

 public:
  // `profile` none: a new profile.
  explicit CorporateSettingsState(std::optional<bridge::CorpProfile> profile, bool autoConnect = false,
                                  bool rememberPassword = true, LogSink log = defaultLogSink(),
                                  QObject* parent = nullptr);

  bool isNew() const { return isNew_; }
  const bridge::CorpProfile& profile() const { return profile_; }

  // The automatic connection needs the saved password: off and disabled
  // while the remember-password choice is off.
  bool autoConnect() const { return autoConnect_ && rememberPassword_; }
  bool autoConnectEnabled() const { return rememberPassword_; }
  bool rememberPassword() const { return rememberPassword_; }
  CorporateChannelChoice channel() const {
    return profile_.tls_only ? CorporateChannelChoice::tlsOnly : CorporateChannelChoice::auto_;
  }
  const std::optional<QString>& pinError() const { return pinError_; }
  const QString& pinField() const { return pinField_; }
  bool userAgentOpen() const { return userAgentOpen_; }
  const std::optional<std::vector<std::string>>& groups() const { return groups_; }
  const std::optional<QString>& groupsError() const { return groupsError_; }
  bool saveRunning() const { return saveRunning_; }
  const std::optional<QString>& saveError() const { return saveError_; }

  void setAutoConnect(bool on);
  void setRememberPassword(bool on);
  void setChannel(CorporateChannelChoice channel);
  void setViaMainVpn(bool on);
  void setAllTraffic(bridge::CorpAllTraffic what);
  void setLocalLan(bool on);
  void setClaimGatewayDomain(bool on);
  void setPinError(std::optional<QString> error);
  void setPinField(QString text);
  // "corp-settings-pin-clear": the pin's error and the field emptied.
  void clearPin();
  void toggleUserAgent();
  void setServerText(QString text);
  void setGroups(std::optional<std::vector<std::string>> groups, std::optional<QString> error);

  void saveStarted();
  // The failure's text with every URL replaced; also logged.
  void saveFailed(const std::string& errorText);
  void saveEnded();

 signals:
  void changed();

 private:
  bridge::CorpProfile profile_;
  bool isNew_;
  bool autoConnect_;
  bool rememberPassword_;
  LogSink log_;
  QString serverText_;
  QString pinField_;
  std::optional<QString> pinError_;
  bool userAgentOpen_;
  std::optional<std::vector<std::string>> groups_;
  std::optional<QString> groupsError_;
  bool saveRunning_ = false;
  std::optional<QString> saveError_;
};

}  // namespace vexo::app::shell
