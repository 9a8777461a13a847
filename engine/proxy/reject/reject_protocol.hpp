#pragma once
// The "reject" entry of "proxies" and the protocol's registration.

#include <string>

#include "engine/schema/outbound_definition.hpp"

namespace vexo::engine::proxy::reject {

// "type": "reject"
struct OutboundReject {
  std::string name;
  bool operator==(const OutboundReject&) const = default;
};

schema::ReadResult<OutboundReject> read_outbound_reject(const schema::YamlValue& entry);

// Registers the "reject" outbound: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::reject
