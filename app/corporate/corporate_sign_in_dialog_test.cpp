// The sign-in form: how its fields start (saved group, user name, focus),
// its texts, and the dialog: one answer, passwords masked and emptied,
// outside texts plain; and its screenshot.

#include "app/corporate/corporate_sign_in_dialog.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "app/corporate/corporate_dialogs_test_support.hpp"
#include "app/testing/test_catalogue.hpp"

namespace vexo::app::corporate {
namespace {

using bridge::CorpFieldKind;
using bridge::CorpFormField;

// The static pointer keeps the catalogue alive, so the returned reference stays valid in every
// test.
const texts::AppLocalizations& signInEnglish() {
  static const std::shared_ptr<const texts::AppLocalizations> l(::vexo::app::testing::testCatalogue());
  return *l;
}

// The address carries a port and a path so that the texts test can see them dropped, and "alice"
// is what a blank "username" field should start with.
CorporateConnection signInOffice(std::optional<std::string> group = "staff", bool remember = false) {
  CorporateConnection record;
  record.id = "c1";
  record.name = "Office";
  record.serverUrl = "https://vpn.example.test:8443/group";
  record.username = "alice";
  record.group = std::move(group);
  record.rememberPassword = remember;
  return record;
}

// The name doubles as the label, which keeps the tables short; tests that look at labels set their
// own.
CorpFormField sdText(std::string name, std::optional<std::string> value = std::nullopt) {
  return {name, name, {CorpFieldKind::Text{}}, std::move(value)};
}
CorpFormField sdPassword(std::string name) { return {name, name, {CorpFieldKind::Password{}}, std::nullopt}; }
// Labels differ from values ("Label a" for "a"), so a mix-up of the shown text and the answered
// value makes a test fail.
CorpFormField sdSelect(std::string name, std::vector<std::string> values, std::optional<std::string> value = {}) {
  CorpFieldKind::Select s;
  for (const auto& v : values) s.options.push_back({v, "Label " + v});
  return {name, name, {s}, std::move(value)};
}

// Each case compares both maps whole, so a field filed under the wrong kind or an extra entry
// fails as well as a wrong value.
TEST(CorporateSignInFormStart, ChoicesTextsAndTheFirstFocus) {
  struct Case {
    const char* what;
    std::optional<std::string> savedGroup;
    std::vector<CorpFormField> fields;
    std::map<std::string, QString> texts;
    std::map<std::string, std::optional<std::string>> choices;
    std::optional<std::string> focus;
  } cases[] = {
      {"the saved group when the gateway offers it",
       "staff",
       {sdSelect("group_list", {"a", "staff"}, "a")},
       {},
       {{"group_list", "staff"}},
       std::nullopt},
      {"a saved group not offered: the gateway's choice",
       "gone",
       {sdSelect("group_list", {"a", "b"}, "b")},
       {},
       {{"group_list", "b"}},
       std::nullopt},
      {"a saved group not offered and no gateway choice: the first option",
       "gone",
       {sdSelect("group_list", {"a", "b"}, "zz")},
       {},
       {{"group_list", "a"}},
       std::nullopt},
      {"names compare exactly",
       "Staff",
       {sdSelect("group_list", {"a", "staff"})},
       {},
       {{"group_list", "a"}},
       std::nullopt},
      {"a blank saved group counts as none",
       "  ",
       {sdSelect("group_list", {"a", "  "})},
       {},
       {{"group_list", "a"}},
       std::nullopt},
      {"the saved group only for group_list; no options, no choice",
       "staff",
       {sdSelect("other", {"a", "staff"}), sdSelect("empty", {})},
       {},
       {{"other", "a"}, {"empty", std::nullopt}},
       std::nullopt},
      {"an empty username shows the record's; the password takes the focus",
       "staff",
       {sdText("username"), sdPassword("password")},
       {{"username", "alice"}, {"password", ""}},
       {},
       "password"},
      {"a username the gateway filled keeps its text, untrimmed",
       "staff",
       {sdText("username", " bob "), sdText("other", "  ")},
       {{"username", " bob "}, {"other", ""}},
       {},
       "other"},
      {"all filled: the first typed field",
       "staff",
       {sdSelect("group_list", {"a"}), sdText("username"), sdText("token", "t")},
       {{"username", "alice"}, {"token", "t"}},
       {{"group_list", "a"}},
       "username"},
  };
  for (const Case& c : cases) {
    bridge::CorpLoginForm form;
    form.fields = c.fields;
    // Only the group varies between cases; the user name is "alice" throughout, which is why a
    // blank "username" is expected to become "alice" and count as filled for the focus.
    const CorporateSignInForm start = CorporateSignInForm::startingFor(signInOffice(c.savedGroup), form);
    EXPECT_EQ(start.textFields, c.texts) << c.what;
    EXPECT_EQ(start.choices, c.choices) << c.what;
    EXPECT_EQ(start.firstFocus, c.focus) << c.what;
  }
}

// The select has no options and still answers, with an empty string, so the list keeps one entry
// per field.
TEST(CorporateSignInFormStart, AnswersFollowTheFieldsInOrderAsTyped) {
  bridge::CorpLoginForm form;
  form.fields = {sdSelect("group_list", {}), sdText("username"), sdPassword("password")};
  CorporateSignInForm state = CorporateSignInForm::startingFor(signInOffice(), form);
  // Written straight into the state with spaces at both ends, to show that `answers` does not trim
  // them.
  state.textFields["password"] = " s3cret ";
  EXPECT_EQ(state.answers(form),
            (std::vector<bridge::CorpAnswer>{{"group_list", ""}, {"username", "alice"}, {"password", " s3cret "}}));
}

// The second case gives blanks instead of missing values and expects the same title and first
// line. The third sets `refused` together with an error of its own, and the gateway's error must
// win.
TEST(CorporateSignInTexts, TitleFirstLineAndError) {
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
    const SignInDialogTexts t = signInDialogTexts(signInEnglish(), signInOffice(), form, c.refused);
    EXPECT_EQ(t.title, c.wantTitle);
    EXPECT_EQ(t.firstLine, c.wantLine);
    EXPECT_EQ(t.error, c.wantError);
  }
}

// Holds a root widget that supplies the catalogue and the theme and becomes the dialog's parent,
// so a test only has to call `open` and then look at `dialog` and `spy`.
class SignInDialogTest : public ::testing::Test {
 protected:
  // Both have to be installed before `open`, as the dialog reads them in its constructor and
  // builds its labels from them.
  SignInDialogTest() {
    corporate::testing::provideEnglish(root.get());
    shell::installTheme(root.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    new QVBoxLayout(root.get());
  }
  CorporateSignInDialog* open(CorporateSignInDialog::Inputs inputs) {
    dialog = new CorporateSignInDialog(std::move(inputs), root.get());
    // The constructor leaves the dialog without a parent; from here the root owns and deletes it,
    // so `dialog` can be a plain pointer.
    dialog->setParent(root.get());
    root->layout()->addWidget(dialog);
    // Attached before the dialog is shown or used, so it records every answer.
    spy = std::make_unique<QSignalSpy>(dialog, &CorporateSignInDialog::answered);
    root->show();
    return dialog;
  }
  // Finds inputs by the object names the constructor gives them, such as "form-field-password".
  // The result is null when no child has both that name and that type.
  template <class T>
  T* child(const char* name) {
    return dialog->findChild<T*>(name);
  }
  // No value can mean a cancel or no signal at all; the count check tells them apart, as it fails
  // the test in the second case.
  std::optional<CorpSignInAnswers> onlyAnswer() const {
    EXPECT_EQ(spy->size(), 1);
    return spy->empty() ? std::nullopt : spy->front().front().value<std::optional<CorpSignInAnswers>>();
  }

  // Members are built in the order they are declared, and a widget needs an existing application,
  // so this one must stay ahead of `root`.
  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  CorporateSignInDialog* dialog = nullptr;
  std::unique_ptr<QSignalSpy> spy;
};

TEST_F(SignInDialogTest, OneSubmitAnswersAsTypedAndEmptiesTheMaskedPassword) {
  bridge::CorpLoginForm form;
  form.fields = {sdText("username"), sdPassword("password"), sdSelect("group_list", {})};
  // The two flags are `offerRemember` and `answerRefused`, in that order.
  open({signInOffice("staff", true), form, true, false});
  auto* pw = child<QLineEdit>("form-field-password");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->echoMode(), QLineEdit::Password);
  // 0x2022 is 8226 in decimal, the bullet set in the dialog's style sheet.
  EXPECT_EQ(pw->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pw), 0x2022);
  // The username has already been filled with "alice", which makes the password the first empty
  // field.
  EXPECT_EQ(dialog->property("focusField").toString(), "password");
  EXPECT_TRUE(dialog->rememberBox()->isChecked());
  QTest::keyClicks(pw, " s3cret ");
  // Enter in the last typed field submits, even with a select after it.
  QTest::keyClick(pw, Qt::Key_Return);
  // A second submit after the one by Enter; `onlyAnswer` fails if it produces another signal.
  dialog->signInButton()->click();
  const auto answer = onlyAnswer();
  ASSERT_TRUE(answer);
  // The password is complete here although the field is empty below, which shows that the answers
  // are taken before the clearing.
  EXPECT_EQ(answer->answers,
            (std::vector<bridge::CorpAnswer>{{"username", "alice"}, {"password", " s3cret "}, {"group_list", ""}}));
  EXPECT_EQ(answer->remember, std::optional<bool>(true));
  EXPECT_TRUE(pw->text().isEmpty());
  // Clearing the input must reach the form state too, through its text handler, or the password
  // would live on there.
  EXPECT_TRUE(dialog->form().textFields.at("password").isEmpty());
}

