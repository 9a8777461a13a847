#pragma once
// load_config: the engine's single entry to its configuration, at start-up
// and whenever a running engine receives a new configuration.

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "engine/config/config.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/internal_config.hpp"

namespace vexo::engine::config {

struct ConfigFile {
  std::filesystem::path path;
};
struct ConfigText {
  std::string text;
};

// A parsed document, an already converted configuration, the path of a YAML
// file, or a YAML text.
using ConfigSource = std::variant<Config, InternalConfig, ConfigFile, ConfigText>;

// Internal configuration: returned unchanged. Parsed document: converted.
// Text: parsed, then converted. File: read whole (Io when it cannot be
// read), then as text.
std::expected<InternalConfig, EngineError> load_config(ConfigSource source);

}  // namespace vexo::engine::config
