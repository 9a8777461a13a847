#pragma once
// The program's two per-user integrations with the desktop: its start when
// the user logs on, and the handler of a URL scheme ("clash://" links).
//
// Windows: a scheduled task at logon, created, queried and deleted with the
// Task Scheduler's tool, and the per-user keys under Software\Classes\<scheme>.
// Linux: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/vexo-zavira.desktop",
// and a desktop file "$XDG_DATA_HOME/applications/vexo-zavira-<scheme>.desktop"
// with "MimeType=x-scheme-handler/<scheme>", made the scheme's default in
// "$XDG_CONFIG_HOME/mimeapps.list" (only that key of "[Default Applications]"
// changes; every other line of the file stays as it was). Nothing starts a
// process: a query reads one small file.
//
// The program path is written as one quoted Exec argument (desktop_entry.hpp),
// so no path adds an argument; a link reaches the program as the one
// argument "%u" stands for. Removal happens only when the entry names the
// given program: another program's entry or handler stays.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"

namespace vexo::platform {

inline constexpr std::string_view kLogonEntryFile = "vexo-zavira.desktop";

// "vexo-zavira-<scheme>.desktop", the desktop file id of the handler.
std::string url_scheme_desktop_id(std::string_view scheme);

// Where the entries live for the current user; none without a home folder.
std::optional<std::filesystem::path> logon_entry_path();
std::optional<std::filesystem::path> url_scheme_entry_path(std::string_view scheme);
std::optional<std::filesystem::path> mime_apps_list_path();

// Whether the logon entry exists and starts `program`.
bool logon_start_names(const std::filesystem::path& program);
// Writes the logon entry: `program` with the one option `option`, replacing
// an entry there was.
std::expected<void, OsError> set_logon_start(const std::filesystem::path& program, std::string_view option);
// Removes the logon entry when it starts `program`; none there, or one for
// another program, is a success without a change.
std::expected<void, OsError> remove_logon_start(const std::filesystem::path& program);

// Makes `program` the handler of `scheme` (lower-case letters, digits, '+',
// '-', '.'; EINVAL otherwise), taking the scheme over from any other.
std::expected<void, OsError> set_url_scheme_handler(std::string_view scheme, const std::filesystem::path& program);
// Whether this program's handler entry of `scheme` starts `program`.
bool url_scheme_handler_names(std::string_view scheme, const std::filesystem::path& program);
// Removes the handler and its default when the handler entry starts
// `program`; no entry, or one for another program, is a success without a
// change.
std::expected<void, OsError> remove_url_scheme_handler(std::string_view scheme, const std::filesystem::path& program);

}  // namespace vexo::platform
