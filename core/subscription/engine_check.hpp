#pragma once
// The engine's own verdict on one proxy mapping: what the engine's
// configuration layer makes of it when a configuration loads.

#include <optional>
#include <string>

#include "engine/schema/yaml_value.hpp"

namespace vexo::core::subscription {

// Nothing when the engine reads the mapping as an outbound proxy, else the
// engine's error text (which may name a "missing field `KEY`"). The kinds
// of proxy the engine knows are those its protocols registered.
std::optional<std::string> check_proxy_with_engine(const engine::schema::YamlValue& proxy);

}  // namespace vexo::core::subscription
