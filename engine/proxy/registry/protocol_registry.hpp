#pragma once
// The protocols of this build by kind. Each protocol folder registers its
// outbound "type" (the reader of its record and the factory of its handler)
// and its inbound listener kinds once, from the engine's composition root;
// the outbound manager and the inbound manager find them here, and the
// configuration reads records through the schema's kind table, which this
// registration fills.

#include <expected>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/inbound/inbound_build.hpp"
#include "engine/schema/inbound_definition.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/schema/outbound_definition.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::registry {

using OutboundFactory =
    std::function<std::expected<stream::OutboundHandlerPtr, EngineError>(const schema::OutboundDefinition&)>;

struct OutboundProtocol {
  schema::OutboundKind kind;
  OutboundFactory make;
};

// A later registration of the same type replaces the earlier one.
void register_outbound_protocol(OutboundProtocol protocol);

// The handler of one definition. A type without a factory in this build
// fails with "no converter for this protocol in this build".
std::expected<stream::OutboundHandlerPtr, EngineError> make_outbound(const schema::OutboundDefinition& definition);

// Whether the type has a factory (one that builds, or refuses until the
// protocol is built).
bool has_outbound_factory(std::string_view type);

// Forgets every outbound factory; the kinds' readers stay (tests).
void clear_outbound_factories();

// The registered outbound types, in the order of the accepted-types text.
std::vector<std::string> outbound_protocol_types();

// The factory of a protocol whose converter builds its handler from its
// record: `Convert(const R&)` answers a shared handler or an EngineError.
template <class R, auto Convert>
OutboundFactory converter_factory(std::string_view type) {
  return
      [type](const schema::OutboundDefinition& definition) -> std::expected<stream::OutboundHandlerPtr, EngineError> {
        const R* record = definition.as<R>();
        if (record == nullptr)
          return std::unexpected(EngineError::InvalidConfig(fmt::format("not a {} outbound", type)));
        auto handler = Convert(*record);
        if (!handler) return std::unexpected(std::move(handler.error()));
        return stream::OutboundHandlerPtr(std::move(*handler));
      };
}

struct InboundProtocol {
  schema::InboundKindEntry kind;
  // Empty for a kind this build reads but cannot serve yet: its listeners
  // are refused with a warning when they start.
  inbound::InboundFactory make;
};

// A later registration of the same kind replaces the earlier one.
void register_inbound_protocol(InboundProtocol protocol);
// The factories of every registered kind that has one.
std::map<schema::InboundKind, inbound::InboundFactory> inbound_factories();

// The factory of a definition that a protocol reads but cannot run yet.
std::expected<stream::OutboundHandlerPtr, EngineError> not_built(const schema::OutboundDefinition& definition);

}  // namespace vexo::engine::proxy::registry
