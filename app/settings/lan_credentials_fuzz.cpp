// libFuzzer target: the LAN credential checks on any bytes. The first byte
// splits the rest into user and password. Besides crashes it checks that
// the checks accept exactly the pairs the core stores, and that an accepted
// user is within the byte limit, without a colon or edge white space.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/settings/lan_credentials.hpp"
#include "base/encoding/text.hpp"
#include "core/wrapper/run_settings.hpp"

namespace {

void lanCredentialsFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::app::settings;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  const std::string user(rest.substr(0, cut));
  const std::string password(rest.substr(cut));

  const LanProxyUserProblem userProblem = validateLanProxyUser(std::string_view(user));
  const LanProxyPasswordProblem passwordProblem = validateLanProxyPassword(std::string_view(password));
  const bool accepted = userProblem == LanProxyUserProblem::none && passwordProblem == LanProxyPasswordProblem::none;
  const bool stored = !vexo::core::wrapper::check_lan_proxy_auth({user, password}).has_value();
  lanCredentialsFuzzCheck(accepted == stored);
  if (userProblem == LanProxyUserProblem::none) {
    lanCredentialsFuzzCheck(!user.empty() && user.size() <= kLanCredentialMaxBytes);
    lanCredentialsFuzzCheck(user.find(':') == std::string::npos);
    lanCredentialsFuzzCheck(vexo::encoding::trim_white_space(user) == user);
  }
  if (passwordProblem == LanProxyPasswordProblem::none)
    lanCredentialsFuzzCheck(!password.empty() && password.size() <= kLanCredentialMaxBytes);

  // The typed form: the dialog checks the QString the field holds.
  const QString typed = QString::fromUtf8(user.data(), static_cast<qsizetype>(user.size()));
  if (validateLanProxyUser(typed) == LanProxyUserProblem::none)
    lanCredentialsFuzzCheck(typed.toUtf8().size() <= static_cast<qsizetype>(kLanCredentialMaxBytes));
  return 0;
}
