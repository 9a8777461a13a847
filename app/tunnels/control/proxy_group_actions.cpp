/*
 * Starts delay tests and member choices on the proxies model of the running tunnel, and reports a
 * refused choice in a snack bar. Each action takes the session first and ends at once without one,
 * then hands it to the model and waits. The choice turns an error into false and, while the row
 * still exists, a message.
 */
#include "app/tunnels/control/proxy_group_actions.hpp"

#include <QPointer>

#include <exception>
#include <memory>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

namespace proxy_group_actions_detail {

// Ends quietly when no messenger is attached. The texts are looked up through the row, so the
// caller must first check that the row still exists.
void showFailedSwitch(const QWidget* row, const std::exception_ptr& error) {
  shell::ScaffoldMessenger* messenger = shell::appScaffoldMessengerKey().currentState();
  if (messenger == nullptr) return;
  // A pointer, since a reference could not be bound inside the try and used after it.
  const texts::AppLocalizations* l = nullptr;
  try {
    l = &shell::localizedTexts(row);
  } catch (const shell::NoLocalizedTexts&) {
    return;  // a row outside the app shows nothing
  }
  shell::SnackBar bar;
  // The error's text with its web addresses masked: a server's address may
  // carry a token.
  bar.text = texts::failedToSwitch(*l, common::userErrorText(*l, error));
  bar.duration = kFailedSwitchDuration;
  bar.background = QColor::fromRgba(kFailedSwitchBackground);
  messenger->showSnackBar(std::move(bar));
}

}  // namespace proxy_group_actions_detail

bridge::Future<void> testAllProxyGroups(const ActiveZaviraController& controller) {
  // Taken once, so the whole test runs on this session even if the controller moves to another one
  // meanwhile.
  std::shared_ptr<ZaviraSession> session = controller.runningSession();
  if (session == nullptr) co_return;
  auto proxies = controller.proxies();
  auto testing = proxies->testAllGroups(std::move(session));
  co_await testing;
}

bridge::Future<void> testProxyGroup(const ActiveZaviraController& controller, std::string group) {
  std::shared_ptr<ZaviraSession> session = controller.runningSession();
  if (session == nullptr) co_return;
  auto proxies = controller.proxies();
  auto testing = proxies->testGroup(std::move(session), std::move(group));
  co_await testing;
}

bridge::Future<bool> chooseProxyGroupMember(QWidget* row, const ActiveZaviraController& controller, std::string group,
                                            std::string member) {
  std::shared_ptr<ZaviraSession> session = controller.runningSession();
  if (session == nullptr) co_return false;
  // The row may be destroyed during the wait below; QPointer then turns null, where the bare
  // pointer would dangle.
  QPointer<QWidget> shown(row);
  auto proxies = controller.proxies();
  std::exception_ptr failure;
  try {
    auto selecting = proxies->selectMember(std::move(session), std::move(group), std::move(member));
    co_await selecting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure == nullptr) co_return true;
  if (shown != nullptr) proxy_group_actions_detail::showFailedSwitch(shown, failure);
  co_return false;
}

}  // namespace vexo::app::tunnels
