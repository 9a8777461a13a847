#include "core/wrapper/run_settings.hpp"

#include "core/records/ip_addresses.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "core/encoding/text.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::wrapper {

namespace schema = engine::schema;
using engine::schema::YamlValue;
using records::LanProxyMode;
using zavira_url_parser::set_key;

namespace {

constexpr std::size_t kCredentialMax = 255;

bool is_loopback_bind(const YamlValue& value) {
  if (!value.is_scalar()) return false;
  const std::string_view text = encoding::trim_white_space(value.scalar_text());
  if (text == "*" || text == "localhost") return true;
  auto ip = records::parse_ip_address(text);
  if (!ip) return false;
  if (auto v4 = records::ipv4_form(*ip)) return (*v4)[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return ip->bytes == one;
}

bool flag_true(const YamlValue* value) {
  if (value == nullptr) return false;
  auto flag = schema::read_flag(*value);
  return flag && *flag;
}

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
      out.enabled_now = network_is_public == false;
      break;
  }
  out.credentials = state.lan_proxy_auth;
  return out;
}

std::string apply_lan_settings_to_config(std::string_view text, const LanSettings& lan) {
  auto doc = schema::parse_yaml(text);
  if (!doc || !doc->is_mapping()) return std::string(text);
  if (lan.mode != LanProxyMode::Never) {
    set_key(*doc, "allow-lan", zavira_url_parser::yaml_bool(lan.enabled_now));
    set_key(*doc, "bind-address", zavira_url_parser::yaml_text("*"));
    if (lan.credentials) {
      set_key(*doc, "authentication",
              zavira_url_parser::yaml_text_list({lan.credentials->user + ":" + lan.credentials->password}));
      set_key(*doc, "skip-auth-prefixes", zavira_url_parser::yaml_text_list({"127.0.0.0/8", "::1/128"}));
    }
  } else {
    const YamlValue* bind = doc->find("bind-address");
    if (flag_true(doc->find("allow-lan")) || (bind != nullptr && is_loopback_bind(*bind))) return std::string(text);
    set_key(*doc, "bind-address", zavira_url_parser::yaml_text("127.0.0.1"));
  }
  auto written = schema::write_yaml(*doc);
  return written ? std::move(*written) : std::string(text);
}

std::optional<std::uint16_t> adopted_mixed_port(const engine::config::InternalConfig& config) {
  for (const auto& listener : config.listeners) {
    if (listener.kind() == engine::schema::InboundKind::Mixed) return listener.common().port;
  }
  return std::nullopt;
}

std::optional<std::string> check_lan_proxy_auth(const records::LanProxyAuth& auth) {
  const std::string_view trimmed = encoding::trim_white_space(auth.user);
  if (trimmed.empty()) return "user name is empty";
  if (trimmed.size() != auth.user.size()) return "user name has leading or trailing spaces";
  if (auth.user.find(':') != std::string::npos) return "user name cannot contain ':'";
  if (auth.user.size() > kCredentialMax) return "user name is longer than 255 bytes";
  if (auth.password.empty()) return "password is empty";
  if (auth.password.size() > kCredentialMax) return "password is longer than 255 bytes";
  return std::nullopt;
}

std::expected<void, std::string> store_lan_proxy_settings(LanProxyMode mode,
                                                          const std::optional<records::LanProxyAuth>& auth) {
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
