#pragma once
// The current user's folders: the home folder and the per-user folders for
// configuration, state and runtime files. On Windows these are the known
// folders (the profile, the roaming and local application data); on Linux
// the XDG base-directory variables, with the home folder from $HOME or the
// account database.
//
// The rules are read from a UserEnvironment, the process's own unless a
// test replaced it, again on every call, so that a changed environment is
// seen at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace vexo::platform {

// Where the folders come from.
class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;
  // An environment variable; none when it is not set.
  virtual std::optional<std::string> variable(const std::string& name) const = 0;
  // The home folder that the account database gives for the effective user;
  // none when it has no entry.
  virtual std::optional<std::string> account_home() const = 0;
  // The user's number (the real user id on Linux).
  virtual std::uint32_t user_id() const = 0;
};

// The process's environment: the platform's own unless a test replaced it.
std::shared_ptr<UserEnvironment> user_environment();
// Replaces it (tests); nullptr restores the platform's own.
void set_user_environment(std::shared_ptr<UserEnvironment> environment);
// The platform's own.
std::shared_ptr<UserEnvironment> make_platform_user_environment();

// Which home folder a caller accepts. Each caller keeps the rule it has
// always had, so that no stored file moves.
enum class HomeRule : std::uint8_t {
  // $HOME when it is an absolute path.
  Absolute = 0,
  // That, else the account database's home folder when it is absolute (a
  // process started without HOME).
  AbsoluteOrAccount = 1,
  // $HOME whenever it is set and not empty, even a relative path.
  NonEmpty = 2,
};

// $HOME's value under `rule`, without the account database.
std::optional<std::filesystem::path> home_from(std::optional<std::string_view> home, HomeRule rule);
// The XDG rule from given values: `xdg` when it is an absolute path, else
// `home` joined with `below_home`; none without either.
std::optional<std::filesystem::path> xdg_folder_from(std::optional<std::string_view> xdg,
                                                     const std::optional<std::filesystem::path>& home,
                                                     const std::filesystem::path& below_home);

std::optional<std::filesystem::path> home_folder(const UserEnvironment& environment, HomeRule rule);
// $XDG_CONFIG_HOME, else the home folder joined with ".config".
std::optional<std::filesystem::path> config_folder(const UserEnvironment& environment, HomeRule rule);
// $XDG_STATE_HOME, else the home folder joined with ".local/state".
std::optional<std::filesystem::path> state_folder(const UserEnvironment& environment, HomeRule rule);
// $XDG_DATA_HOME, else the home folder joined with ".local/share".
std::optional<std::filesystem::path> data_folder(const UserEnvironment& environment, HomeRule rule);
// $XDG_RUNTIME_DIR when it is an absolute path, as it is given (trailing
// separators kept); none otherwise: the caller has its own fall-back.
std::optional<std::filesystem::path> runtime_folder(const UserEnvironment& environment);

// The same for user_environment().
std::optional<std::filesystem::path> home_folder(HomeRule rule);
std::optional<std::filesystem::path> config_folder(HomeRule rule);
std::optional<std::filesystem::path> state_folder(HomeRule rule);
std::optional<std::filesystem::path> data_folder(HomeRule rule);
std::optional<std::filesystem::path> runtime_folder();
std::uint32_t user_id();

// A folder of this user that nobody else may enter, for the session's own
// endpoints and short-lived files: $XDG_RUNTIME_DIR, else /tmp/vexo-<uid>
// (made here, 0700). Refused when the folder is not a folder of this user,
// is a link, or others can reach it: they could take a file's place there.
std::expected<std::filesystem::path, OsError> private_runtime_folder();

}  // namespace vexo::platform
