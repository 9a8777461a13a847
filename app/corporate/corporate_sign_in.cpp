// The corporate controller's side of the gateway's sign-in conversation
// (corp_login, one step at a time), the group list and the password choice.
// Neither the passwords nor the answers ever reach a log line.
#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/bridge/core_api.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::corporate {

namespace corporate_sign_in_detail {

bool hasField(const bridge::CorpLoginForm& form, std::string_view name) {
  return std::any_of(form.fields.begin(), form.fields.end(), [&](const auto& f) { return f.name == name; });
}

std::vector<std::string> fieldNames(const bridge::CorpLoginForm& form) {
  std::vector<std::string> names;
  for (const auto& f : form.fields) names.push_back(f.name);
  return names;
}

const bridge::CorpAnswer* firstAnswer(const std::vector<bridge::CorpAnswer>& answers, std::string_view name) {
  const auto it = std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.name == name; });
  return it == answers.end() ? nullptr : &*it;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text).trimmed().toStdString() : std::string();
}

[[noreturn]] void throwCorp(bridge::CorpFailure failure) {
  throw bridge::WgErrorException(bridge::WgError{bridge::WgError::Corp{std::move(failure)}});
}

}  // namespace corporate_sign_in_detail

using namespace corporate_sign_in_detail;

bridge::Future<CorpSignInOutcome> CorporateController::signIn(std::string id,
                                                              std::shared_ptr<CorpSignInPresenter> presenter) {
  using Step = bridge::CorpLoginStep;
  using Outcome = CorpSignInOutcome;
  QPointer<CorporateController> self(this);
  const bridge::CoreApi& api = controller_.starter().api();
  bool savedPasswordRefused = false;
  bool keyAccepted = false;
  bool runtimeRetried = false;
  std::optional<std::string> chosenGroup;

  for (;;) {
    const CorporateConnection* found = profileById(id);
    if (found == nullptr || !wantedOn_.contains(id)) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
    const CorporateConnection record = *found;

    std::optional<std::string> saved;
    if (record.rememberPassword && !savedPasswordRefused) {
      try {
        saved = file_->readSavedPassword(id);
      } catch (...) {
        // A locked keyring: go on as if nothing were saved, so the form
        // asks (and a headless sign-in ends as signInRequired).
        log_("[CorporateController] reading the saved password of " + id +
             " failed: " + diagnostics::errorLogText(std::current_exception()).toStdString());
        saved.reset();
      }
    }
    const bool usedSaved = saved.has_value() && !saved->empty();
    bool usingSaved = usedSaved;
    const bridge::CorpProfile base = record.toProfile();

    std::optional<std::string> typedPassword;
    std::optional<bool> rememberChoice;
    std::optional<std::vector<std::string>> previousFieldNames;
    bool passwordAsked = false;
    bool newPasswordForm = false;
    bool answersSent = false;

    std::exception_ptr failure;
    std::optional<Outcome> answer;
    try {
      // Named, not temporaries inside co_await: GCC 12 may destroy those twice.
      const bridge::CorpLoginRequest start{
          record.toProfile(usedSaved ? saved : std::nullopt), std::nullopt, {}, std::nullopt};
      auto starting = api.corpLogin(start, true);
      Step step = co_await starting;
      if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
      while (!answer) {
        if (std::holds_alternative<Step::SignedIn>(step.value)) {
          answer = Outcome{Outcome::SignedIn{typedPassword, rememberChoice}};
        } else if (std::holds_alternative<Step::Declined>(step.value)) {
          answer = Outcome{Outcome::Ended{CorpSignInEnd::user}};
        } else if (const auto* formStep = std::get_if<Step::Form>(&step.value)) {
          const Step::Form form = *formStep;
          const std::string error = trimmed(form.form.error);
          const bool answerRefused = !error.empty() ||
                                     (savedPasswordRefused && !passwordAsked && hasField(form.form, "password"));
          const bool sameForm = previousFieldNames && *previousFieldNames == fieldNames(form.form) && !newPasswordForm;
          if (answerRefused && !sameForm) {
            passwordAsked = false;
            typedPassword.reset();
            rememberChoice.reset();
            usingSaved = false;
          }
          newPasswordForm = hasField(form.form, "password") && !passwordAsked;
          const bool offerRemember = newPasswordForm && (!usingSaved || answerRefused);
          if (newPasswordForm) passwordAsked = true;

          std::optional<CorpSignInAnswers> answers;
          if (wantedOn_.contains(id)) {
            const CorporateConnection* now = profileById(id);
            CorporateConnection shown = now != nullptr ? *now : record;
            if (chosenGroup) shown.group = chosenGroup;
            auto asking = presenter->fillForm(shown, form.form, offerRemember, answerRefused);
            answers = co_await asking;
            if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
          }
          if (!answers || !wantedOn_.contains(id)) {
            co_await cancelSignIn(base, form.loginId);
            if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
            answer = Outcome{
                Outcome::Ended{answerRefused && wantedOn_.contains(id) ? CorpSignInEnd::refused : CorpSignInEnd::user}};
            break;
          }
          if (offerRemember && answers->remember) {
            rememberChoice = answers->remember;
            const auto* password = firstAnswer(answers->answers, "password");
            typedPassword = password ? std::optional<std::string>(password->value) : std::nullopt;
          }
          if (const auto* group = firstAnswer(answers->answers, "group_list"); group && !group->value.empty())
            chosenGroup = group->value;
          previousFieldNames = fieldNames(form.form);
          answersSent = true;
          const bridge::CorpLoginRequest reply{base, form.loginId, answers->answers, std::nullopt};
          auto replying = api.corpLogin(reply, true);
          step = co_await replying;
          if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
        } else {
          const auto banner = std::get<Step::Banner>(step.value);
          bool accepted = false;
          if (wantedOn_.contains(id)) {
            accepted = co_await presenter->acceptBanner(banner.text);
            if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
          }
          if (accepted && wantedOn_.contains(id)) {
            const bridge::CorpLoginRequest accept{base, banner.loginId, {}, true};
            auto accepting = api.corpLogin(accept, true);
            step = co_await accepting;
            if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
          } else {
            co_await cancelSignIn(base, banner.loginId);
            if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
            answer = Outcome{Outcome::Ended{CorpSignInEnd::user}};
          }
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
    if (answer) co_return *answer;

    const auto corp = corpFailureOf(failure);
    if (!corp) {
      log_("[CorporateController] sign-in of " + id + " failed: " + diagnostics::errorLogText(failure).toStdString());
      co_return Outcome{Outcome::Failed{corpErrorFailure(failure)}};
    }
    if (const auto* untrusted = std::get_if<bridge::CorpFailure::UntrustedCertificate>(&corp->value)) {
      // The trusted key itself, or one key after another in this call: never
      // offered for trust.
      if (keyAccepted || trimmed(record.serverPin) == untrusted->pin) co_return Outcome{Outcome::Failed{*corp}};
      if (!wantedOn_.contains(id)) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
      const bool storedKeyDiffers = previousServerPin(record, untrusted->pin).has_value();
      const bool trusted = co_await presenter->trustServerKey(record, untrusted->pin);
      if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
      const CorporateConnection* again = profileById(id);
      const bool stillWanted = again != nullptr && wantedOn_.contains(id);
      if (trusted && stillWanted) {
        const CorporateConnection pinned = again->copyWith({.serverPin = untrusted->pin});
        auto storing = replaceConnection(pinned);
        co_await storing;
        if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
        if (storedKeyDiffers) co_return Outcome{Outcome::Ended{CorpSignInEnd::keyChanged}};
        keyAccepted = true;
        continue;
      }
      if (stillWanted)
        co_return Outcome{Outcome::Ended{storedKeyDiffers ? CorpSignInEnd::keyChanged : CorpSignInEnd::untrusted}};
      co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
    }
    if (std::holds_alternative<bridge::CorpFailure::NoRuntime>(corp->value)) {
      if (runtimeRetried) co_return Outcome{Outcome::Failed{*corp}};
      const bool ok = co_await ensureRuntime();
      if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
      if (!ok) co_return Outcome{Outcome::Failed{lastRuntimeFailure_.value_or(*corp)}};
      co_await delay(limits_.retryPause);
      if (!self) co_return Outcome{Outcome::Ended{CorpSignInEnd::user}};
      runtimeRetried = true;
      continue;
    }
    if (std::holds_alternative<bridge::CorpFailure::Refused>(corp->value)) {
      if (usedSaved || answersSent) {
        savedPasswordRefused = true;
        continue;
      }
      co_return Outcome{Outcome::Failed{*corp}};
    }
    co_return Outcome{Outcome::Failed{*corp}};
  }
}

bridge::Future<void> CorporateController::cancelSignIn(bridge::CorpProfile profile, std::string loginId) {
  QPointer<CorporateController> self(this);
  const std::string id = profile.id;
  std::exception_ptr failure;
  try {
    const bridge::CorpLoginRequest cancel{std::move(profile), std::move(loginId), {}, false};
    auto cancelling = controller_.starter().api().corpLogin(cancel, true);
    co_await cancelling;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && failure)
    log_("[CorporateController] cancelling the sign-in of " + id +
         " failed: " + diagnostics::errorLogText(failure).toStdString());
}

bridge::Future<void> CorporateController::keepPasswordChoice(std::string id, CorpSignInOutcome::SignedIn outcome) {
  if (!outcome.remember) co_return;
  const CorporateConnection* record = profileById(id);
  if (record == nullptr) co_return;
  const CorporateConnection current = *record;
  QPointer<CorporateController> self(this);
  std::exception_ptr failure;
  try {
    std::optional<std::string> kept;
    if (*outcome.remember) kept = outcome.password;
    file_->setSavedPassword(id, std::move(kept));
    if (*outcome.remember != current.rememberPassword) {
      const CorporateConnection chosen = current.copyWith({.rememberPassword = *outcome.remember});
      auto storing = replaceConnection(chosen);
      co_await storing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && failure)
    log_("[CorporateController] keeping the password choice of " + id +
         " failed: " + diagnostics::errorLogText(failure).toStdString());
}

bridge::Future<std::vector<bridge::CorpSelectOption>> CorporateController::loadGroups(CorporateConnection record) {
  if (!tunModeOn()) throwCorp({bridge::CorpFailure::TunRequired{}});
  QPointer<CorporateController> self(this);
  const std::string id = record.id;
  ++groupLoads_;
  std::exception_ptr failure;
  std::vector<bridge::CorpSelectOption> groups;
  try {
    groups = co_await fetchGroupList(std::move(record));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return groups;
  --groupLoads_;
  std::exception_ptr releaseFailure;
  try {
    co_await stopRuntimeWhenIdle();
  } catch (...) {
    releaseFailure = std::current_exception();
  }
  if (self && releaseFailure)
    log_("[CorporateController] releasing the runtime failed: " +
         diagnostics::errorLogText(releaseFailure).toStdString());
  if (failure) {
    if (corpFailureOf(failure)) std::rethrow_exception(failure);
    if (self)
      log_("[CorporateController] loading the groups of " + id +
           " failed: " + diagnostics::errorLogText(failure).toStdString());
    throwCorp(corpErrorFailure(failure));
  }
  co_return groups;
}

bridge::Future<std::vector<bridge::CorpSelectOption>> CorporateController::fetchGroupList(CorporateConnection record) {
  using Step = bridge::CorpLoginStep;
  QPointer<CorporateController> self(this);
  std::vector<bridge::CorpSelectOption> none;
  if (!co_await ensureRuntime()) throwCorp(runtimeFailure());
  if (!self) co_return none;
  record.group.reset();
  const bridge::CorpProfile profile = record.toProfile();
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr failure;
    std::optional<Step> step;
    try {
      const bridge::CorpLoginRequest start{profile, std::nullopt, {}, std::nullopt};
      auto starting = controller_.starter().api().corpLogin(start, true);
      step = co_await starting;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!self) co_return none;
    if (step) {
      if (const auto* banner = std::get_if<Step::Banner>(&step->value)) {
        co_await cancelSignIn(profile, banner->loginId);
        co_return none;
      }
      const auto* form = std::get_if<Step::Form>(&step->value);
      if (form == nullptr) co_return none;  // signed in or declined without a form
      const Step::Form shown = *form;
      co_await cancelSignIn(profile, shown.loginId);
      std::vector<bridge::CorpSelectOption> groups;
      for (const auto& field : shown.form.fields)
        if (field.name == "group_list")
          if (const auto* select = std::get_if<bridge::CorpFieldKind::Select>(&field.kind.value))
            groups.insert(groups.end(), select->options.begin(), select->options.end());
      co_return groups;
    }
    const auto corp = corpFailureOf(failure);
    if (attempt > 0 || !corp || !std::holds_alternative<bridge::CorpFailure::NoRuntime>(corp->value))
      std::rethrow_exception(failure);
    if (!co_await ensureRuntime()) throwCorp(runtimeFailure());
    if (!self) co_return none;
    co_await delay(limits_.retryPause);
    if (!self) co_return none;
  }
}

}  // namespace vexo::app::corporate
