#include "app/corporate/corporate_sign_in_dialog.hpp"

#include <algorithm>

#include "app/common/display_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_sign_in_detail {

bool isBlank(const std::optional<std::string>& text) {
  return !text || QString::fromStdString(*text).trimmed().isEmpty();
}

bool isSelect(const bridge::CorpFormField& field) {
  return std::holds_alternative<bridge::CorpFieldKind::Select>(field.kind.value);
}

bool hasOption(const bridge::CorpFieldKind::Select& select, const std::string& value) {
  return std::any_of(select.options.begin(), select.options.end(),
                     [&](const bridge::CorpSelectOption& option) { return option.value == value; });
}

}  // namespace corporate_sign_in_detail

SignInDialogProfile signInDialogProfileOf(const bridge::CorpProfile& profile, bool rememberPassword) {
  return SignInDialogProfile{
      .displayName = QString::fromStdString(profile.name),
      .gatewayUrl = QString::fromStdString(profile.server_url),
      .savedUsername = QString::fromStdString(profile.username),
      .savedGroup = QString::fromStdString(profile.group.value_or("")),
      .rememberByDefault = rememberPassword,
  };
}

SignInOpening signInOpening(const SignInDialogProfile& profile, const bridge::CorpLoginForm& form) {
  using namespace corporate_sign_in_detail;
  SignInOpening opening;
  const std::string savedGroup = profile.savedGroup.trimmed().isEmpty() ? std::string() : profile.savedGroup.toStdString();
  for (const bridge::CorpFormField& field : form.fields) {
    if (const auto* select = std::get_if<bridge::CorpFieldKind::Select>(&field.kind.value)) {
      std::optional<std::string> chosen;
      if (field.name == "group_list" && !savedGroup.empty() && hasOption(*select, savedGroup))
        chosen = savedGroup;
      else if (field.value && hasOption(*select, *field.value))
        chosen = *field.value;
      else if (!select->options.empty())
        chosen = select->options.front().value;
      opening.choices[field.name] = chosen;
      continue;
    }
    QString text;
    if (!isBlank(field.value))
      text = QString::fromStdString(*field.value);
    else if (field.name == "username")
      text = profile.savedUsername;
    opening.texts[field.name] = text;
  }
  std::optional<std::string> firstTyped;
  for (const bridge::CorpFormField& field : form.fields) {
    if (isSelect(field)) continue;
    if (!firstTyped) firstTyped = field.name;
    if (opening.texts[field.name].isEmpty()) {
      opening.focusField = field.name;
      return opening;
    }
  }
  opening.focusField = firstTyped;
  return opening;
}

SignInDialogTexts signInDialogTexts(const texts::AppLocalizations& l, const SignInDialogProfile& profile,
                                    const bridge::CorpLoginForm& form, bool refused) {
  using namespace corporate_sign_in_detail;
  SignInDialogTexts out;
  out.title = !isBlank(form.title) ? QString::fromStdString(*form.title) : texts::signIn(l, profile.displayName);
  out.firstLine = !isBlank(form.message) ? QString::fromStdString(*form.message) : common::hostOrText(profile.gatewayUrl);
  if (!isBlank(form.error))
    out.error = QString::fromStdString(*form.error);
  else if (refused)
    out.error = texts::serverRefusedSign(l);
  return out;
}

std::vector<bridge::CorpAnswer> signInAnswers(const bridge::CorpLoginForm& form, const SignInOpening& state) {
  using namespace corporate_sign_in_detail;
  std::vector<bridge::CorpAnswer> answers;
  answers.reserve(form.fields.size());
  for (const bridge::CorpFormField& field : form.fields) {
    if (isSelect(field)) {
      const auto found = state.choices.find(field.name);
      answers.push_back({field.name, found != state.choices.end() ? found->second.value_or("") : std::string()});
    } else {
      const auto found = state.texts.find(field.name);
      answers.push_back({field.name, found != state.texts.end() ? found->second.toStdString() : std::string()});
    }
  }
  return answers;
}

std::optional<std::string> lastTypedField(const bridge::CorpLoginForm& form) {
  for (auto it = form.fields.rbegin(); it != form.fields.rend(); ++it)
    if (!corporate_sign_in_detail::isSelect(*it)) return it->name;
  return std::nullopt;
}

}  // namespace vexo::app::corporate
