#include "engine/lib/load.hpp"

#include "engine/lib/protocols.hpp"

namespace vexo::engine::lib {

std::expected<config::InternalConfig, EngineError> load_config(config::ConfigSource source) {
  register_protocols();
  return config::load_config(std::move(source));
}

}  // namespace vexo::engine::lib
