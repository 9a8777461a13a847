#pragma once
// The DNS context of one connect as the configuration builders take it:
// the effective DNS settings and the server address pins. The DNS section
// itself is written by core/dns_policy, the pins by core/server_pins.

#include <string>
#include <vector>

#include "core/preset/preset_record.hpp"
#include "core/records/app_state.hpp"
#include "core/server_pins/server_pins.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::wrapper {

using engine::schema::YamlValue;
using server_pins::ServerPins;

// Made by the connect path and passed through unchanged by the builders.
struct DnsInputs {
  std::vector<std::string> network_dns;  // the servers the current network gives
  records::DefaultDns default_dns;
  ServerPins server_pins;
  bool operator==(const DnsInputs&) const = default;
};

}  // namespace vexo::core::wrapper
