/*
 * Runs the user's corporate actions as coroutines that wait for a question or a save and then go
 * on to the controller. Widget and controller can both be destroyed during a wait, so they are
 * held in `QPointer`s and checked again before the next step. Copying the route list is the one
 * plain call.
 */
#include "app/corporate/corporate_actions.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <chrono>

#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/home_actions.hpp"

namespace vexo::app::corporate {

bridge::Future<void> switchOnAfterOtherVpnCheck(QWidget* from, CorporateController& controller, std::string id,
                                                std::shared_ptr<CorpSignInPresenter> presenter) {
  QPointer<QWidget> shown(from);
  QPointer<CorporateController> model(&controller);
  // Null when the scope provides no probe; the empty `OtherVpnProbe` passed then leaves the choice
  // to the check itself.
  const tunnels::OtherVpnProbe* provided = shell::findModel<tunnels::OtherVpnProbe>(from);
  auto checking = tunnels::preConnectOtherVpnCheck(from, true,
                                                   provided != nullptr ? *provided : tunnels::OtherVpnProbe{});
  const bool go = co_await checking;
  if (!go || !shown || !model) co_return;
  auto switching = model->switchOn(id, std::move(presenter));
  co_await switching;
}

bridge::Future<void> trustPresentedFingerprint(QWidget* screen, CorporateController& controller, std::string id,
                                               std::string fingerprint, std::shared_ptr<CorpSignInPresenter> presenter,
                                               shell::LogSink log) {
  QPointer<QWidget> shown(screen);
  QPointer<CorporateController> model(&controller);
  const CorporateConnection* connection = controller.profileById(id);
  if (connection == nullptr || !presenter) co_return;
  // A copy, because `connection` points at the controller's record, which may change or go while
  // the question is open.
  const CorporateConnection asked = *connection;
  // Worked out before the save, since afterwards the stored pin is the new one and the old can't
  // be told. Stored OLD against NEW is a replacement; nothing stored, or NEW with spaces around
  // it, is not.
  const bool replacesAnother = previousServerPin(asked, fingerprint).has_value();
  auto asking = presenter->trustServerKey(asked, fingerprint);
  const bool yes = co_await asking;
  if (!yes || !shown || !model) co_return;
  // The connection may have been deleted while the question was open.
  if (model->profileById(id) == nullptr) co_return;
  std::exception_ptr failure;
  try {
    co_await model->pinServerKey(id, fingerprint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // An empty sink loses only the message. Either way the failure ends here, and the caller's
    // future completes normally.
    if (log)
      log("[CorporateDetailScreen] saving the fingerprint of " + id +
          " failed: " + diagnostics::errorLogText(failure).toStdString());
    co_return;
  }
  if (replacesAnother || !shown || !model) co_return;
  auto switching = model->switchOn(id, presenter);
  co_await switching;
}

void copyRouteList(QWidget* card, const QStringList& entries) {
  // Copied before the null check: without a card the text still reaches the clipboard, only the
  // notice is left out.
  QGuiApplication::clipboard()->setText(entries.join(QLatin1Char('\n')));
  if (card == nullptr) return;
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), texts::listCopiedToClipboard(shell::localizedTexts(card)),
                           std::chrono::seconds(2));
}

}  // namespace vexo::app::corporate
