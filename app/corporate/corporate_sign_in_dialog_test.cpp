#include "app/corporate/corporate_sign_in_dialog.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace {

using bridge::CorpFieldKind;
using bridge::CorpFormField;

const texts::AppLocalizations& english() {
  static const std::shared_ptr<const texts::AppLocalizations> l(texts::catalogueForLocale(QLocale(QLocale::English)));
  return *l;
}

SignInDialogProfile signInOffice(bool remember = false) {
  return {QStringLiteral("Office"), QStringLiteral("https://vpn.example.test:8443/group"), QStringLiteral("alice"),
          QStringLiteral("staff"), remember};
}

CorpFormField sdText(std::string name, std::optional<std::string> value = std::nullopt) {
  return {name, name, {CorpFieldKind::Text{}}, std::move(value)};
}
CorpFormField sdPassword(std::string name) { return {name, name, {CorpFieldKind::Password{}}, std::nullopt}; }
CorpFormField sdSelect(std::string name, std::vector<std::string> values, std::optional<std::string> value = {}) {
  CorpFieldKind::Select s;
  for (const auto& v : values) s.options.push_back({v, "Label " + v});
  return {name, name, {s}, std::move(value)};
}

TEST(SignInOpeningRules, StartValuesAndFocus) {
  struct Case {
    const char* what;
    std::vector<CorpFormField> fields;
    std::map<std::string, QString> texts;
    std::map<std::string, std::optional<std::string>> choices;
    std::optional<std::string> focus;
  } cases[] = {
      {"saved username, empty password takes the focus",
       {sdText("username"), sdPassword("password")},
       {{"username", "alice"}, {"password", ""}},
       {},
       "password"},
      {"a default beats the saved username; blank defaults do not",
       {sdText("username", "bob"), sdText("other", "  ")},
       {{"username", "bob"}, {"other", ""}},
       {},
       "other"},
      {"all filled: the first typed field",
       {sdSelect("group_list", {"a"}), sdText("username"), sdText("token", "t")},
       {{"username", "alice"}, {"token", "t"}},
       {{"group_list", "a"}},
       "username"},
      {"group_list takes the saved group when it is an option",
       {sdSelect("group_list", {"a", "staff"}, "a")},
       {},
       {{"group_list", "staff"}},
       std::nullopt},
      {"otherwise a listed default, else the first option, else none",
       {sdSelect("group_list", {"a", "b"}, "b"), sdSelect("x", {"a", "b"}, "zz"), sdSelect("empty", {})},
       {},
       {{"group_list", "b"}, {"x", "a"}, {"empty", std::nullopt}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    bridge::CorpLoginForm form;
    form.fields = c.fields;
    SignInDialogProfile profile = signInOffice();
    if (std::string(c.what).starts_with("otherwise")) profile.savedGroup = QStringLiteral("staff");
    const SignInOpening opening = signInOpening(profile, form);
    EXPECT_EQ(opening.texts, c.texts) << c.what;
    EXPECT_EQ(opening.choices, c.choices) << c.what;
    EXPECT_EQ(opening.focusField, c.focus) << c.what;
  }
}

TEST(SignInTextsRules, TitleFirstLineAndError) {
  struct Case {
    std::optional<std::string> title, message, error;
    bool refused;
    QString wantTitle, wantLine;
    std::optional<QString> wantError;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, "Sign in · Office", "vpn.example.test", std::nullopt},
      {" ", " ", " ", true, "Sign in · Office", "vpn.example.test",
       "The server refused the sign-in — check the username and password"},
      {"Portal", "Enter your PIN", "Wrong PIN", true, "Portal", "Enter your PIN", "Wrong PIN"},
  };
  for (const Case& c : cases) {
    bridge::CorpLoginForm form{c.title, c.message, c.error, {}};
    const SignInDialogTexts t = signInDialogTexts(english(), signInOffice(), form, c.refused);
    EXPECT_EQ(t.title, c.wantTitle);
    EXPECT_EQ(t.firstLine, c.wantLine);
    EXPECT_EQ(t.error, c.wantError);
  }
}

class SignInDialogTest : public ::testing::Test {
 protected:
  SignInDialogTest() {
    shell::provideLocalizedTexts(root.get(), std::shared_ptr<const texts::AppLocalizations>(
                                                 texts::catalogueForLocale(QLocale(QLocale::English))));
    shell::installTheme(root.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
  }
  QWidget* open(SignInDialogInputs inputs) {
    dialog = buildCorporateSignInDialog(
        inputs,
        [this](std::optional<SignInResult> r) {
          ++answers;
          result = std::move(r);
        },
        root.get());
    dialog->setParent(root.get());
    new QVBoxLayout(root.get());
    root->layout()->addWidget(dialog);
    root->show();
    return dialog;
  }
  template <class T>
  T* child(const char* name) {
    return dialog->findChild<T*>(name);
  }

  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  QWidget* dialog = nullptr;
  int answers = 0;
  std::optional<SignInResult> result;
};

TEST_F(SignInDialogTest, OneSubmitAnswersAsTypedAndForgetsThePassword) {
  bridge::CorpLoginForm form;
  form.fields = {sdText("username"), sdPassword("password"), sdSelect("group_list", {})};
  open({signInOffice(true), form, true, false});
  auto* pw = child<QLineEdit>("form-field-password");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog->property("focusField").toString(), "password");
  EXPECT_EQ(child<QCheckBox>("form-remember")->isChecked(), true);
  QTest::keyClicks(pw, " s3cret ");
  // Enter in the last typed field submits, even with a select after it.
  QTest::keyClick(pw, Qt::Key_Return);
  child<QPushButton>("form-sign-in")->click();
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (SignInResult{{{"username", "alice"}, {"password", " s3cret "}, {"group_list", ""}}, true}));
  EXPECT_TRUE(pw->text().isEmpty());
}

