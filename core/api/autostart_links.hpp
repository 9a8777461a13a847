#pragma once
// The start at logon and the "clash" link handler behind the API functions,
// with the program's own path handed in (the API functions look it up), so
// that a failed lookup can be shown.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "platform/os_error.hpp"

namespace vexo::core::api::autostart {

using ProgramLookup = std::expected<std::filesystem::path, platform::OsError>;

// The option the desktop program starts with at logon, and the scheme.
inline constexpr std::string_view kAutostartOption = "--autostart";
inline constexpr std::string_view kLinkScheme = "clash";

// Whether the logon entry starts this program; false when its path is not
// known. Reads one small file and starts nothing.
bool autostart_enabled(const ProgramLookup& program);
// PresetParse "autostart exe lookup: …" when the path is not known, else
// "autostart: …" when the entry cannot be written or removed.
std::expected<void, records::WgError> set_autostart(bool enabled, const ProgramLookup& program);
// PresetParse "clash:// link handler: …" for every failure.
std::expected<void, records::WgError> set_link_handler(bool enabled, const ProgramLookup& program);

}  // namespace vexo::core::api::autostart
