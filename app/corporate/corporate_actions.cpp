#include "app/corporate/corporate_actions.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include <chrono>

#include "app/common/display_texts.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_actions_detail {

void showSnack(const QString& text, std::chrono::milliseconds duration) {
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  if (messenger == nullptr) return;
  shell::SnackBar bar;
  bar.text = text;
  bar.duration = duration;
  messenger->showSnackBar(std::move(bar));
}

}  // namespace corporate_actions_detail

bridge::Future<void> trustPresentedFingerprint(QWidget* screen, CorporateController& controller, std::string id,
                                               std::string fingerprint, std::shared_ptr<CorpSignInPresenter> presenter,
                                               shell::LogSink log) {
  QPointer<QWidget> shown(screen);
  QPointer<CorporateController> model(&controller);
  const CorporateConnection* connection = controller.profileById(id);
  if (connection == nullptr || !presenter) co_return;
  const CorporateConnection asked = *connection;
  const bool replacesAnother = previousServerPin(asked, fingerprint).has_value();
  auto asking = presenter->trustServerKey(asked, fingerprint);
  const bool yes = co_await asking;
  if (!yes || !shown || !model) co_return;
  if (model->profileById(id) == nullptr) co_return;
  std::exception_ptr failure;
  try {
    co_await model->pinServerKey(id, fingerprint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (log) log("[CorporateDetailScreen] saving the fingerprint of " + id + " failed: " +
                 common::errorLogText(failure).toStdString());
    co_return;
  }
  if (replacesAnother || !shown || !model) co_return;
  auto switching = model->switchOn(id, presenter);
  co_await switching;
}

bridge::Future<bool> deleteCorporateConnection(QWidget* section, CorporateController& controller, std::string id,
                                               shell::LogSink log) {
  QPointer<QWidget> shown(section);
  QPointer<CorporateController> model(&controller);
  if (shell::Router* router = shell::pageRouter(section)) {
    const QString page = QStringLiteral("/corporate/") + QString::fromStdString(id);
    const QString at = router->currentLocation();
    if (at == page || at.startsWith(page + QLatin1Char('/')) || at.startsWith(page + QLatin1Char('?')))
      router->go(QStringLiteral("/tunnels"));
  }
  std::exception_ptr failure;
  try {
    co_await controller.deleteConnection(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  const QString text = common::errorLogText(failure);
  if (log) log("[CorporateSection] deleting " + id + " failed: " + text.toStdString());
  if (shown) corporate_actions_detail::showSnack(text, std::chrono::seconds(4));
  co_return false;
}

void copyRouteList(QWidget* card, const QStringList& entries) {
  QGuiApplication::clipboard()->setText(entries.join(QLatin1Char('\n')));
  if (card == nullptr) return;
  corporate_actions_detail::showSnack(texts::listCopiedToClipboard(shell::localizedTexts(card)),
                                      std::chrono::seconds(2));
}

}  // namespace vexo::app::corporate
