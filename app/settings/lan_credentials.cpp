#include "app/settings/lan_credentials.hpp"

#include "app/texts/network_settings_texts.hpp"
#include "base/encoding/text.hpp"

namespace vexo::app::settings {

LanProxyUserProblem validateLanProxyUser(std::string_view utf8) {
  const std::string_view trimmed = ::vexo::encoding::trim_white_space(utf8);
  if (trimmed.empty()) return LanProxyUserProblem::empty;
  if (trimmed.size() != utf8.size()) return LanProxyUserProblem::edgeSpaces;
  if (utf8.find(':') != std::string_view::npos) return LanProxyUserProblem::colon;
  if (utf8.size() > kLanCredentialMaxBytes) return LanProxyUserProblem::tooLong;
  return LanProxyUserProblem::none;
}

LanProxyPasswordProblem validateLanProxyPassword(std::string_view utf8) {
  if (utf8.empty()) return LanProxyPasswordProblem::empty;
  if (utf8.size() > kLanCredentialMaxBytes) return LanProxyPasswordProblem::tooLong;
  return LanProxyPasswordProblem::none;
}

LanProxyUserProblem validateLanProxyUser(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return validateLanProxyUser(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

LanProxyPasswordProblem validateLanProxyPassword(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return validateLanProxyPassword(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<QString> lanProxyUserProblemText(const texts::AppLocalizations& t, LanProxyUserProblem problem) {
  switch (problem) {
    case LanProxyUserProblem::none:
      return std::nullopt;
    case LanProxyUserProblem::empty:
      return texts::enterAUserName(t);
    case LanProxyUserProblem::edgeSpaces:
      return texts::userNameCannotStart(t);
    case LanProxyUserProblem::colon:
      return texts::userNameCannot(t);
    case LanProxyUserProblem::tooLong:
      return texts::userNameToo(t);
  }
  return std::nullopt;
}

std::optional<QString> lanProxyPasswordProblemText(const texts::AppLocalizations& t, LanProxyPasswordProblem problem) {
  switch (problem) {
    case LanProxyPasswordProblem::none:
      return std::nullopt;
    case LanProxyPasswordProblem::empty:
      return texts::enterAPassword(t);
    case LanProxyPasswordProblem::tooLong:
      return texts::passwordTooLong(t);
  }
  return std::nullopt;
}

}  // namespace vexo::app::settings
