#pragma once
// The "direct" entry of "proxies" and the protocol's registration.

#include <string>

#include "engine/schema/outbound_definition.hpp"

namespace vexo::engine::proxy::direct {

// "type": "direct"
struct OutboundDirect {
  std::string name;
  bool operator==(const OutboundDirect&) const = default;
};

schema::ReadResult<OutboundDirect> read_outbound_direct(const schema::YamlValue& entry);

// Registers the "direct" outbound: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::direct
