// The dialog presenter: each question a dialog entry of the root router
// that only its buttons close, only an explicit yes counting as yes, no
// dialog once the router is gone; and the page-raising wrapper.

#include "app/corporate/dialog_sign_in_presenter.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <any>
#include <memory>

#include "app/corporate/corporate_dialogs_test_support.hpp"
#include "app/corporate/corporate_sign_in_dialog.hpp"
#include "app/corporate/gateway_dialogs.hpp"
#include "app/shell/ui_log_test_support.hpp"

namespace vexo::app::corporate {
namespace {

using app::testing::runPending;

// The username matches the form's first field, which leaves the password as the first empty one.
// rememberPassword decides how the remember box starts.
CorporateConnection presenterOffice(bool rememberPassword = false) {
  CorporateConnection record;
  record.id = "c1";
  record.name = "Office";
  record.serverUrl = "https://vpn.example.test:8443/group";
  record.username = "alice";
  record.rememberPassword = rememberPassword;
  return record;
}

// The field order matters: the typed answers are later compared as a list, username first and
// password second.
bridge::CorpLoginForm presenterPasswordForm() {
  bridge::CorpLoginForm form;
  form.fields = {{"username", "Username", {bridge::CorpFieldKind::Text{}}, std::nullopt},
                 {"password", "Password", {bridge::CorpFieldKind::Password{}}, std::nullopt}};
  return form;
}

class DialogPresenterTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, so callers still check their
  // future afterwards. Pending events run last, so that the answer has arrived on return.
  void click(const char* name) {
    ASSERT_TRUE(host.dialog());
    auto* button = host.dialog()->findChild<QPushButton*>(name);
    ASSERT_TRUE(button) << name;
    button->click();
    runPending();
  }
  // A click on the shade beside the dialog and Escape: neither closes it.
  void tryToDismiss() {
    QWidget* barrier = host.dialog()->parentWidget();
    // The shade is the dialog's parent, and (2, 2) is its top left corner, away from the dialog in
    // the middle.
    QTest::mouseClick(barrier, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::keyClick(barrier, Qt::Key_Escape);
    runPending();
  }

  corporate::testing::DialogHost host;
  // Declared after host because its initializer reads host.router, and members are built in
  // declaration order.
  DialogSignInPresenter presenter{host.router.get()};
};

// Each question: its button's answer; closed any other way (here the
// router popping it with another value), no.
TEST_F(DialogPresenterTest, EachQuestionAnswersByItsButtonsOnlyAndAnythingElseIsNo) {
  enum class Close { yes, no, other };
  struct Case {
    const char* what;
    std::function<bridge::Future<bool>(DialogSignInPresenter&)> ask;
    const char* yesButton;
    const char* noButton;
  } questions[] = {
      {"banner", [](auto& p) { return p.acceptBanner("Authorised use only"); }, "banner-accept", "banner-disconnect"},
      {"certificate", [](auto& p) { return p.trustServerKey(presenterOffice(), "pin-sha256:NEW="); },
       "certificate-trust", "certificate-cancel"},
      {"form",
       [](auto& p) {
         // The form's yes is a set of answers, its no none.
         auto filling = p.fillForm(presenterOffice(), presenterPasswordForm(), false, false);
         bridge::Promise<bool> answered;
         // The lambda's copy of the promise settles the future returned below. It is mutable
         // because set_value changes the captured copy.
         filling.then([answered](const auto& f) mutable { answered.set_value(f.get().has_value()); });
         return answered.future();
       },
       "form-sign-in", "form-cancel"},
  };
  for (const auto& q : questions) {
    // Three questions closed in three ways make nine rounds. Each must end without a dialog, or
    // the next round would look at the wrong one.
    for (Close close : {Close::yes, Close::no, Close::other}) {
      auto asking = q.ask(presenter);
      runPending();
      ASSERT_TRUE(host.dialog()) << q.what;
      tryToDismiss();
      ASSERT_TRUE(host.dialog()) << q.what << ": only its buttons close it";
      // Still pending after the click on the shade and Escape: neither may settle the question
      // with a silent no.
      EXPECT_FALSE(asking.ready()) << q.what;
      if (close == Close::yes) click(q.yesButton);
      if (close == Close::no) click(q.noButton);
      // The value is a QString, so neither the cast to bool nor the one to the optional matches.
      // Even the text "yes" must come out as no.
      if (close == Close::other) host.router->pop(std::any(QStringLiteral("yes")));
      ASSERT_TRUE(asking.ready()) << q.what;
      EXPECT_EQ(asking.get(), close == Close::yes) << q.what << " closed " << static_cast<int>(close);
      EXPECT_FALSE(host.dialog()) << q.what;
    }
  }
}

// remember has three states: nullopt when the choice was not offered, otherwise the box's state at
// sign-in. In the first row the saved choice is true, yet the result is nullopt because there was
// no box to ask.
TEST_F(DialogPresenterTest, TheFormAnswersAsTypedWithTheRememberChoiceOnlyWhenOffered) {
  struct Case {
    bool offered;
    bool savedChoice;
    bool tick;  // click the choice once
    std::optional<bool> remember;
  } cases[] = {
      {false, true, false, std::nullopt},
      {true, false, false, false},
      {true, false, true, true},
      {true, true, false, true},  // the choice starts where the record has it
  };
  for (const Case& c : cases) {
    auto filling = presenter.fillForm(presenterOffice(c.savedChoice), presenterPasswordForm(), c.offered, false);
    runPending();
    auto* dialog = host.top<CorporateSignInDialog>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->rememberBox() != nullptr, c.offered);
    // Only rows with offered set may tick, since there is no box otherwise. In the third row the
    // box starts clear, and one click makes remember true.
    if (c.tick) dialog->rememberBox()->click();
    auto* password = dialog->findChild<QLineEdit*>("form-field-password");
    ASSERT_TRUE(password);
    EXPECT_EQ(dialog->window()->focusWidget(), password) << "the first empty field has the keyboard";
    QTest::keyClicks(password, "s3cret");
    // Return in the password field submits the form, so this path needs no click on the button.
    QTest::keyClick(password, Qt::Key_Return);
    runPending();
    ASSERT_TRUE(filling.ready());
    ASSERT_TRUE(filling.get());
    // alice was never typed here: the username comes from the record and is handed back with the
    // typed password.
    EXPECT_EQ(filling.get()->answers, (std::vector<bridge::CorpAnswer>{{"username", "alice"}, {"password", "s3cret"}}));
    EXPECT_EQ(filling.get()->remember, c.remember) << c.offered << c.savedChoice << c.tick;
    EXPECT_TRUE(password->text().isEmpty()) << "the typed password stays only in the answer";
  }
}

TEST_F(DialogPresenterTest, OnceTheRouterIsGoneEveryQuestionIsNoWithoutADialog) {
  // A question open while the router goes answers no as well.
  auto open = presenter.acceptBanner("hello");
  runPending();
  ASSERT_TRUE(host.dialog());
  host.router.reset();
  // No events are run in between: destroying the router must itself settle the open question. It
  // settles without a bool, which isYes reads as no.
  ASSERT_TRUE(open.ready());
  EXPECT_FALSE(open.get());

  auto trust = presenter.trustServerKey(presenterOffice(), "pin");
  auto banner = presenter.acceptBanner("hello");
  auto form = presenter.fillForm(presenterOffice(), presenterPasswordForm(), true, false);
  // Ready straight after the calls, because each question returns before it builds a dialog when
  // there is no router.
  ASSERT_TRUE(trust.ready() && banner.ready() && form.ready());
  EXPECT_FALSE(trust.get());
  EXPECT_FALSE(banner.get());
  EXPECT_FALSE(form.get());

  // And with the whole window gone; a presenter made without a router too.
  host.window.reset();
  auto late = presenter.acceptBanner("hello");
  ASSERT_TRUE(late.ready());
  EXPECT_FALSE(late.get());
  // A null router leaves the presenter without a place from the start, which takes the same path
  // as a place that has gone.
  DialogSignInPresenter none(nullptr);
  auto never = none.trustServerKey(presenterOffice(), "pin");
  ASSERT_TRUE(never.ready());
  EXPECT_FALSE(never.get());
}

TEST_F(DialogPresenterTest, ALongBannerScrollsInsideTheDialogAndKeepsItsButtonsInTheWindow) {
  QString banner;
  // Sixty lines are far more than the 320 px limit holds, so the banner has to scroll.
  for (int i = 1; i <= 60; ++i) banner += QStringLiteral("Rule %1: keep company data on company devices.\n").arg(i);
  auto asking = presenter.acceptBanner(banner.toStdString());
  runPending();
  auto* dialog = host.top<ServerMessageDialog>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->bannerLabel()->text(), banner);
  EXPECT_LE(dialog->scroller()->height(), ServerMessageDialog::kMaxBannerHeight);
  // A maximum above zero means that part of the banner lies outside the visible area, so the
  // height limit did not simply cut the text off.
  EXPECT_GT(dialog->scroller()->verticalScrollBar()->maximum(), 0);
  // The button's corner is mapped into window coordinates and joined with its size, so the check
  // below needs the whole button inside the window, not just its corner.
  const QRect accept(dialog->acceptButton()->mapTo(host.window.get(), QPoint()), dialog->acceptButton()->size());
  EXPECT_TRUE(host.window->rect().contains(accept));
  click("banner-accept");
  ASSERT_TRUE(asking.ready());
  EXPECT_TRUE(asking.get());
}

