#pragma once
// The sign-in presenters that ask a person:
//
//   DialogSignInPresenter  each question as a dialog entry of the root
//                          router (so it outlives the control that started
//                          the switch-on) that only its buttons close: the
//                          sign-in form, the gateway's banner, the server
//                          certificate. Only an explicit yes is yes; once
//                          the router's place is gone every question is no
//                          (none for a form) at once, without a dialog.
//   PageRaisingPrompter    brings the window up on the connection's page
//                          once, before the first question, then asks the
//                          presenter it wraps (the tray's switch-on).
//
// The detail page's "Trust this fingerprint…" asks through
// DialogSignInPresenter::trustServerKey too.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/shell/router.hpp"

namespace vexo::app::corporate {

// How the sign-in's dialog entries open: no click outside (nor Escape)
// closes them, and a small window keeps only 16 px free at their sides so
// the form's fields keep their room.
shell::Router::DialogOptions signInDialogOptions();

class DialogSignInPresenter final : public CorpSignInPresenter {
 public:
  // `rootRouter`: the app's root router; the presenter keeps only a guarded
  // hold on its view.
  explicit DialogSignInPresenter(shell::Router* rootRouter);

  bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection record, bridge::CorpLoginForm form,
                                                            bool offerRemember, bool answerRefused) override;
  bridge::Future<bool> acceptBanner(std::string text) override;
  bridge::Future<bool> trustServerKey(CorporateConnection record, std::string pin) override;

 private:
  // The router while its place stands; none once it is gone.
  shell::Router* router() const;

  QPointer<QWidget> place_;
};

class PageRaisingPrompter final : public CorpSignInPresenter {
 public:
  PageRaisingPrompter(std::shared_ptr<CorpSignInPresenter> inner, std::function<void()> beforeFirstQuestion);

  bool raised() const { return raised_; }

  bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection record, bridge::CorpLoginForm form,
                                                            bool offerRemember, bool answerRefused) override;
  bridge::Future<bool> acceptBanner(std::string text) override;
  bridge::Future<bool> trustServerKey(CorporateConnection record, std::string pin) override;

 private:
  void raiseOnce();

  std::shared_ptr<CorpSignInPresenter> inner_;
  std::function<void()> beforeFirstQuestion_;
  bool raised_ = false;
};

// The tray's page raise for a connection: "show" to the desktop program,
// then the connection's page "/corporate/<id>".
std::function<void()> showCorporatePage(std::function<void(const QString& method)> invokeStatusItem,
                                        shell::Router* router, const std::string& id);

}  // namespace vexo::app::corporate