TEST_F(SignInDialogTest, WithoutTheOfferTheResultHasNoRememberChoice) {
  bridge::CorpLoginForm form;
  form.fields = {sdText("username"), sdSelect("group_list", {"a", "staff"})};
  open({signInOffice(true), form, false, true});
  EXPECT_FALSE(child<QCheckBox>("form-remember"));
  EXPECT_EQ(child<QLabel>("form-error")->text(), "The server refused the sign-in — check the username and password");
  EXPECT_EQ(child<QLabel>("form-message")->textFormat(), Qt::PlainText);
  EXPECT_EQ(child<QComboBox>("form-field-group_list")->currentText(), "Label staff");
  child<QPushButton>("form-sign-in")->click();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->remember, std::nullopt);
  EXPECT_EQ(result->answers, (std::vector<bridge::CorpAnswer>{{"username", "alice"}, {"group_list", "staff"}}));
}

TEST_F(SignInDialogTest, EnterInAnEarlierFieldMovesOnAndCancelAnswersNone) {
  bridge::CorpLoginForm form;
  form.fields = {sdText("username"), sdPassword("password")};
  open({signInOffice(), form, false, false});
  auto* user = child<QLineEdit>("form-field-username");
  auto* pw = child<QLineEdit>("form-field-password");
  QTest::keyClick(user, Qt::Key_Return);
  EXPECT_EQ(answers, 0);
  QTest::keyClicks(pw, "x");
  child<QPushButton>("form-cancel")->click();
  child<QPushButton>("form-sign-in")->click();
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(result);
  EXPECT_TRUE(pw->text().isEmpty());
}

TEST(CorporateSignInDialogGrab, TheFormInBothLooks) {
  app::testing::ensureQtApp();
  const auto looks = shell::themeGrabLooks();
  const QStringList files = app::testing::grabScreens(
      QStringLiteral("corporate-sign-in-dialog"),
      [] {
        auto* root = new QWidget;
        shell::provideLocalizedTexts(root, std::shared_ptr<const texts::AppLocalizations>(
                                               texts::catalogueForLocale(QLocale(QLocale::English))));
        bridge::CorpLoginForm form;
        form.error = "Login failed";
        form.fields = {sdSelect("group_list", {"staff", "admins"}), sdText("username"), sdPassword("password")};
        auto* column = new QVBoxLayout(root);
        column->addStretch(1);
        column->addWidget(buildCorporateSignInDialog({signInOffice(true), form, true, false}, {}, root), 0, Qt::AlignCenter);
        column->addStretch(1);
        return root;
      },
      looks);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::corporate
