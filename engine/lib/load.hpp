#pragma once
// The engine's entry to its configuration for callers outside the engine:
// registers every protocol of the build (whose readers the document's
// proxies and listeners are read with), then loads the source.

#include <expected>

#include "engine/config/load_config.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::lib {

std::expected<config::InternalConfig, EngineError> load_config(config::ConfigSource source);

}  // namespace vexo::engine::lib
