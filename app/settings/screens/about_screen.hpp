#pragma once
// The about section of the settings ("/settings/about"): the mark, name and
// version, the manual update check over the `UpdateController` found above
// it (none: no update block), the supported protocols, the licence, the
// disclaimer on corporate connections, and the terms and third-party
// licence links. Seven quick taps on the version line open the hidden
// diagnostics dialog.
//
//   auto* about = new AboutScreen;      // binds when first shown
//
// Keys: "about-version", "about-check", "about-update-status",
// "about-protocols", "about-disclaimer", "about-terms", "about-licenses".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

class QLabel;
class QPushButton;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

class UpdateController;

// The supported protocols, in display order.
QStringList supportedProtocolNames();

// "1.0.8 (build 14)" from the package's version and build; fails when the
// package names no version.
bridge::Future<QString> packageVersionText();

// Taps within this time of the one before count towards the seventh.
inline constexpr std::chrono::milliseconds kVersionTapWindow{2000};
inline constexpr int kVersionTapsToOpen = 7;

struct AboutScreenOptions {
  // Default: packageVersionText.
  std::function<bridge::Future<QString>()> versionText;
  // The toolkit's licence page with the version; default: Qt's about box.
  std::function<void(QWidget* from, const QString& version)> openLicences;
  // Opens the hidden dialog (after seven taps); default: the core's
  // panic-log folder's dialog through the router.
  std::function<bridge::Future<void>(QWidget* from)> openDiagnostics;
  // Default: the clock in the provider tree, else the system clock.
  std::shared_ptr<common::Clock> clock;
};

class AboutScreen final : public QWidget {
  Q_OBJECT

 public:
  explicit AboutScreen(AboutScreenOptions options = {}, QWidget* parent = nullptr,
                       shell::LogSink log = shell::defaultLogSink());
  ~AboutScreen() override;

  // Finds the controller and the models above it and builds; later calls
  // do nothing.
  void bind();

  // One tap on the version line.
  void tapVersion();
  int tapCount() const { return taps_; }
  // The version text once computed (none before, or when it failed).
  std::optional<QString> versionText() const;

  QLabel* versionLine() const { return versionLine_; }
  QPushButton* checkButton() const { return check_; }
  // The update status line; hidden when there is none.
  QLabel* statusLine() const { return status_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void refreshVersion();
  void refreshUpdateBlock();
  void openLicencePage();

  AboutScreenOptions options_;
  shell::LogSink log_;
  bool bound_ = false;
  QPointer<UpdateController> controller_;
  std::optional<bridge::Future<QString>> version_;
  bool versionDone_ = false;
  std::optional<QString> versionValue_;
  int taps_ = 0;
  std::optional<common::Clock::TimerId> tapReset_;
  QLabel* versionLine_ = nullptr;
  QPushButton* check_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* updateBlock_ = nullptr;
};

}  // namespace vexo::app::settings
