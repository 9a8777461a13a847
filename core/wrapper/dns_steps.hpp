#pragma once
// The DNS steps of the engine configurations, in the least form the
// builders and the tunnel start need until the DNS policy is built: the
// DNS context of a connect, the "dns" sections of a preset and of a
// passthrough configuration, the resolvers of a WireGuard proxy, the
// AI-service name servers and the server address pins.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/app_state.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::wrapper {

using engine::schema::YamlValue;

// Host name -> the addresses it is pinned to.
using ServerPins = std::map<std::string, std::vector<std::string>>;

// The DNS context of one connect, made by the connect path and passed
// through unchanged by the builders.
struct DnsInputs {
  std::vector<std::string> network_dns;  // the servers the current network gives
  records::DefaultDns default_dns;
  ServerPins server_pins;
  bool operator==(const DnsInputs&) const = default;
};

// The "dns" mapping of a preset configuration; the server names of the
// source stay out of the fake-IP range.
YamlValue config_dns_section(const preset::PresetRecord& preset, std::span<const std::string> server_names,
                             const DnsInputs& inputs);

// The "dns" mapping of a passthrough configuration: the servers a preset
// without DNS lists of its own would get.
YamlValue policy_dns_section(std::span<const std::string> server_names, const DnsInputs& inputs);

// For a mapping whose "type" is "wireguard": keeps the plain resolver
// addresses of its "dns" list; with some left, "remote-dns-resolve" true and
// "dns" the kept ones; with none, both keys go and names resolve through the
// engine's resolver. Other mappings are left alone.
void wireguard_dns_entries(YamlValue& proxy, const preset::PresetRecord* preset, const DnsInputs& inputs);

// "nameserver-policy" = ai_service_nameserver_policy() (replacing any
// earlier one), "default-nameserver" = the plain-address entries of its
// "nameserver" list, or the built-in direct servers when there are none.
void add_ai_service_dns(YamlValue& dns);

// Writes the pins under "proxy-server-pins" of the "dns" section. The text
// unchanged when the pins are empty, the text does not parse, or it has no
// "dns" mapping.
std::string write_server_pins_to_config(std::string_view text, const ServerPins& pins);

}  // namespace vexo::core::wrapper
