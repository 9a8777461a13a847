#pragma once
// The per-user state folder: every file the core keeps lies under
// state_base_dir() / "vexo-wg-client". Also the small I/O error value the
// state-file readers and writers return.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vexo::core::records {

// What kind of I/O failure an IoError is. Callers branch on NotFound (a
// missing file or folder reads as empty) and report the others.
enum class IoErrorKind : std::uint8_t { NotFound, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;      // complete, for logs and error texts
  std::error_code code;  // the system's code when there was one

  static IoError from_errno(int err, std::string_view what);
  static IoError from_code(std::error_code code, std::string_view what);
  static IoError not_found(std::string text) { return {IoErrorKind::NotFound, std::move(text), {}}; }
  static IoError invalid_data(std::string text) { return {IoErrorKind::InvalidData, std::move(text), {}}; }

  bool is_not_found() const { return kind == IoErrorKind::NotFound; }
  const std::string& to_string() const { return text; }
  // The system's own words, "<message> (os error <n>)", without the
  // operation and path; the whole text when there is no system code.
  std::string system_text() const;
};

// The sub-folder of the state base that holds the core's files.
inline constexpr std::string_view kStateSubdir = "vexo-wg-client";
// Text of the error when there is no state base.
inline constexpr std::string_view kCannotResolveStateDir = "cannot resolve state dir";

// The platform's per-user state folder: on Linux $XDG_STATE_HOME when it is
// set and absolute, else the home folder joined with ".local/state"; none
// when there is no home folder.
std::optional<std::filesystem::path> default_state_base();

// The same rule from given values (the environment and the passwd home), so
// it can be checked without touching the process environment.
std::optional<std::filesystem::path> state_base_from(std::optional<std::string_view> xdg_state_home,
                                                     std::optional<std::string_view> home);

// Sets the development base. Only the first call in a process takes effect.
void set_state_base(std::filesystem::path base);

// The development base when set, else default_state_base(), worked out again
// on every call (so a changed environment is seen at once).
std::optional<std::filesystem::path> state_base_dir();

// The base override that the automatic-group memory store consults first.
// Nothing in the core sets it, so it is always empty.
std::optional<std::filesystem::path> state_base_override();

// base / "vexo-wg-client".
std::filesystem::path state_dir_in(const std::filesystem::path& base);

// The error "cannot resolve state dir" (kind NotFound).
IoError cannot_resolve_state_dir();

// state_base_dir(), or the error "cannot resolve state dir".
std::expected<std::filesystem::path, IoError> require_state_dir();

// state_base_dir() / "vexo-wg-client", or "cannot resolve state dir".
// Nothing is created.
std::expected<std::filesystem::path, IoError> require_client_state_dir();

}  // namespace vexo::core::records
