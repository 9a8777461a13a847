#pragma once
// The "mixed" entry of "listeners" and the protocol's registration.

#include <string>
#include <vector>

#include "engine/schema/inbound_definition.hpp"

namespace vexo::engine::proxy::mixed {

// "type": "mixed" in "listeners".
struct InboundMixed {
  schema::CommonInboundOpts common;
  bool udp = true;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Mixed;
  bool same_listener(const InboundMixed& other) const { return udp == other.udp; }
  void hash_into(schema::ListenerHasher& hasher) const { hasher.add(udp); }
  std::string own_text() const;
};

// Registers the "mixed" listener kind: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::mixed
