#pragma once
// Text forms shared by the debug output of the core's errors and
// enumerations: quoted strings with escapes, and durations in their
// shortest natural unit.

#include <chrono>
#include <string>
#include <string_view>

namespace vexo::core::records {

// Appends `text` in double quotes. Escaped: the quote (\"), the backslash
// (\\), \n, \r, \t, \0, and every other control character (C0, DEL, C1) as
// \u{hex} with lower-case digits; other characters stay as they are. A byte
// that is not part of valid UTF-8 is written as \xHH so that the result is
// always valid UTF-8 and one line.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// 5s, 1.5s, 250ms, 1.25ms, 40µs, 7ns, 0ns: the largest unit in which the
// value is at least 1, with every significant fractional digit and no
// trailing zeros. A negative duration is written as 0ns.
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace vexo::core::records
