/*
 * Gives the sign-in a presenter that never waits for a person: each question is refused on the
 * spot and leaves a flag that it was asked. A separate helper compares the stored pin with the one
 * now shown.
 */
#include "app/corporate/corp_sign_in_presenter.hpp"

#include <QString>

namespace vexo::app::corporate {

namespace corp_sign_in_presenter_detail {

// The value is set before the future is handed out, so the answer is already there when the caller
// awaits it.
template <class T>
bridge::Future<T> answered(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

}  // namespace corp_sign_in_presenter_detail

bridge::Future<std::optional<CorpSignInAnswers>> HeadlessSignInPresenter::fillForm(CorporateConnection,
                                                                                   bridge::CorpLoginForm, bool, bool) {
  questionAsked_ = true;
  // An empty optional means cancelled, unlike a form sent with no answers in it.
  return corp_sign_in_presenter_detail::answered(std::optional<CorpSignInAnswers>());
}

bridge::Future<bool> HeadlessSignInPresenter::acceptBanner(std::string) {
  questionAsked_ = true;
  return corp_sign_in_presenter_detail::answered(false);
}

bridge::Future<bool> HeadlessSignInPresenter::trustServerKey(CorporateConnection, std::string) {
  questionAsked_ = true;
  return corp_sign_in_presenter_detail::answered(false);
}

std::optional<std::string> previousServerPin(const CorporateConnection& connection, const std::string& shownPin) {
  if (!connection.serverPin) return std::nullopt;
  // Only the stored side is trimmed; `shownPin` is compared exactly as given.
  const std::string stored = QString::fromStdString(*connection.serverPin).trimmed().toStdString();
  if (stored.empty() || stored == shownPin) return std::nullopt;
  return stored;
}

}  // namespace vexo::app::corporate
