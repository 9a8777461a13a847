#pragma once
// The corporate gateway's sign-in form as a dialog: one input per field of
// the form step, the remember-password choice when the sign-in offers it,
// the refusal notice when the gateway did not take the previous answers,
// one submit.
//
// How the fields start and what the answers are come as pure functions
// (`CorporateSignInForm`, `signInDialogTexts`) so the rules can be checked
// without widgets. Passwords live only in the dialog's fields and the
// answers handed back: they are never logged, and the fields are emptied
// once the dialog answers. Labels, titles and messages come from the
// gateway and are shown as plain text.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_corporate.hpp"
#include "app/corporate/corp_sign_in_presenter.hpp"
#include "app/corporate/corporate_connection.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

// The dialog's form state.
struct CorporateSignInForm {
  std::map<std::string, QString> textFields;                  // text and password fields
  std::map<std::string, std::optional<std::string>> choices;  // select fields: the chosen option's name
  std::optional<std::string> firstFocus;                      // the field with the focus at the start

  bool operator==(const CorporateSignInForm&) const = default;

  // How the form starts for a sign-in of `record` (the group chosen so far
  // in its `group`): "group_list" at the saved group when offered, else the
  // gateway's choice when offered, else the first option; an empty
  // "username" with the record's user name; the focus on the first empty
  // typed field, else the first typed field.
  static CorporateSignInForm startingFor(const CorporateConnection& record, const bridge::CorpLoginForm& form);

  // The answers in field order: a select's choice (empty when none), a
  // text as typed, not trimmed.
  std::vector<bridge::CorpAnswer> answers(const bridge::CorpLoginForm& form) const;
};

struct SignInDialogTexts {
  QString title;                 // the form's title, else "Sign in · <name>"
  QString firstLine;             // the form's message, else the gateway's host
  std::optional<QString> error;  // the gateway's complaint, else the refusal notice when asked
};
SignInDialogTexts signInDialogTexts(const texts::AppLocalizations& l, const CorporateConnection& record,
                                    const bridge::CorpLoginForm& form, bool answerRefused);

// The field on which Enter submits: the last text or password field.
std::optional<std::string> lastTypedField(const bridge::CorpLoginForm& form);

class CorporateSignInDialog final : public QWidget {
  Q_OBJECT

 public:
  // The scrolling fields' width (the panel adds 24 px at each side); a
  // narrower window narrows both.
  static constexpr int kContentWidth = 400;
  static constexpr int kMaxContentHeight = 420;

  struct Inputs {
    CorporateConnection record;
    bridge::CorpLoginForm form;  // the form of the gateway's form step
    bool offerRemember = false;  // show the remember-password choice (it starts at the record's choice)
    bool answerRefused = false;  // show that the gateway refused the previous answers
  };

  // `textsFrom`: a widget of the screen tree whose catalogue and theme the
  // dialog takes (the router's view).
  CorporateSignInDialog(Inputs inputs, QWidget* textsFrom);

  // "Sign in" (and Enter in the last typed field): the answers, with the
  // remember choice only when it was offered. "Cancel": none. Either
  // answers once and empties the password fields.
  void submit();
  void cancel();

  const CorporateSignInForm& form() const { return state_; }
  QCheckBox* rememberBox() const { return remember_; }
  QPushButton* signInButton() const { return signIn_; }
  QPushButton* cancelButton() const { return cancel_; }

 signals:
  void answered(std::optional<CorpSignInAnswers> answers);

 public:
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void finish(std::optional<CorpSignInAnswers> answers);

  Inputs inputs_;
  CorporateSignInForm state_;
  std::vector<QPointer<QLineEdit>> secrets_;
  QPointer<QWidget> focusOnShow_;
  QCheckBox* remember_ = nullptr;
  QPushButton* signIn_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool answered_ = false;
};

}  // namespace vexo::app::corporate
