#pragma once
// Builds outbound handlers from loaded proxy definitions through the
// protocols' registered factories. A definition whose factory fails, or that
// has none in this build, is logged and left out.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "engine/schema/outbound_definition.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::outbound {

// The kind word of the load-failure log line: "shadowsocks" for "ss", the
// type text for the others.
std::string_view outbound_kind_word(const schema::OutboundDefinition& definition);

// One handler per definition that converts, in the order given. Never fails
// as a whole: "failed to load KIND outbound NAME: ERROR" is logged for each
// definition left out.
std::vector<stream::OutboundHandlerPtr> load_outbound_proxies(std::span<const schema::OutboundDefinition> proxies);

// The proxies of a provider file: entries that cannot be read are skipped
// silently; the first converter error ends the build and is returned.
std::expected<std::vector<stream::OutboundHandlerPtr>, EngineError> build_provider_handlers(
    std::span<const schema::YamlValue> entries);

}  // namespace vexo::engine::outbound
