#include "core/lan_proxy/config.hpp"

#include <array>
#include <cstdint>

#include "core/records/ip_addresses.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::lan_proxy {

namespace schema = engine::schema;
using engine::schema::YamlValue;
using zavira_url_parser::set_key;

namespace {

// "localhost", or an address that reads as loopback (127/8 or ::1).
bool lan_bind_is_loopback(const YamlValue& value) {
  if (!value.is_text()) return false;
  const std::string& text = value.scalar_text();
  if (text == "localhost") return true;
  auto ip = records::parse_ip_address(text);
  if (!ip) return false;
  if (auto v4 = records::ipv4_form(*ip)) return (*v4)[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return ip->bytes == one;
}

bool lan_flag_is_true(const YamlValue* value) {
  if (value == nullptr) return false;
  auto flag = schema::read_flag(*value);
  return flag && *flag;
}

}  // namespace

std::string apply_lan_proxy_to_config(std::string_view text, const LanProxySettings& settings) {
  return schema::edit_yaml_mapping(text, [&settings](YamlValue& doc) {
    if (settings.mode != records::LanProxyMode::Never) {
      set_key(doc, "allow-lan", zavira_url_parser::yaml_bool(settings.allow_lan));
      set_key(doc, "bind-address", zavira_url_parser::yaml_text("*"));
      if (settings.credentials) {
        set_key(doc, "authentication",
                zavira_url_parser::yaml_text_list({settings.credentials->user + ":" + settings.credentials->password}));
        set_key(doc, "skip-auth-prefixes", zavira_url_parser::yaml_text_list({"127.0.0.0/8", "::1/128"}));
      }
      return true;
    }
    const YamlValue* bind = doc.find("bind-address");
    if (lan_flag_is_true(doc.find("allow-lan")) || (bind != nullptr && lan_bind_is_loopback(*bind))) return false;
    set_key(doc, "bind-address", zavira_url_parser::yaml_text("127.0.0.1"));
    return true;
  });
}

}  // namespace vexo::core::lan_proxy
