#pragma once
// Checks of the dashboard keys: "external-ui" is a folder below the working
// directory (the archive is unpacked there), "external-ui-url" an https URL.

#include <expected>
#include <filesystem>
#include <string_view>

#include "engine/session/engine_error.hpp"

namespace vexo::engine::config {

std::expected<void, EngineError> check_external_ui(std::string_view path);
std::expected<void, EngineError> parse_external_ui_url(std::string_view url);
// The dashboard folder: the working directory joined with the value, once
// check_external_ui accepted it; otherwise that check's error.
std::expected<std::filesystem::path, EngineError> resolve_external_ui(const std::filesystem::path& working_dir,
                                                                      std::string_view path);

}  // namespace vexo::engine::config
