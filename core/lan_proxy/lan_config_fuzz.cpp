// The LAN proxy's configuration step on any text: it must not crash, and in
// mode never what it gives is either the text as it was or a mapping whose
// listener is bound to loopback. The first byte picks the mode and whether
// credentials are given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/lan_proxy/config.hpp"
#include "engine/schema/yaml_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace lan = vexo::core::lan_proxy;
  using vexo::core::records::LanProxyMode;
  const std::uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  lan::LanProxySettings settings;
  settings.mode = static_cast<LanProxyMode>(pick % 3);
  settings.allow_lan = (pick & 0x10) != 0;
  if ((pick & 0x20) != 0) settings.credentials = vexo::core::records::LanProxyAuth{"u", "p"};
  const std::string out = lan::apply_lan_proxy_to_config(text, settings);
  if (settings.mode == LanProxyMode::Never && out != text) {
    auto doc = vexo::engine::schema::parse_yaml(out);
    if (!doc || !doc->is_mapping()) __builtin_trap();
    const auto* bind = doc->find("bind-address");
    if (bind == nullptr || bind->scalar_text() != "127.0.0.1") __builtin_trap();
  }
  return 0;
}