// The record has the remember choice switched on, yet without the offer neither the box nor a
// value in the answer may appear.
TEST_F(SignInDialogTest, WithoutTheOfferNoRememberChoiceAndTheRefusalIsShownInPlainText) {
  bridge::CorpLoginForm form;
  form.message = "<b>Welcome</b>";
  // Markup in a label and in the message, both from the gateway, must show up as typed characters
  // and not as formatting.
  form.fields = {{"username", "<i>User</i>", {CorpFieldKind::Text{}}, std::nullopt},
                 sdSelect("group_list", {"a", "staff"})};
  open({signInOffice("staff", true), form, false, true});
  EXPECT_FALSE(dialog->rememberBox());
  EXPECT_EQ(child<QLabel>("form-error")->text(), "The server refused the sign-in — check the username and password");
  for (const QLabel* label : dialog->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(child<QLabel>("form-message")->text(), "<b>Welcome</b>");
  // The saved group picks the option by its value "staff", while the box shows that option's
  // label. The answer below goes back to the value.
  EXPECT_EQ(child<QComboBox>("form-field-group_list")->currentText(), "Label staff");
  dialog->signInButton()->click();
  const auto answer = onlyAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->remember, std::nullopt);
  EXPECT_EQ(answer->answers, (std::vector<bridge::CorpAnswer>{{"username", "alice"}, {"group_list", "staff"}}));
}

