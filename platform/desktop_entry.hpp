#pragma once
// The text rules of desktop entry files and of "mimeapps.list" (the
// freedesktop.org key-file format): the string escapes of a value, the
// quoting of the Exec key's arguments and their reading back, and the
// lookup and change of one key in one group that leaves every other line as
// it was.
//
// An Exec value is read in two steps: first the value's string escapes
// ("\\s", "\\n", "\\t", "\\r", "\\\\"), then the argument rules: blanks split
// arguments, an argument in double quotes keeps blanks and reserved
// characters, and inside the quotes a backslash escapes '"', '`', '$' and
// '\\'. "%%" is a literal percent sign; "%u" and the other field codes are
// what the launcher replaces. Writing does the reverse, so a program path
// holding blanks, quotes, "%", "$", "\\" or "`" stays one argument and
// never adds another.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::platform::desktop_entry {

// The string escapes of a key-file value: a backslash, a line break, a tab
// and a carriage return become "\\\\", "\\n", "\\t" and "\\r"; a leading blank
// becomes "\\s".
std::string escape_value(std::string_view value);
// The reverse; none on an unknown escape or a trailing backslash.
std::optional<std::string> unescape_value(std::string_view raw);

// One Exec argument in double quotes with '"', '`', '$' and '\\' escaped
// and '%' doubled (before the string escapes).
std::string quote_exec_argument(std::string_view argument);
// The Exec value (before the string escapes): the program quoted, then each
// argument: a field code ("%u", "%f", ...) or a plain word as it is, any
// other argument quoted.
std::string exec_value(std::string_view program, const std::vector<std::string>& arguments);
// The arguments of an Exec value (after the string escapes): quotes and
// escapes removed, "%%" read as "%", field codes kept as they are written.
// None for an unterminated quote, a bad escape inside quotes or a reserved
// character outside them.
std::optional<std::vector<std::string>> split_exec(std::string_view value);

// Whether `text` is free of what a key-file value cannot hold even escaped
// (control characters other than the line break, tab and carriage return)
// and is valid UTF-8.
bool representable(std::string_view text);

// The raw (still escaped) value of the first `key` line in group `group`;
// none when the group or the key is missing. Localised keys ("Name[de]")
// are other keys.
std::optional<std::string> find_value(std::string_view text, std::string_view group, std::string_view key);

// `text` with `key` in `group` set to `raw_value` (an already escaped
// value), or removed when `raw_value` is none. The first line of the key
// is replaced in place (its line ending kept) and any repeat of it in the
// group dropped; a missing key is added after the group's last entry, a
// missing group at the end of the text. Every other line stays byte for
// byte.
std::string with_value(std::string_view text, std::string_view group, std::string_view key,
                       const std::optional<std::string>& raw_value);

// The items of a list value ("a.desktop;b.desktop;"), empty items left out.
std::vector<std::string> split_list(std::string_view raw);
// The items joined, each followed by ';'.
std::string join_list(const std::vector<std::string>& items);

}  // namespace vexo::platform::desktop_entry