// The end-to-end tests click the dialogs' controls at the places the test
// log gives.
TEST_F(DialogPresenterTest, WithTheTestLogOnTheDialogsTellWhereTheirControlsAre) {
  shell::UiTestLogSwitch testLog(true);
  // Collecting starts before the first question, so lines written while a dialog appears are
  // caught.
  shell::UiLogLines lines;
  auto filling = presenter.fillForm(presenterOffice(), presenterPasswordForm(), true, false);
  // Only this line is waited for. The loop below checks the other controls at once, so their lines
  // must be there by the time Sign in is logged, each exactly once.
  ASSERT_TRUE(app::testing::runUntil([&] { return lines.starting("sign-in form: Sign in at ").size() == 1; }));
  for (const char* key : {"field username", "field password", "Remember", "Cancel"})
    EXPECT_EQ(lines.starting(QStringLiteral("sign-in form: %1 at ").arg(key)).size(), 1) << key;
  // Each dialog is closed before the next question, since click looks for its button in the dialog
  // the host currently shows.
  click("form-cancel");
  auto banner = presenter.acceptBanner("hello");
  ASSERT_TRUE(app::testing::runUntil([&] { return !lines.starting("server message: Accept at ").empty(); }));
  click("banner-disconnect");
  auto trust = presenter.trustServerKey(presenterOffice(), "pin");
  ASSERT_TRUE(app::testing::runUntil([&] { return !lines.starting("server certificate: Trust at ").empty(); }));
  click("certificate-cancel");
  EXPECT_TRUE(filling.ready() && banner.ready() && trust.ready());
}

