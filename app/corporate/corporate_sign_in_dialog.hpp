#pragma once
// The corporate gateway's sign-in form as a dialog: one input per field,
// the optional "remember password" choice, one submit.
//
// The opening values, the texts and the answers are pure functions so the
// rules can be checked without widgets; `buildCorporateSignInDialog` (in
// corporate_prompter.cpp, beside the other sign-in dialogs) lays them out.
// Passwords live only in the dialog's fields and the answers handed back:
// they are never logged, and the fields are emptied once the dialog answers.
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_corporate.hpp"

class QWidget;

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {

struct SignInDialogProfile {
  QString displayName;
  QString gatewayUrl;
  QString savedUsername;
  QString savedGroup;
  bool rememberByDefault = false;
};
SignInDialogProfile signInDialogProfileOf(const bridge::CorpProfile& profile, bool rememberPassword);

// What the fields hold when the dialog opens.
struct SignInOpening {
  std::map<std::string, QString> texts;                     // text and password fields
  std::map<std::string, std::optional<std::string>> choices;  // select fields
  std::optional<std::string> focusField;
};
SignInOpening signInOpening(const SignInDialogProfile& profile, const bridge::CorpLoginForm& form);

struct SignInDialogTexts {
  QString title;
  QString firstLine;
  std::optional<QString> error;
};
SignInDialogTexts signInDialogTexts(const texts::AppLocalizations& l, const SignInDialogProfile& profile,
                                    const bridge::CorpLoginForm& form, bool refused);

// The answers in field order: a select's choice (empty when none), a text
// as typed, not trimmed.
std::vector<bridge::CorpAnswer> signInAnswers(const bridge::CorpLoginForm& form, const SignInOpening& state);

// The field on which Enter submits: the last text or password field.
std::optional<std::string> lastTypedField(const bridge::CorpLoginForm& form);

struct SignInResult {
  std::vector<bridge::CorpAnswer> answers;
  std::optional<bool> remember;  // none unless the choice was offered
  bool operator==(const SignInResult&) const = default;
};

struct SignInDialogInputs {
  SignInDialogProfile profile;
  bridge::CorpLoginForm form;
  bool offerRemember = false;
  bool refused = false;
};

// The dialog's content. `answer` is called once: with the result on
// "Sign in" (or Enter in the last typed field), with none on "Cancel".
QWidget* buildCorporateSignInDialog(const SignInDialogInputs& inputs,
                                    std::function<void(std::optional<SignInResult>)> answer,
                                    QWidget* parentForLook);

}  // namespace vexo::app::corporate
