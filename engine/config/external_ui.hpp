#pragma once
// Checks of the dashboard keys: "external-ui" is a folder below the working
// directory (the archive is unpacked there), "external-ui-url" an https URL.

#include <expected>
#include <string_view>

#include "engine/config/engine_error.hpp"

namespace vexo::engine::config {

std::expected<void, EngineError> check_external_ui(std::string_view path);
std::expected<void, EngineError> parse_external_ui_url(std::string_view url);

}  // namespace vexo::engine::config
