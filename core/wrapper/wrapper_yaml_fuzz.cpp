// The subscription-fed YAML entry points of the configuration builders: an
// engine-YAML source's proxies section and server names, the throw-away
// engine's entry conversion, and the automatic-group member lookup. None
// may crash on any text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/adapter_support.hpp"
#include "core/wrapper/other_configs.hpp"
#include "core/wrapper/proxies_section.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace wrapper = vexo::core::wrapper;
  const wrapper::ZaviraSource source = wrapper::EngineYamlSource{text};
  (void)wrapper::config_proxies_section(source);
  (void)wrapper::config_server_names(source);
  (void)vexo::core::records::probe_proxy_mapping({"fuzz", text});
  (void)wrapper::auto_group_members_of_config(text);
  const vexo::core::records::ProbeTarget entries[] = {{"a", text}};
  (void)wrapper::ephemeral_engine_config(entries);
  return 0;
}
