// The DNS policy's and the server pins' editors on any text: none may
// crash, and each gives either the text as it was or a YAML mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dns_policy/dns_policy.hpp"
#include "core/server_pins/server_pins.hpp"
#include "engine/schema/yaml_value.hpp"

namespace {

void dns_fuzz_check(const std::string& in, const std::string& out) {
  if (out == in) return;
  auto doc = vexo::engine::schema::parse_yaml(out);
  if (!doc || !doc->is_mapping()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dp = vexo::core::dns_policy;
  namespace sp = vexo::core::server_pins;
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexo::core::records::DefaultDns dns;
  dns.direct = {"192.0.2.53"};
  (void)dp::has_enabled_dns_section(text);
  dns_fuzz_check(text, dp::build_dns_section(text, dns));
  const std::vector<std::string> names = {"a.example", "192.0.2.1"};
  dns_fuzz_check(text, dp::pin_server_names_to_bootstrap(text, names));
  dns_fuzz_check(text, sp::write_server_pins(text, {{"a.example", {"192.0.2.7"}}}));
  (void)sp::first_server_of_config(text);
  if (auto doc = vexo::engine::schema::parse_yaml(text)) {
    (void)dp::region_from_rules(*doc);
    dp::wireguard_dns_entries(*doc, nullptr, dns);
    dp::add_nameserver_policy(*doc);
  }
  return 0;
}
