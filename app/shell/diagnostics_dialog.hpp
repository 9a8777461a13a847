#pragma once
// "Diagnostics": the about screen's dialog with the switch of the engine's
// shared connection pool. A dialog entry of the router; the switch writes
// or deletes the marker directly inside the diagnostics folder.
//
//   co_await openDiagnosticsDialog(router, diagnosticsFolder, textsFrom);

#include <QString>
#include <QWidget>

#include <any>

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

}  // namespace vexo::app::shell
