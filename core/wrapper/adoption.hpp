#pragma once
// Every configuration text the adapter hands the engine passes through
// here first: loaded into the engine's converted form, with the controller
// on the run's own pipe, and the user's secret kept when the user set one
// (the run's controller client then uses it).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/config/internal_config.hpp"

namespace vexo::core::wrapper {

struct AdoptedConfig {
  engine::config::InternalConfig config;
  std::string temp_dir;  // the user's private runtime folder as text
  // The user's own secret when the configuration had one; the run's
  // secret was replaced by it.
  std::optional<std::string> secret;
};

// Clash "config parse: <loader's message>" when the text does not load, or
// "engine folder: …" without a private folder for the engine (the secret is
// left as it was).
std::expected<AdoptedConfig, records::WgError> adopt_user_controller_config(std::string_view text,
                                                                            std::string_view pipe_name,
                                                                            std::string& secret);

}  // namespace vexo::core::wrapper
