#include "engine/app/outbound/outbound_loader.hpp"

#include <string>

#include "base/log/log.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"

namespace vexo::engine::outbound {
namespace {

const log::Logger kLog{"vexo_engine::config"};

}  // namespace

std::string_view outbound_kind_word(const schema::OutboundDefinition& definition) {
  auto kind = schema::find_outbound_kind(definition.type());
  return kind ? kind->log_word : definition.type();
}

std::vector<stream::OutboundHandlerPtr> load_outbound_proxies(std::span<const schema::OutboundDefinition> proxies) {
  std::vector<stream::OutboundHandlerPtr> handlers;
  handlers.reserve(proxies.size());
  for (const auto& proxy : proxies) {
    auto handler = proxy::registry::make_outbound(proxy);
    if (!handler) {
      kLog.error("failed to load " + std::string(outbound_kind_word(proxy)) + " outbound " + proxy.name() + ": " +
                 handler.error().display());
      continue;
    }
    handlers.push_back(std::move(*handler));
  }
  return handlers;
}

std::expected<std::vector<stream::OutboundHandlerPtr>, EngineError> build_provider_handlers(
    std::span<const schema::YamlValue> entries) {
  std::vector<stream::OutboundHandlerPtr> handlers;
  for (const auto& entry : entries) {
    auto proxy = schema::parse_outbound_proxy(entry);
    if (!proxy) continue;
    auto handler = proxy::registry::make_outbound(*proxy);
    if (!handler) return std::unexpected(std::move(handler.error()));
    handlers.push_back(std::move(*handler));
  }
  return handlers;
}

}  // namespace vexo::engine::outbound
