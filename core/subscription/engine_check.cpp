#include "core/subscription/engine_check.hpp"

#include "engine/schema/outbound_definition.hpp"

namespace vexo::core::subscription {

std::optional<std::string> check_proxy_with_engine(const engine::schema::YamlValue& proxy) {
  auto definition = engine::schema::parse_outbound_proxy(proxy);
  if (definition) return std::nullopt;
  return definition.error().display();
}

}  // namespace vexo::core::subscription
