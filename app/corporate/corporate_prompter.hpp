#pragma once
// The questions of the current controller's sign-in, answered through the
// sign-in presenters (dialog_sign_in_presenter.hpp):
//
//   CorporatePrompter        the dialogs of DialogSignInPresenter on the
//                            router of the screen that started the sign-in;
//                            once that screen is gone every question is no.
//   SilentCorporatePrompter  answers no to everything and remembers that an
//                            answer was needed (sign-ins nobody watches).

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/corporate/corp_sign_in_presenter.hpp"

namespace vexo::app::shell {
class Router;
}

namespace vexo::app::corporate {

// What the sign-in knows when it asks for a form's answers.
struct CorpFormQuestion {
  bool offerRemember = false;      // show the remember-password choice
  bool rememberByDefault = false;  // its first value
  bool refused = false;            // the gateway refused the previous answers
};
using SignInResult = CorpSignInAnswers;
// The answers and the remember choice (none unless it was offered); none
// when the user cancelled.
using CorpFormReply = std::optional<CorpSignInAnswers>;

class CorporateSignInPrompter {
 public:
  virtual ~CorporateSignInPrompter() = default;
  virtual bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile& connection,
                                                   const std::string& fingerprint) = 0;
  virtual bridge::Future<bool> askBanner(const std::string& banner) = 0;
  virtual bridge::Future<CorpFormReply> askForm(const bridge::CorpProfile& connection,
                                                const bridge::CorpLoginStep::Form& step,
                                                const CorpFormQuestion& question) = 0;
};

class CorporatePrompter final : public CorporateSignInPrompter {
 public:
  // `context`: a widget of the screen that starts the sign-in; its router
  // (shell::pageRouter) shows the dialogs. `router` overrides the lookup.
  explicit CorporatePrompter(QWidget* context, shell::Router* router = nullptr);

  bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile& connection,
                                           const std::string& fingerprint) override;
  bridge::Future<bool> askBanner(const std::string& banner) override;
  bridge::Future<CorpFormReply> askForm(const bridge::CorpProfile& connection, const bridge::CorpLoginStep::Form& step,
                                        const CorpFormQuestion& question) override;

 private:
  shell::Router* router() const;

  QPointer<QWidget> context_;
  shell::Router* router_;
};

class SilentCorporatePrompter final : public CorporateSignInPrompter {
 public:
  bool interactionNeeded() const { return interactionNeeded_; }

  bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile& connection,
                                           const std::string& fingerprint) override;
  bridge::Future<bool> askBanner(const std::string& banner) override;
  bridge::Future<CorpFormReply> askForm(const bridge::CorpProfile& connection, const bridge::CorpLoginStep::Form& step,
                                        const CorpFormQuestion& question) override;

 private:
  bool interactionNeeded_ = false;
};

}  // namespace vexo::app::corporate
