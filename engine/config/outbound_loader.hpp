#pragma once
// Builds outbound handlers from loaded proxy definitions. Each protocol's
// converter registers itself under the definition's "type"; a definition
// whose converter fails, or that has none in this build, is logged and left
// out.

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/config/engine_error.hpp"
#include "engine/config/outbound_proxy.hpp"

namespace vexo::engine::stream {
class OutboundHandler;
}

namespace vexo::engine::config {

using HandlerPtr = std::shared_ptr<stream::OutboundHandler>;
using OutboundConverter = std::function<std::expected<HandlerPtr, EngineError>(const OutboundProxyProtocol&)>;

// `type` is the definition's "type" text ("direct", "ss", "vmess", ...).
// A later registration for the same type replaces the earlier one.
void register_outbound_converter(std::string_view type, OutboundConverter converter);
// Removes every registration (tests).
void clear_outbound_converters();

// The kind word of the load-failure log line: "shadowsocks" for "ss", the
// type text for the others.
std::string_view outbound_kind_word(const OutboundProxyProtocol& proxy);

// One handler per definition that converts, in the order given. Never fails
// as a whole: "failed to load KIND outbound NAME: ERROR" is logged for each
// definition left out.
std::vector<HandlerPtr> load_outbound_proxies(std::span<const OutboundProxyProtocol> proxies);

// The proxies of a provider file: entries that cannot be read are skipped
// silently; the first converter error ends the build and is returned.
std::expected<std::vector<HandlerPtr>, EngineError> build_provider_handlers(std::span<const YamlValue> entries);

}  // namespace vexo::engine::config
