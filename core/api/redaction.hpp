#pragma once
// Masking of secrets in configuration texts and log lines, and the
// secret-free description of a configuration. Pure functions, no state.

#include <optional>
#include <string>
#include <string_view>

namespace vexo::core::api {

// The marker written in place of every masked value.
inline constexpr std::string_view kRedactedMarker = "<redacted>";

// Masks the corporate tunnel's session secret and credential fields in one
// formatted log line. Returns the changed line, or nullopt when nothing in
// the line needed masking (the caller then sends the line as it is).
std::optional<std::string> redact_log_line(std::string_view line);

}  // namespace vexo::core::api
