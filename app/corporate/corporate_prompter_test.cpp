// The sign-in prompters: dialogs as router entries that only a button
// closes, answers once the screen is gone, the silent and the page-raising
// variants; and the looks of the fingerprint and banner dialogs.

#include "app/corporate/corporate_prompter.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QLineEdit>
#include <QComboBox>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::corporate {
namespace {

using app::testing::runPending;

// Fixes the texts to English, so the literal strings the tests expect do not depend on the locale
// of the machine.
void prompterTexts(QWidget* host) {
  shell::provideLocalizedTexts(host, std::shared_ptr<const texts::AppLocalizations>(
                                         texts::catalogueForLocale(QLocale(QLocale::English))));
}

// Blank pages under real paths: the tests look at the dialogs above a page and at the current
// location, not at page content. "/corporate/:id" is there for the page-raising test, which ends
// up on "/corporate/c1".
shell::RouterConfig prompterRoutes() {
  shell::RouterConfig config;
  for (const char* path : {"/", "/tunnels", "/corporate/:id"})
    config.routes.push_back(shell::RouteDef{path, {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  return config;
}

// A profile whose optional pin plays the fingerprint trusted earlier. The host in server_url is
// what the fingerprint explanation has to mention, without the port or path being checked.
bridge::CorpProfile office(std::optional<std::string> pin = std::nullopt) {
  bridge::CorpProfile p;
  p.id = "c1";
  p.name = "Office";
  p.server_url = "https://vpn.example.test:8443/group";
  p.server_pin = std::move(pin);
  return p;
}

// A window with theme, texts and a router, opened on "/". The router is attached to the host and
// the tests pass a prompter just a widget below it, so the lookup through shell::pageRouter is
// exercised too.
class PrompterTest : public ::testing::Test {
 protected:
  PrompterTest() {
    host->resize(900, 700);
    prompterTexts(host.get());
    shell::installTheme(host.get(), shell::darkAppTheme());
    auto* column = new QVBoxLayout(host.get());
    column->addWidget(router.view());
    shell::setPageRouter(host.get(), &router);
    host->show();
    router.go("/");
    // Taken right after go("/"), while the page is still the last entry; a dialog opened later
    // would be last instead.
    screen = router.entries().back().widget;
  }
  // The widget of the top entry if that entry is a dialog, otherwise null. The tests use it both
  // to reach into a dialog and to check that it has closed.
  QWidget* dialog() const {
    const auto entries = router.entries();
    return !entries.empty() && entries.back().dialog ? entries.back().widget : nullptr;
  }
  // Gives an empty string when the dialog or the label is missing, so a comparison fails instead
  // of crashing. A label with a "fingerprint" property is read through that property, since its
  // visible text need not be the whole value.
  QString labelText(const char* name) const {
    auto* label = dialog() ? dialog()->findChild<QLabel*>(name) : nullptr;
    if (label == nullptr) return QString();
    const QVariant whole = label->property("fingerprint");
    return whole.isValid() ? whole.toString() : label->text();
  }
  // The assertions here leave this helper and not the calling test, which is why callers check
  // ready() on their future before they read it. Pending events are run after the click so that
  // the dialog's closing has taken effect on return.
  void click(const char* name) {
    ASSERT_TRUE(dialog());
    auto* button = dialog()->findChild<QPushButton*>(name);
    ASSERT_TRUE(button) << name;
    button->click();
    runPending();
  }

  // Declared first because members are initialised in order, and a QApplication must exist before
  // the host widget is created.
  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  shell::Router router{prompterRoutes()};
  QWidget* screen = nullptr;
};

TEST_F(PrompterTest, TheBannerIsADialogEntryOnlyItsButtonsCloseAndItStaysPlainText) {
  struct Case {
    const char* button;
    bool answer;
  } cases[] = {{"banner-accept", true}, {"banner-disconnect", false}};
  // Each button is pressed on a banner of its own; the last check of a round, that no dialog is
  // left, also sets up the next round.
  for (const auto& c : cases) {
    CorporatePrompter prompter(screen);
    auto asking = prompter.askBanner("<b>Authorised use only</b>\nline two");
    runPending();
    ASSERT_TRUE(dialog());
    EXPECT_EQ(labelText("banner-title"), "Message from the server");
    auto* text = dialog()->findChild<QLabel*>("banner-text");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->textFormat(), Qt::PlainText);
    // The tags must still be there as typed: a label that took the server's text for rich text
    // would show bold words instead.
    EXPECT_EQ(text->text(), "<b>Authorised use only</b>\nline two");
    // Still unanswered after the events have run, so the answer can come from nothing but the
    // click below.
    EXPECT_FALSE(asking.ready());
    click(c.button);
    ASSERT_TRUE(asking.ready()) << c.button;
    EXPECT_EQ(asking.get(), c.answer) << c.button;
    EXPECT_FALSE(dialog());
  }
}

TEST_F(PrompterTest, TheFingerprintDialogForAnUnknownAndForAChangedCertificate) {
  // The title depends on the stored pin compared with the presented "pin-sha256:NEW=". No pin, a
  // blank pin and the same pin all count as unknown; "pin-sha256:OLD=" differs, so the title
  // speaks of a change and the old value is shown as well.
  struct Case {
    const char* what;
    std::optional<std::string> trusted;
    const char* title;
    bool showsBefore;
    const char* trust;
  } cases[] = {
      {"no trusted fingerprint", std::nullopt, "Unknown server certificate", false, "Trust this fingerprint"},
      {"the same one again", "pin-sha256:NEW=", "Unknown server certificate", false, "Trust this fingerprint"},
      {"blank trusted fingerprint", "  ", "Unknown server certificate", false, "Trust this fingerprint"},
      {"another one trusted", "pin-sha256:OLD=", "The server's fingerprint has changed", true,
       "Trust the new fingerprint"},
  };
  for (const auto& c : cases) {
    CorporatePrompter prompter(screen);
    auto asking = prompter.askTrustFingerprint(office(c.trusted), "pin-sha256:NEW=");
    runPending();
    ASSERT_TRUE(dialog()) << c.what;
    EXPECT_EQ(labelText("fingerprint-title"), c.title) << c.what;
    EXPECT_TRUE(labelText("fingerprint-explanation").contains("vpn.example.test")) << c.what;
    EXPECT_EQ(labelText("fingerprint-now-value"), "pin-sha256:NEW=") << c.what;
    // Without an earlier fingerprint the row must not exist at all; a hidden widget would still be
    // found here.
    EXPECT_EQ(dialog()->findChild<QWidget*>("fingerprint-before") != nullptr, c.showsBefore) << c.what;
    if (c.showsBefore) {
      EXPECT_EQ(labelText("fingerprint-before-value"), "pin-sha256:OLD=");
    }
    EXPECT_EQ(dialog()->findChild<QPushButton*>("fingerprint-trust")->text(), c.trust) << c.what;
    click("fingerprint-trust");
    ASSERT_TRUE(asking.ready());
    EXPECT_TRUE(asking.get());
  }
  // Declining is a plain false, delivered through the same kind of future as the consent above.
  CorporatePrompter prompter(screen);
  auto declined = prompter.askTrustFingerprint(office(), "pin-sha256:NEW=");
  runPending();
  click("fingerprint-cancel");
  ASSERT_TRUE(declined.ready());
  EXPECT_FALSE(declined.get());
}

TEST_F(PrompterTest, TheFormAnswersItsFieldsOrNoneWhenCancelled) {
  bridge::CorpLoginStep::Form step;
  step.loginId = "l1";
  step.form.message = "Please enter your credentials";
  step.form.error = "Login failed";
  // One field of each kind: a prefilled text, an empty password and a selection preset to "b".
  // Only the password is empty, so it is the one that should get the keyboard.
  step.form.fields = {
      {"username", "Username", {bridge::CorpFieldKind::Text{}}, "alice"},
      {"password", "Password", {bridge::CorpFieldKind::Password{}}, std::nullopt},
      {"group_list", "GROUP", {bridge::CorpFieldKind::Select{{{"a", "Staff"}, {"b", "Admins"}}}}, "b"},
  };
  CorporatePrompter prompter(screen);
  auto filling = prompter.askForm(office(), step, {});
  runPending();
  ASSERT_TRUE(dialog());
  EXPECT_EQ(labelText("form-title"), "Sign in · Office");
  EXPECT_EQ(labelText("form-error"), "Login failed");
  auto* password = dialog()->findChild<QLineEdit*>("form-field-password");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // Masked with "•", and the first empty field has the keyboard once shown.
  EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password), 0x2022);
  EXPECT_EQ(dialog()->window()->focusWidget(), password);
  // The default question has offerRemember false, so there is no check box, and the remember value
  // in the reply stays empty rather than false.
  EXPECT_EQ(dialog()->findChild<QCheckBox*>("form-remember"), nullptr);
  password->setText("s3cret");
  // The box shows the option's label "Admins", while the answer below carries its value "b".
  EXPECT_EQ(dialog()->findChild<QComboBox*>("form-field-group_list")->currentText(), "Admins");
  click("form-sign-in");
  ASSERT_TRUE(filling.ready());
  ASSERT_TRUE(filling.get());
  // The answers keep the order of the fields, and the untouched ones come back with their preset
  // values.
  EXPECT_EQ(filling.get()->answers, (std::vector<bridge::CorpAnswer>{{"username", "alice"}, {"password", "s3cret"},
                                                                      {"group_list", "b"}}));
  EXPECT_EQ(filling.get()->remember, std::nullopt);
  auto cancelled = prompter.askForm(office(), step, {});
  runPending();
  click("form-cancel");
  // Cancelling still completes the future; what it holds is an empty optional, not empty answers.
  ASSERT_TRUE(cancelled.ready());
  EXPECT_FALSE(cancelled.get());
}

// What the sign-in knows reaches the dialog, and the remember choice comes
// back with the answers.
TEST_F(PrompterTest, TheQuestionsRememberChoiceAndRefusalReachTheDialogAndBack) {
  bridge::CorpLoginStep::Form step;
  step.loginId = "l2";
  step.form.fields = {{"password", "Password", {bridge::CorpFieldKind::Password{}}, std::nullopt}};
  CorporatePrompter prompter(screen);
  auto filling = prompter.askForm(office(), step, {.offerRemember = true, .rememberByDefault = true, .refused = true});
  runPending();
  ASSERT_TRUE(dialog());
  // The step has no error text of its own here, so the message has to come from the refused flag.
  EXPECT_EQ(labelText("form-error"), "The server refused the sign-in — check the username and password");
  auto* remember = dialog()->findChild<QCheckBox*>("form-remember");
  ASSERT_TRUE(remember);
  EXPECT_TRUE(remember->isChecked());
  // Starts checked and is clicked once, so the false expected below proves that the user's choice
  // is returned and not the default.
  remember->click();
  click("form-sign-in");
  ASSERT_TRUE(filling.ready() && filling.get());
  EXPECT_EQ(filling.get()->remember, std::optional<bool>(false));
}

// The widget is destroyed between building the prompter and asking. No events are run before the
// check, so the three futures must be ready on return, and no dialog may have been opened on the
// router, which is still alive.
TEST_F(PrompterTest, APrompterWhoseScreenIsGoneAnswersNoWithoutADialog) {
  auto* gone = new QWidget(screen);
  CorporatePrompter prompter(gone);
  delete gone;
  auto trust = prompter.askTrustFingerprint(office(), "pin-sha256:NEW=");
  auto banner = prompter.askBanner("hello");
  auto form = prompter.askForm(office(), bridge::CorpLoginStep::Form{}, {});
  ASSERT_TRUE(trust.ready() && banner.ready() && form.ready());
  EXPECT_FALSE(trust.get());
  EXPECT_FALSE(banner.get());
  EXPECT_FALSE(form.get());
  EXPECT_FALSE(dialog());
}

TEST(SilentPrompterTest, AnswersNoAndRemembersThatAnAnswerWasNeeded) {
  struct Case {
    const char* what;
    // True when the future was ready at once and held a refusal: false for the first two
    // questions, an empty optional for the form.
    std::function<bool(SilentCorporatePrompter&)> ask;  // the answer was "no"
  } cases[] = {
      {"fingerprint", [](auto& p) { auto f = p.askTrustFingerprint(office(), "x"); return f.ready() && !f.get(); }},
      {"banner", [](auto& p) { auto f = p.askBanner("x"); return f.ready() && !f.get(); }},
      {"form", [](auto& p) { auto f = p.askForm(office(), {}, {}); return f.ready() && !f.get(); }},
  };
  for (const auto& c : cases) {
    // A new prompter for each case, because the flag is never set back and would hide a question
    // that fails to set it.
    SilentCorporatePrompter prompter;
    EXPECT_FALSE(prompter.interactionNeeded());
    EXPECT_TRUE(c.ask(prompter)) << c.what;
    EXPECT_TRUE(prompter.interactionNeeded()) << c.what;
  }
}

TEST_F(PrompterTest, ThePageIsRaisedOnceBeforeTheFirstQuestion) {
  // Records the order of events: first the window method, then the location noted after raise()
  // returned. That the second entry already names "/corporate/c1" shows the route had changed by
  // then.
  std::vector<QString> calls;
  auto raise = showCorporatePage([&](const QString& method) { calls.push_back(method); }, &router, "c1");
  // A child of the host and not of a page, so changing the route does not destroy it, while the
  // router set on the host can still be found from it.
  auto* context = new QWidget(host.get());
  PageRaisingPrompter prompter(std::make_shared<CorporatePrompter>(context), [&] {
    raise();
    calls.push_back("raised on " + router.currentLocation());
  });
  auto banner = prompter.askBanner("hello");
  runPending();
  EXPECT_TRUE(prompter.raised());
  EXPECT_EQ(calls, (std::vector<QString>{"show", "raised on /corporate/c1"}));
  ASSERT_TRUE(dialog());
  click("banner-accept");
  ASSERT_TRUE(banner.ready());
  EXPECT_TRUE(banner.get());

  // A second question does not raise again; with the inner prompter's
  // context gone its "no" passes through unchanged.
  delete context;
  auto trust = prompter.askTrustFingerprint(office(), "pin");
  ASSERT_TRUE(trust.ready());
  EXPECT_FALSE(trust.get());
  // Still the two entries of the first question; another raise would have added more.
  EXPECT_EQ(calls.size(), 2u);
}

TEST(CorporatePrompterGrab, FingerprintAndBannerDialogsInBothLooks) {
  // This test does not use the fixture, so it has to make sure of the application itself before
  // creating widgets.
  app::testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  // Wraps a dialog builder in a page that centres the result. The builder is captured by value
  // because the returned function runs later, and the texts are provided before it is called,
  // since the dialog is built with this root as its parent.
  const auto onCard = [](const std::function<QWidget*(QWidget*)>& build) {
    return [build] {
      auto* root = new QWidget;
      prompterTexts(root);
      auto* column = new QVBoxLayout(root);
      column->addStretch(1);
      column->addWidget(build(root), 0, Qt::AlignCenter);
      column->addStretch(1);
      return root;
    };
  };
  QStringList files;
  files += app::testing::grabScreens(
      QStringLiteral("corporate-fingerprint-unknown"),
      onCard([](QWidget* root) { return buildFingerprintDialog(office(), "pin-sha256:q2VnX0Zg3u4rB1Xyt0c5bQ9nHk7lXcV1lJ2mWwS4sE8=", {}, root); }),
      looks);
  files += app::testing::grabScreens(
      QStringLiteral("corporate-fingerprint-changed"),
      onCard([](QWidget* root) {
        return buildFingerprintDialog(office("pin-sha256:AAAAbbbbCCCCddddEEEEffffGGGGhhhhIIIIjjjjKKK="),
                                      "pin-sha256:q2VnX0Zg3u4rB1Xyt0c5bQ9nHk7lXcV1lJ2mWwS4sE8=", {}, root);
      }),
      looks);
  files += app::testing::grabScreens(
      QStringLiteral("corporate-banner-long"),
      onCard([](QWidget* root) {
        std::string banner;
        // Forty lines give a banner far longer than the two-line one below, to picture how the
        // dialog copes with long text.
        for (int i = 1; i <= 40; ++i) banner += "Rule " + std::to_string(i) + ": keep company data on company devices.\n";
        return buildBannerDialog(banner, {}, root);
      }),
      looks);
  files += app::testing::grabScreens(
      QStringLiteral("corporate-banner"),
      onCard([](QWidget* root) {
        return buildBannerDialog("Authorised use only.\nAll activity on this network is monitored and logged.", {},
                                 root);
      }),
      looks);
  // Four grabs run over the same looks, which makes four pictures per dialog; adding a grab or a
  // look changes this number.
  EXPECT_EQ(files.size(), 16);
}

}  // namespace
}  // namespace vexo::app::corporate
