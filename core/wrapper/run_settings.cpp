/*
 * Turns the stored settings into what one engine run needs and writes changed settings back.
 * lan_proxy_settings makes the LanSettings that apply_lan_settings_to_config passes on with the
 * configuration text. store_lan_proxy_settings has check_lan_proxy_auth refuse bad credentials
 * before anything is saved, and both writers assign just their own fields inside
 * records::update_app_state.
 */
#include "core/wrapper/run_settings.hpp"

#include "core/lan_proxy/config.hpp"
#include "base/encoding/text.hpp"

namespace vexo::core::wrapper {

using records::LanProxyMode;

namespace {

// Counted in bytes, for the user name and the password alike; exactly 255 still passes.
constexpr std::size_t kCredentialMax = 255;

}  // namespace

LanSettings lan_proxy_settings(const records::AppState& state, std::optional<bool> network_is_public) {
  LanSettings out;
  out.mode = state.lan_proxy_mode;
  switch (state.lan_proxy_mode) {
    case LanProxyMode::Never:
      out.enabled_now = false;
      break;
    case LanProxyMode::Always:
      out.enabled_now = true;
      break;
    case LanProxyMode::Auto:
      // Not the same as !network_is_public, which would also be true for an empty optional and so
      // turn the proxy on without an answer.
      out.enabled_now = network_is_public == false;
      break;
  }
  out.credentials = state.lan_proxy_auth;
  return out;
}

std::string apply_lan_settings_to_config(std::string_view text, const LanSettings& lan) {
  return lan_proxy::apply_lan_proxy_to_config(text,
                                              lan_proxy::LanProxySettings{lan.mode, lan.enabled_now, lan.credentials});
}

std::optional<std::uint16_t> adopted_mixed_port(const engine::config::InternalConfig& config) {
  for (const auto& listener : config.listeners) {
    if (listener.kind() == engine::schema::InboundKind::Mixed) return listener.common().port;
  }
  return std::nullopt;
}

std::optional<std::string> check_lan_proxy_auth(const records::LanProxyAuth& auth) {
  const std::string_view trimmed = encoding::trim_white_space(auth.user);
  // Tested before the sizes are compared, so "  " is reported as empty rather than as having
  // spaces around it.
  if (trimmed.empty()) return "user name is empty";
  if (trimmed.size() != auth.user.size()) return "user name has leading or trailing spaces";
  // A colon separates the name from the password in the configuration's "user:secret" form; the
  // password may contain one.
  if (auth.user.find(':') != std::string::npos) return "user name cannot contain ':'";
  if (auth.user.size() > kCredentialMax) return "user name is longer than 255 bytes";
  if (auth.password.empty()) return "password is empty";
  if (auth.password.size() > kCredentialMax) return "password is longer than 255 bytes";
  return std::nullopt;
}

std::expected<void, std::string> store_lan_proxy_settings(LanProxyMode mode,
                                                          const std::optional<records::LanProxyAuth>& auth) {
  // Absent credentials need no check, and the update below then clears the stored ones.
  if (auth) {
    if (auto problem = check_lan_proxy_auth(*auth)) return std::unexpected(std::move(*problem));
  }
  auto saved = records::update_app_state([&](records::AppState& state) {
    state.lan_proxy_mode = mode;
    state.lan_proxy_auth = auth;
  });
  if (!saved) return std::unexpected("app_state write: " + saved.error().to_string());
  return {};
}

std::expected<void, records::IoError> set_default_dns_settings(const records::DefaultDns& dns) {
  auto saved = records::update_app_state([&](records::AppState& state) { state.default_dns = dns; });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

std::expected<std::filesystem::path, records::IoError> panic_log_file() {
  auto settings = records::app_state_path();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return settings->parent_path() / "last-panic.log";
}

}  // namespace vexo::core::wrapper