TEST_F(SignInDialogTest, EnterInAnEarlierFieldMovesOnAndCancelAnswersNone) {
  bridge::CorpLoginForm form;
  form.fields = {sdText("username"), sdPassword("password")};
  open({signInOffice(), form, false, false});
  auto* user = child<QLineEdit>("form-field-username");
  auto* pw = child<QLineEdit>("form-field-password");
  // Username is not the last typed field, so Enter only moves the focus and no answer may be
  // recorded.
  QTest::keyClick(user, Qt::Key_Return);
  EXPECT_TRUE(spy->empty());
  // Gives the field some content first; otherwise finding it empty after the cancel would prove
  // nothing.
  QTest::keyClicks(pw, "x");
  dialog->cancelButton()->click();
  // Comes after the cancel and must be ignored: the single recorded answer stays the one without a
  // value.
  dialog->signInButton()->click();
  EXPECT_FALSE(onlyAnswer());
  EXPECT_TRUE(pw->text().isEmpty());
}

// Turns on both the remember choice and the refusal notice, so the pictures show the form with all
// its optional parts.
TEST(CorporateSignInDialogGrab, TheFormWithTheRefusalAndTheRememberChoice) {
  const QStringList files = corporate::testing::grabDialog(
      QStringLiteral("corporate-sign-in-form"), [](QWidget* textsFrom) {
        bridge::CorpLoginForm form;
        form.fields = {sdSelect("group_list", {"staff", "admins"}), sdText("username"), sdPassword("password")};
        // Replaces the labels, since the helpers would show the raw field names.
        form.fields[0].label = "Group";
        form.fields[1].label = "Username";
        form.fields[2].label = "Password";
        return new CorporateSignInDialog({signInOffice("staff", true), form, true, true}, textsFrom);
      });
  // Checks only how many files were written, not what the pictures show.
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::corporate
