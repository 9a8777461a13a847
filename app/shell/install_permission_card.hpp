#pragma once
// The card the update flow shows while installing needs the platform's
// install permission: what will be asked, "Open the setting" and "Download
// from the site instead". Only Android asks; on the desktop the open action
// does nothing and completes at once.

#include <QWidget>

#include <functional>

#include "app/bridge/future.hpp"

class QPushButton;

namespace vexo::app::shell {

// The platform's action that opens its install-permission setting.
using OpenInstallSetting = std::function<bridge::Future<void>()>;
// Nothing to open on this platform: settled at once.
OpenInstallSetting platformInstallSettingAction();

class InstallPermissionCard final : public QWidget {
  Q_OBJECT
 public:
  // `textsFrom` sits in a tree with the text catalogue.
  InstallPermissionCard(OpenInstallSetting openSetting, std::function<void()> downloadFromSite, QWidget* textsFrom,
                        QWidget* parent = nullptr);

  // Set once "Open the setting" was pressed; it stays set.
  bool settingOpened() const { return settingOpened_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* siteButton() const { return site_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void applyLook();

  OpenInstallSetting openSetting_;
  std::function<void()> downloadFromSite_;
  bool settingOpened_ = false;
  QWidget* card_ = nullptr;
  QWidget* glyph_ = nullptr;
  QWidget* body_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* site_ = nullptr;
};

}  // namespace vexo::app::shell
