#pragma once
// The app-wide notice of a failed connect: it follows the controller's
// phase and shows one snack bar per failure at the bottom of the window.
//
//   auto notice = std::make_unique<ConnectionFailureNotice>(
//       appScaffoldMessengerKey(), root,
//       [router](const QString& message) { router->push("/report", ...); });
//   notice->setModels(controller, appState);
//
// A kill switch that needs TUN mode gets the TUN notice ("Turn TUN on"
// switches TUN on, then connects the entry again); any other failure gets
// the failure text with "Report" and, for a known entry, "Retry". The same
// failure twice in a row shows once; any other phase between them (a new
// connect attempt) lets the next one show again. A new connect hides the
// notice; idle and disconnecting leave it. Without an entry the notice goes
// after 30 s; with one it stays until the user acts on it or dismisses it.
//
// It lives in the routing side because the notices' content lives here;
// the composition root creates it over the router app.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/shell/model_support.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::routing {

inline constexpr std::chrono::milliseconds kConnectionFailureNoticeDuration{30000};

// "<entry id or none>|<message>": two failures with the same key are one.
QString connectionFailureKey(const tunnels::PhaseFailed& failed);
// Whether the failure is the kill switch refusing a connect outside TUN.
bool killSwitchNeedsTun(const std::exception_ptr& error);

class ConnectionFailureNotice final : public QObject {
  Q_OBJECT
 public:
  // `wrapper` gives the texts and the theme and ends the notice's life on
  // screen when it goes; `details` opens the problem report of a failed
  // connect with the failure message.
  ConnectionFailureNotice(shell::ScaffoldMessengerKey& key, QWidget* wrapper,
                          std::function<void(const QString& message)> details,
                          shell::LogSink log = shell::defaultLogSink(), QObject* parent = nullptr);
  ~ConnectionFailureNotice() override;

  // Moves the listener to `controller`; `appState` is what a retry connects
  // with and what "Turn TUN on" switches.
  void setModels(tunnels::ActiveZaviraController* controller, shell::AppStateModel* appState);

  bool showing() const { return bar_.has_value() && !bar_->isClosed(); }
  const std::optional<QString>& lastKey() const { return lastKey_; }

  void onPhaseChanged();
  // Shows the notice of `failed` now (the phase change does it after the
  // frame).
  void showNotice(const tunnels::PhaseFailed& failed);

 private:
  void hideShown();
  void connectAgain(const tunnels::ZaviraEntry& entry);

  shell::ScaffoldMessengerKey& key_;
  QPointer<QWidget> wrapper_;
  std::function<void(const QString&)> details_;
  shell::LogSink log_;
  QPointer<tunnels::ActiveZaviraController> controller_;
  QPointer<shell::AppStateModel> appState_;
  QMetaObject::Connection connection_;
  std::optional<QString> lastKey_;
  std::optional<shell::SnackBarHandle> bar_;
  int shownCount_ = 0;  // tells a closing notice from its successor
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::routing
