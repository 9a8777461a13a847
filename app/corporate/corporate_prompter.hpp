#pragma once
// The answers to a corporate sign-in's questions: trust a certificate
// fingerprint, accept the gateway's banner, fill its sign-in form.
//
//   CorporatePrompter        shows each question as a dialog entry of the
//                            router of the screen that started the sign-in
//                            (no click outside closes it); once that
//                            screen is gone every question is answered no
//                            at once, without a dialog.
//   SilentCorporatePrompter  answers no to everything and remembers that an
//                            answer was needed (sign-ins nobody watches).
//   PageRaisingPrompter      brings the window up on the connection's page
//                            once, before the first question, then asks the
//                            prompter it wraps (the tray's switch-on).
//
// Banners, connection names and form labels come from outside: they are
// only ever shown as plain text.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/corporate/corporate_sign_in_dialog.hpp"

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
// The answers and the remember choice (none unless it was offered); none
// when the user cancelled.
using CorpFormReply = std::optional<SignInResult>;

class CorporateSignInPrompter {
 public:
  virtual ~CorporateSignInPrompter() = default;
  // True when the user trusts `fingerprint` for the connection. The dialog
  // compares it with the connection's trusted fingerprint (its server pin).
  virtual bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile& connection,
                                                   const std::string& fingerprint) = 0;
  // True when the user accepts the banner.
  virtual bridge::Future<bool> askBanner(const std::string& banner) = 0;
  // The filled fields, none when the user cancels.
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

class PageRaisingPrompter final : public CorporateSignInPrompter {
 public:
  PageRaisingPrompter(std::shared_ptr<CorporateSignInPrompter> inner, std::function<void()> beforeFirstQuestion);

  bool raised() const { return raised_; }

  bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile& connection,
                                           const std::string& fingerprint) override;
  bridge::Future<bool> askBanner(const std::string& banner) override;
  bridge::Future<CorpFormReply> askForm(const bridge::CorpProfile& connection, const bridge::CorpLoginStep::Form& step,
                                        const CorpFormQuestion& question) override;

 private:
  void raiseOnce();

  std::shared_ptr<CorporateSignInPrompter> inner_;
  std::function<void()> beforeFirstQuestion_;
  bool raised_ = false;
};

// The tray's page raise for a connection: "show" to the desktop program,
// then the connection's page "/corporate/<id>".
std::function<void()> showCorporatePage(std::function<void(const QString& method)> invokeStatusItem,
                                        shell::Router* router, const std::string& id);

// ---- the dialogs (the prompter's content; public for their looks) ----

// The fingerprint question: an unknown certificate, or a trusted
// fingerprint that changed (both shown). Answers through `answer`.
QWidget* buildFingerprintDialog(const bridge::CorpProfile& connection, const std::string& fingerprint,
                                std::function<void(bool)> answer, QWidget* parentForLook);
// "Message from the server" with the banner, "Accept" and "Disconnect".
QWidget* buildBannerDialog(const std::string& banner, std::function<void(bool)> answer, QWidget* parentForLook);
// The gateway's form: its title, message and error, one input per field,
// the remember choice when the question offers it.
QWidget* buildSignInFormDialog(const bridge::CorpProfile& connection, const bridge::CorpLoginStep::Form& step,
                               const CorpFormQuestion& question, std::function<void(CorpFormReply)> answer,
                               QWidget* parentForLook);

}  // namespace vexo::app::corporate
