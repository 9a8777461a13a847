#pragma once
// The "http" entry of "listeners" and the protocol's registration.

#include <string>
#include <vector>

#include "engine/schema/inbound_definition.hpp"

namespace vexo::engine::proxy::http {

// "type": "http" in "listeners".
struct InboundHttp {
  schema::CommonInboundOpts common;

  static constexpr schema::InboundKind kKind = schema::InboundKind::Http;
  bool same_listener(const InboundHttp&) const { return true; }
  void hash_into(schema::ListenerHasher&) const {}
  std::string own_text() const { return {}; }
};

// Registers the "http" listener kind: its reader and its factory.
void register_protocol();

}  // namespace vexo::engine::proxy::http
