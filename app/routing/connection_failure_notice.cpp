/*
 * Turns the controller's failed phase into a snack bar. A phase change lands in onPhaseChanged,
 * which compares the failure's key with the last one and queues showNotice for after the next
 * frame; showNotice picks the kill switch content or the general error content and hands the bar
 * to the messenger. A connecting or connected phase gives up the bar's handle and closes it a
 * frame later. Callbacks that use this object hold a weak_ptr to alive_ and do nothing once it has
 * expired.
 */
#include "app/routing/connection_failure_notice.hpp"

#include <utility>
#include <variant>

#include "app/bridge/types_settings.hpp"
#include "app/routing/network_notices.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::routing {

// The exception takes no part in the key, so failures that differ only in it count as the same
// one.
QString connectionFailureKey(const tunnels::PhaseFailed& failed) {
  const QString id = failed.entry ? QString::fromStdString(tunnels::entryId(*failed.entry)) : QStringLiteral("none");
  return id + QLatin1Char('|') + QString::fromStdString(failed.errorText);
}

bool killSwitchNeedsTun(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so a failure without an exception is
  // answered before the try.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    return std::holds_alternative<bridge::WgError::KillSwitchRequiresTun>(e.error().value);
  } catch (...) {
  }
  return false;
}

ConnectionFailureNotice::ConnectionFailureNotice(shell::ScaffoldMessengerKey& key, QWidget* wrapper,
                                                 std::function<void(const QString&)> details, shell::LogSink log,
                                                 QObject* parent)
    : QObject(parent), key_(key), wrapper_(wrapper), details_(std::move(details)), log_(std::move(log)) {}

ConnectionFailureNotice::~ConnectionFailureNotice() {
  if (connection_) disconnect(connection_);
}

void ConnectionFailureNotice::setModels(tunnels::ActiveZaviraController* controller, shell::AppStateModel* appState) {
  appState_ = appState;
  // A second connection would run onPhaseChanged twice per change. appState_ is already replaced
  // by now, so a call with the same controller can still swap the app state.
  if (controller == controller_.data() && connection_) return;
  if (connection_) disconnect(connection_);
  controller_ = controller;
  if (controller != nullptr)
    connection_ = connect(controller, &tunnels::ActiveZaviraController::changed, this,
                          &ConnectionFailureNotice::onPhaseChanged);
}

void ConnectionFailureNotice::onPhaseChanged() {
  if (!controller_) return;
  const tunnels::ZaviraPhase& phase = controller_->phase();
  std::weak_ptr<bool> alive = alive_;
  if (const auto* failed = std::get_if<tunnels::PhaseFailed>(&phase)) {
    const QString key = connectionFailureKey(*failed);
    if (lastKey_ == key) return;
    // Recorded before the frame passes, so a repeated signal in the meantime queues no second
    // notice.
    lastKey_ = key;
    // The failure is copied into the closure because the controller may have moved to another
    // phase by the time the frame is drawn.
    shell::afterNextFrame([this, alive, failed = *failed] {
      if (!alive.expired()) showNotice(failed);
    });
    return;
  }
  lastKey_.reset();
  const bool starting = std::holds_alternative<tunnels::PhaseConnecting>(phase) ||
                        std::holds_alternative<tunnels::PhaseConnected>(phase);
  if (!starting || !bar_) return;
  // Forgotten now, hidden once the frame is drawn.
  shell::SnackBarHandle recorded = *bar_;
  bar_.reset();
  // The closure closes its own handle, not bar_, which may hold a newer notice by then.
  shell::afterNextFrame([alive, recorded] {
    if (!alive.expired()) recorded.close();
  });
}

// Only asks the bar to close; bar_ itself is reset by the closed() continuation set up in
// showNotice.
void ConnectionFailureNotice::hideShown() {
  if (bar_) bar_->close();
}

void ConnectionFailureNotice::connectAgain(const tunnels::ZaviraEntry& entry) {
  if (!controller_) return;
  controller_->connect(entry, appState_.data(), false);
}

void ConnectionFailureNotice::showNotice(const tunnels::PhaseFailed& failed) {
  shell::ScaffoldMessenger* messenger = key_.currentState();
  // wrapper_ turns null when the widget is deleted, so a failure whose frame comes after that
  // shows nothing.
  if (!wrapper_ || messenger == nullptr) return;
  // A bar with an entry persists, and a new one queued behind it could wait without end.
  messenger->hideCurrentSnackBar();
  std::weak_ptr<bool> alive = alive_;
  const std::optional<tunnels::ZaviraEntry> entry = failed.entry;
  shell::SnackBar bar;
  QString kind;
  if (killSwitchNeedsTun(failed.error)) {
    kind = QStringLiteral("kill switch needs TUN");
    // Stays empty without an entry, as there would be nothing to connect; the notice then has no
    // button.
    std::optional<std::function<void()>> turnTunOn;
    if (entry) {
      turnTunOn = [this, alive, entry = *entry] {
        if (alive.expired()) return;
        shell::uiLog(QStringLiteral("connection failure notice: turn TUN on"));
        hideShown();
        // The connect step may run after this notice is gone, so it takes guarded pointers and a
        // copy of the entry instead of `this`.
        QPointer<tunnels::ActiveZaviraController> controller = controller_;
        QPointer<shell::AppStateModel> appState = appState_;
        shell::turnTunOnAndConnect(
            appState,
            [controller, appState, entry]() -> bridge::Future<void> {
              if (!controller) {
                // With the controller gone, a completed future ends the chain normally.
                bridge::Promise<void> none;
                none.set_value();
                return none.future();
              }
              return controller->connect(entry, appState.data(), false);
            },
            log_);
      };
    }
    bar.content = makeKillSwitchTunNotice(std::move(turnTunOn), wrapper_);
  } else {
    kind = entry ? QStringLiteral("failure with retry") : QStringLiteral("failure");
    ConnectionErrorNoticeInputs inputs;
    inputs.entry = entry;
    inputs.fallbackMessage = QString::fromStdString(failed.errorText);
    inputs.error = failed.error;
    inputs.report = [this, alive, message = inputs.fallbackMessage] {
      if (alive.expired()) return;
      shell::uiLog(QStringLiteral("connection failure notice: report"));
      hideShown();
      if (details_) details_(message);
    };
    if (entry) {
      inputs.retry = [this, alive, entry = *entry] {
        if (alive.expired()) return;
        shell::uiLog(QStringLiteral("connection failure notice: retry"));
        hideShown();
        connectAgain(entry);
      };
    }
    bar.content = makeConnectionErrorNotice(std::move(inputs), wrapper_);
  }
  bar.duration = kConnectionFailureNoticeDuration;
  // A notice the user can act on waits for the user.
  bar.persist = entry.has_value();
  bar.showCloseIcon = entry.has_value();
  const int number = ++shownCount_;
  bar_ = messenger->showSnackBar(std::move(bar));
  shell::uiLog(QStringLiteral("connection failure notice: shown (") + kind + QLatin1Char(')'));
  // The number guards a newer bar: when bar 1 closes after bar 2 was shown, its continuation
  // compares 1 with shownCount_ 2 and leaves bar_ alone.
  bar_->closed().then([this, alive, number](const bridge::Future<shell::SnackBarClosedReason>&) {
    if (!alive.expired() && number == shownCount_ && bar_ && bar_->isClosed()) bar_.reset();
  });
}

}  // namespace vexo::app::routing
