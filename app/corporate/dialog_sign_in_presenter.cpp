/*
 * Puts each sign-in question on the root router as a dialog and turns the dialog's answer into a
 * future. A question looks the router up, builds its dialog and awaits showUntilAnswered, which
 * pops the entry with the answer packed in a std::any. An any that is empty or holds another type
 * reads as a refusal. PageRaisingPrompter runs its callback ahead of the first question and then
 * forwards to the presenter it wraps.
 */
#include "app/corporate/dialog_sign_in_presenter.hpp"

#include <any>
#include <utility>

#include "app/corporate/corporate_sign_in_dialog.hpp"
#include "app/corporate/dialog_parts.hpp"
#include "app/corporate/gateway_dialogs.hpp"
#include "app/shell/dialog_kit.hpp"

namespace vexo::app::corporate {

namespace dialog_presenter_detail {

// Shows `dialog` as a dialog entry that a click outside does not close and
// pops it with its answer while it is the top entry. The future settles
// with that answer, or with nothing when the entry went another way (the
// router was cleared or destroyed).
template <class Dialog, class Answer>
bridge::Future<std::any> showUntilAnswered(shell::Router& router, Dialog* dialog) {
  QPointer<QWidget> shown(dialog);
  shell::Router* owner = &router;  // the dialog dies with its router, so a live dialog means a live router
  // With the dialog as context object, Qt drops the connection when the dialog is destroyed, so
  // the raw owner pointer is not used after that.
  QObject::connect(dialog, &Dialog::answered, dialog, [owner, shown](Answer answer) {
    // The any holds exactly Answer and any_cast matches types exactly, so the caller must cast to
    // the same type: the form's is the optional, not the plain CorpSignInAnswers.
    shell::popDialogIfOnTop(*owner, shown, std::any(std::move(answer)));
  });
  // Shown only after the connection is made, so that no answer can come before someone listens.
  return router.showDialog(dialog, signInDialogOptions());
}

// The pointer form of any_cast gives null instead of throwing, so an empty any or one holding a
// QString "yes" counts as no.
bool isYes(const std::any& answer) {
  const bool* yes = std::any_cast<bool>(&answer);
  return yes != nullptr && *yes;
}

}  // namespace dialog_presenter_detail

shell::Router::DialogOptions signInDialogOptions() {
  shell::Router::DialogOptions options;
  options.barrierDismissible = false;
  // The same inset that dialogSizeHint reckons with, so the preferred width and the room the entry
  // leaves agree.
  options.sideInset = dialog_parts::kSideInset;
  return options;
}

DialogSignInPresenter::DialogSignInPresenter(shell::Router* rootRouter)
    : place_(rootRouter != nullptr ? rootRouter->view() : nullptr) {}

// Looked up anew for each question, because place_ turns null when the view is destroyed. Callers
// must handle null.
shell::Router* DialogSignInPresenter::router() const { return place_ ? shell::Router::ofView(place_) : nullptr; }

bridge::Future<std::optional<CorpSignInAnswers>> DialogSignInPresenter::fillForm(CorporateConnection record,
                                                                                 bridge::CorpLoginForm form,
                                                                                 bool offerRemember,
                                                                                 bool answerRefused) {
  using namespace dialog_presenter_detail;
  shell::Router* router = this->router();
  if (router == nullptr) co_return std::nullopt;
  auto* dialog = new CorporateSignInDialog(
      CorporateSignInDialog::Inputs{std::move(record), std::move(form), offerRemember, answerRefused}, place_);
  auto shown = showUntilAnswered<CorporateSignInDialog, std::optional<CorpSignInAnswers>>(*router, dialog);
  // Kept in a named local because answers points into it. No member is read after this await, so
  // resuming does not depend on the presenter.
  const std::any answer = co_await shown;
  const auto* answers = std::any_cast<std::optional<CorpSignInAnswers>>(&answer);
  // Two kinds of no end here: a null pointer when the entry went another way, and an optional
  // without a value when the dialog itself answered with none.
  co_return answers != nullptr ? *answers : std::nullopt;
}

bridge::Future<bool> DialogSignInPresenter::acceptBanner(std::string text) {
  using namespace dialog_presenter_detail;
  shell::Router* router = this->router();
  if (router == nullptr) co_return false;
  auto* dialog = new ServerMessageDialog(QString::fromStdString(text), place_);
  auto shown = showUntilAnswered<ServerMessageDialog, bool>(*router, dialog);
  co_return isYes(co_await shown);
}

bridge::Future<bool> DialogSignInPresenter::trustServerKey(CorporateConnection record, std::string pin) {
  using namespace dialog_presenter_detail;
  shell::Router* router = this->router();
  if (router == nullptr) co_return false;
  auto* dialog = new ServerCertificateDialog(record, pin, place_);
  auto shown = showUntilAnswered<ServerCertificateDialog, bool>(*router, dialog);
  co_return isYes(co_await shown);
}

PageRaisingPrompter::PageRaisingPrompter(std::shared_ptr<CorpSignInPresenter> inner,
                                         std::function<void()> beforeFirstQuestion)
    : inner_(std::move(inner)), beforeFirstQuestion_(std::move(beforeFirstQuestion)) {}

// The flag is set before the callback runs, so a question asked from inside the callback does not
// raise again. An empty callback still counts as raised.
void PageRaisingPrompter::raiseOnce() {
  if (raised_) return;
  raised_ = true;
  if (beforeFirstQuestion_) beforeFirstQuestion_();
}

bridge::Future<std::optional<CorpSignInAnswers>> PageRaisingPrompter::fillForm(CorporateConnection record,
                                                                               bridge::CorpLoginForm form,
                                                                               bool offerRemember, bool answerRefused) {
  // A plain function, not a coroutine: the page is raised during the call itself, before the inner
  // presenter is asked.
  raiseOnce();
  return inner_->fillForm(std::move(record), std::move(form), offerRemember, answerRefused);
}

bridge::Future<bool> PageRaisingPrompter::acceptBanner(std::string text) {
  raiseOnce();
  return inner_->acceptBanner(std::move(text));
}

bridge::Future<bool> PageRaisingPrompter::trustServerKey(CorporateConnection record, std::string pin) {
  raiseOnce();
  return inner_->trustServerKey(std::move(record), std::move(pin));
}

std::function<void()> showCorporatePage(std::function<void(const QString& method)> invokeStatusItem,
                                        shell::Router* router, const std::string& id) {
  // The id is copied, but the router is held as a raw pointer and must outlive the returned
  // function. Either target may be missing; its step is then skipped.
  return [invokeStatusItem = std::move(invokeStatusItem), router, id] {
    if (invokeStatusItem) invokeStatusItem(QStringLiteral("show"));
    if (router != nullptr) router->go(QStringLiteral("/corporate/") + QString::fromStdString(id));
  };
}

}  // namespace vexo::app::corporate
