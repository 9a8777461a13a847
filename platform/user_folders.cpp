/*
 * Works out the user's folders from a UserEnvironment. Each lookup reads the variables afresh,
 * takes the XDG value when it is absolute and otherwise joins a fixed subfolder to the home
 * folder, which the HomeRule decides; the runtime folder has no such fall-back. Nothing here
 * creates a folder or checks that one exists. The overloads without an environment use the
 * process-wide one from the slot.
 */
#include "platform/user_folders.hpp"

#include "platform/service_slot.hpp"

namespace vexo::platform {
namespace fs = std::filesystem;
namespace {

ServiceSlot<UserEnvironment>& user_folders_slot() {
  static ServiceSlot<UserEnvironment> instance(make_platform_user_environment);
  return instance;
}

// Absolute on every system the user folders are looked up on here: a
// relative value would put the files wherever the process happens to run.
bool absolute_text(std::optional<std::string_view> value) {
  return value && !value->empty() && fs::path(*value).is_absolute();
}

// The view points into the given string, so it is valid only as long as that string. Callers pass
// a temporary and use the view within the same full expression.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

}  // namespace

std::shared_ptr<UserEnvironment> user_environment() { return user_folders_slot().get(); }

void set_user_environment(std::shared_ptr<UserEnvironment> environment) {
  user_folders_slot().set(std::move(environment));
}

std::optional<fs::path> home_from(std::optional<std::string_view> home, HomeRule rule) {
  if (rule == HomeRule::NonEmpty) {
    if (home && !home->empty()) return fs::path(*home);
    return std::nullopt;
  }
  // AbsoluteOrAccount is handled like Absolute here; only home_folder() turns to the account
  // database.
  if (absolute_text(home)) return fs::path(*home);
  return std::nullopt;
}

std::optional<fs::path> xdg_folder_from(std::optional<std::string_view> xdg, const std::optional<fs::path>& home,
                                        const fs::path& below_home) {
  // An empty or relative value counts as unset: "rel/config" with home /home/u gives
  // /home/u/.config.
  if (absolute_text(xdg)) return fs::path(*xdg);
  if (home) return *home / below_home;
  return std::nullopt;
}

std::optional<fs::path> home_folder(const UserEnvironment& environment, HomeRule rule) {
  if (auto home = home_from(view(environment.variable("HOME")), rule)) return home;
  if (rule != HomeRule::AbsoluteOrAccount) return std::nullopt;
  // The account's folder must be absolute too, so "relative/acct" gives none.
  return home_from(view(environment.account_home()), HomeRule::Absolute);
}

std::optional<fs::path> config_folder(const UserEnvironment& environment, HomeRule rule) {
  return xdg_folder_from(view(environment.variable("XDG_CONFIG_HOME")), home_folder(environment, rule), ".config");
}

std::optional<fs::path> state_folder(const UserEnvironment& environment, HomeRule rule) {
  return xdg_folder_from(view(environment.variable("XDG_STATE_HOME")), home_folder(environment, rule),
                         fs::path(".local") / "state");
}

std::optional<fs::path> data_folder(const UserEnvironment& environment, HomeRule rule) {
  return xdg_folder_from(view(environment.variable("XDG_DATA_HOME")), home_folder(environment, rule),
                         fs::path(".local") / "share");
}

std::optional<fs::path> runtime_folder(const UserEnvironment& environment) {
  auto dir = environment.variable("XDG_RUNTIME_DIR");
  if (absolute_text(view(dir))) return fs::path(*dir);
  return std::nullopt;
}

// The temporary shared_ptr lives until the end of the full expression, so the environment outlasts
// the lookup even if it is replaced meanwhile.
std::optional<fs::path> home_folder(HomeRule rule) { return home_folder(*user_environment(), rule); }
std::optional<fs::path> config_folder(HomeRule rule) { return config_folder(*user_environment(), rule); }
std::optional<fs::path> state_folder(HomeRule rule) { return state_folder(*user_environment(), rule); }
std::optional<fs::path> data_folder(HomeRule rule) { return data_folder(*user_environment(), rule); }
std::optional<fs::path> runtime_folder() { return runtime_folder(*user_environment()); }
std::uint32_t user_id() { return user_environment()->user_id(); }

}  // namespace vexo::platform
