#pragma once
// load_config: the engine's single entry to its configuration, at start-up
// and whenever a running engine receives a new configuration.

#include <cstdint>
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

// A configuration file larger than this is refused unread.
inline constexpr std::uint64_t kMaxConfigFile = 64 * 1024 * 1024;

// The text of a configuration file: a regular file (a link to one is
// followed) of at most kMaxConfigFile bytes; Io naming the path and the
// reason otherwise. Never blocks on a FIFO.
std::expected<std::string, EngineError> read_config_file(const std::filesystem::path& path);

// Internal configuration: returned unchanged. Parsed document: converted.
// Text: parsed, then converted. File: read by read_config_file, then as
// text.
std::expected<InternalConfig, EngineError> load_config(ConfigSource source);

}  // namespace vexo::engine::config
