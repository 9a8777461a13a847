#pragma once
// The checks of the LAN proxy's user name and password, as the dialog runs
// them before the save. They are the core's own rules, in its order and with
// its trimming (the core checks again and refuses what breaks them), so a
// pair the dialog lets through is one the core stores.
#include <optional>
#include <string_view>

#include <QString>

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

// Both limits count UTF-8 bytes, inclusive.
inline constexpr std::size_t kLanCredentialMaxBytes = 255;

enum class LanProxyUserProblem { none, empty, colon, edgeSpaces, tooLong };
enum class LanProxyPasswordProblem { none, empty, tooLong };

LanProxyUserProblem validateLanProxyUser(std::string_view utf8);
LanProxyPasswordProblem validateLanProxyPassword(std::string_view utf8);
LanProxyUserProblem validateLanProxyUser(const QString& text);
LanProxyPasswordProblem validateLanProxyPassword(const QString& text);

// The error line of a problem; none for none.
std::optional<QString> lanProxyUserProblemText(const texts::AppLocalizations& t, LanProxyUserProblem problem);
std::optional<QString> lanProxyPasswordProblemText(const texts::AppLocalizations& t, LanProxyPasswordProblem problem);

}  // namespace vexo::app::settings
