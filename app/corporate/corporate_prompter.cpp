/*
 * Turns each sign-in question into a call on a DialogSignInPresenter, built on the spot around the
 * router found at that moment, so the prompter holds no dialog state of its own. The profile is
 * first copied into the CorporateConnection record that the presenter takes. The silent variant
 * opens nothing: it sets its flag and returns a future that already holds the refusal.
 */
#include "app/corporate/corporate_prompter.hpp"

#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"

namespace vexo::app::corporate {

namespace corporate_prompter_detail {

// What the dialogs read of a connection.
CorporateConnection recordOf(const bridge::CorpProfile& profile, bool rememberPassword = false) {
  CorporateConnection record;
  record.id = profile.id;
  record.name = profile.name;
  record.serverUrl = profile.server_url;
  record.username = profile.username;
  record.group = profile.group;
  // The pin trusted so far goes along, because the fingerprint dialog tells an unknown certificate
  // from a changed one by it.
  record.serverPin = profile.server_pin;
  record.rememberPassword = rememberPassword;
  return record;
}

}  // namespace corporate_prompter_detail

CorporatePrompter::CorporatePrompter(QWidget* context, shell::Router* router) : context_(context), router_(router) {}

shell::Router* CorporatePrompter::router() const {
  // context_ is a QPointer and turns null when the widget dies. Testing it first means an
  // explicitly given router is not used either once the screen is gone.
  if (!context_) return nullptr;
  return router_ != nullptr ? router_ : shell::pageRouter(context_);
}

bridge::Future<bool> CorporatePrompter::askTrustFingerprint(const bridge::CorpProfile& connection,
                                                            const std::string& fingerprint) {
  return DialogSignInPresenter(router()).trustServerKey(corporate_prompter_detail::recordOf(connection), fingerprint);
}

bridge::Future<bool> CorporatePrompter::askBanner(const std::string& banner) {
  return DialogSignInPresenter(router()).acceptBanner(banner);
}

bridge::Future<CorpFormReply> CorporatePrompter::askForm(const bridge::CorpProfile& connection,
                                                         const bridge::CorpLoginStep::Form& step,
                                                         const CorpFormQuestion& question) {
  // The remember default travels inside the record; whether to offer the choice, and the earlier
  // refusal, are separate arguments.
  return DialogSignInPresenter(router()).fillForm(
      corporate_prompter_detail::recordOf(connection, question.rememberByDefault), step.form, question.offerRemember,
      question.refused);
}

bridge::Future<bool> SilentCorporatePrompter::askTrustFingerprint(const bridge::CorpProfile&, const std::string&) {
  interactionNeeded_ = true;
  bridge::Promise<bool> no;
  // Set before the future is handed out, so the caller finds it ready at once.
  no.set_value(false);
  return no.future();
}

bridge::Future<bool> SilentCorporatePrompter::askBanner(const std::string&) {
  interactionNeeded_ = true;
  bridge::Promise<bool> no;
  no.set_value(false);
  return no.future();
}

bridge::Future<CorpFormReply> SilentCorporatePrompter::askForm(const bridge::CorpProfile&,
                                                               const bridge::CorpLoginStep::Form&,
                                                               const CorpFormQuestion&) {
  interactionNeeded_ = true;
  bridge::Promise<CorpFormReply> none;
  // The same reply as a form the user cancelled.
  none.set_value(std::nullopt);
  return none.future();
}

}  // namespace vexo::app::corporate
