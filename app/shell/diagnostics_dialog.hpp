#pragma once
// "Diagnostics": the about screen's dialog with the switch of the engine's
// shared connection pool. A dialog entry of the router; the switch writes
// or deletes the marker directly inside the diagnostics folder.
//
//   co_await openDiagnosticsDialog(router, diagnosticsFolder, textsFrom);
//   co_await openDiagnosticsDialogFrom(aboutScreen);   // the core's folder
//
// The marker folder is the one two levels above the core's panic log, as
// `panic_log_path` gives it; start-up puts that call into the provider tree
// (`PanicLogPathSource`).

#include <QString>
#include <QWidget>

#include <any>
#include <functional>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"

class QPushButton;

namespace vexo::app::shell {

class ConnectionPoolSwitch;
class Router;

class DiagnosticsDialog final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460;
  DiagnosticsDialog(Router& router, QString folder, QWidget* textsFrom);

  ConnectionPoolSwitch* poolSwitch() const { return switch_; }
  QPushButton* closeButton() const { return close_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ConnectionPoolSwitch* switch_ = nullptr;
  QPushButton* close_ = nullptr;
};

// Shows the dialog over the current page; settles when it is closed.
bridge::Future<std::any> openDiagnosticsDialog(Router& router, const QString& folder, QWidget* textsFrom);

// The core's panic-log path (`CoreApi::panicLogPath`); it throws when the
// bridge is not running.
struct PanicLogPathSource {
  std::function<std::optional<std::string>()> read;
};

// The folder two levels above the panic log; empty for an empty path.
QString connectionPoolMarkerFolder(const QString& panicLogPath);

// Asks the provider tree's source for the panic log's path once; with no
// source, a failing call or no path nothing opens (false). Otherwise, while
// `from` is still shown, the dialog for the marker folder over `from`'s
// router; true once it has closed.
bridge::Future<bool> openDiagnosticsDialogFrom(QWidget* from);

}  // namespace vexo::app::shell
