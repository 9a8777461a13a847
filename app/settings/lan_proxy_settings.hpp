#pragma once
// Sharing the mixed proxy port with the local network: the "Share the
// proxy" block of the network settings (mode, the address other devices
// use, the optional password, the firewall warnings), the credentials
// dialog it opens, and the address chip of the home screen's tunnel card.
//
// The password lives only in the dialog's obscured field, the core call and
// the AppStateModel; nothing here logs or shows it.
#include <optional>
#include <string>

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/settings/lan_address.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"

class QLabel;
class QLineEdit;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

struct LanProxyCredentials {
  std::string user;
  std::string password;
};

// The dialog's content. Keys: "lanProxyUser", "lanProxyPassword" (the
// fields), "lanProxyUser-error", "lanProxyPassword-error",
// "lan-proxy-credentials-cancel", "lan-proxy-credentials-save".
class LanProxyCredentialsDialog : public QWidget {
 public:
  using Close = std::function<void(std::optional<LanProxyCredentials>)>;
  // The texts come from `textsFrom` (the control that opened it) when given,
  // else from the dialog's own parents.
  LanProxyCredentialsDialog(const QString& initialUser, Close close, QWidget* parent = nullptr,
                            const QWidget* textsFrom = nullptr);

  // Save: both checks; closes with the texts as typed when both pass.
  void pressSave();
  void pressCancel();

 private:
  void showProblems(const std::optional<QString>& user, const std::optional<QString>& password);
  const texts::AppLocalizations& dialogTexts() const;
  Close close_;
  QPointer<const QWidget> textsFrom_;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* userError_ = nullptr;
  QLabel* passwordError_ = nullptr;
};

// Shows the dialog as a modal entry of the router above `from`; the pair as
// typed, or none (cancelled, dismissed, no router).
bridge::Future<std::optional<LanProxyCredentials>> askLanProxyCredentials(QWidget* from, QString initialUser);

struct LanProxySettingsOptions {
  LanAddressLookup lookup = lanAddressForSharing;
  // Asks for the credentials (the dialog unless a test replaces it).
  std::function<bridge::Future<std::optional<LanProxyCredentials>>(QWidget*, QString)> ask = askLanProxyCredentials;
  shell::LogSink log = shell::defaultLogSink();
};

// Keys: "lan-proxy-mode" (the drop-down), "lan-proxy-address",
// "lan-proxy-copy", "lan-proxy-password-switch", "lan-proxy-password-subtitle",
// "lan-proxy-always-warning", "lan-proxy-firewall-blocks",
// "lan-proxy-firewall-error", "lan-proxy-note".
class LanProxySettings : public QWidget {
 public:
  // `parent` must already sit in the provider scope holding the AppStateModel.
  explicit LanProxySettings(QWidget* parent, LanProxySettingsOptions options = {});

  void rebuildNow();
  // The controls, as their handlers run them.
  void chooseMode(bridge::LanProxyMode mode);
  void togglePassword(bool on);
  bool busy() const { return busy_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void scheduleRebuild();
  void startLookups();
  bridge::Future<void> save(bridge::LanProxyMode mode, std::optional<std::string> user,
                            std::optional<std::string> password);
  bridge::Future<void> askAndSave();
  bridge::Future<void> readAddress(int generation);
  bridge::Future<void> readFirewall(int generation);

  QPointer<shell::AppStateModel> state_;
  LanProxySettingsOptions options_;
  QWidget* body_ = nullptr;
  bool rebuildQueued_ = false;
  bool busy_ = false;
  // Outer none: the lookup runs.
  std::optional<std::optional<std::string>> address_;
  std::optional<shell::LanFirewallStatus> firewall_;
  // A newer lookup replaces an older one still running.
  int generation_ = 0;
};

// Key "mixed-port-chip". The address other devices use (or "127.0.0.1"),
// a colon and the mixed port; a press copies it.
class MixedPortAddressChip : public QPushButton {
 public:
  explicit MixedPortAddressChip(QWidget* parent, LanAddressLookup lookup = lanAddressForSharing);
  QString addressText() const;
  void press();

 protected:
  // A new theme on the root: the chip takes its text colour.
  void changeEvent(QEvent* event) override;

 private:
  void applyLook();
  void refresh();
  bridge::Future<void> lookUp();

  QPointer<shell::AppStateModel> state_;
  LanAddressLookup lookup_;
  std::optional<std::string> address_;
  bool lookupStarted_ = false;
  QString lookColour_;
  bridge::LanProxyMode shownMode_ = bridge::LanProxyMode::never;
  int shownPort_ = -1;
};

}  // namespace vexo::app::settings