TEST_F(DialogPresenterTest, ThePageIsRaisedOnceBeforeTheFirstQuestion) {
  std::vector<QString> calls;
  auto raise = showCorporatePage([&](const QString& method) { calls.push_back(method); }, host.router.get(), "c1");
  PageRaisingPrompter raising(std::make_shared<DialogSignInPresenter>(host.router.get()), [&] {
    raise();
    // Recorded after raise() has returned, so the location in the text proves that the navigation
    // was done before the question was asked.
    calls.push_back("raised on " + host.router->currentLocation());
  });
  // Building the wrapper must not raise anything; only a question does.
  EXPECT_FALSE(raising.raised());
  auto banner = raising.acceptBanner("hello");
  runPending();
  EXPECT_TRUE(raising.raised());
  EXPECT_EQ(calls, (std::vector<QString>{"show", "raised on /corporate/c1"}));
  click("banner-accept");
  ASSERT_TRUE(banner.ready());
  EXPECT_TRUE(banner.get());

  // A second question does not raise again; the inner presenter's answer
  // passes through unchanged.
  auto trust = raising.trustServerKey(presenterOffice(), "pin");
  runPending();
  click("certificate-cancel");
  ASSERT_TRUE(trust.ready());
  EXPECT_FALSE(trust.get());
  // Still the two entries of the first question, "show" and "raised on /corporate/c1".
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace vexo::app::corporate
