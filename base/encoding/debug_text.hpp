#pragma once
// Text forms for debug output and log lines: quoted strings with escapes,
// durations in their shortest natural unit, and names from outside with
// their control bytes shown.

#include <chrono>
#include <string>
#include <string_view>

namespace vexo::encoding {

// Appends `text` in double quotes. Escaped: the quote (\"), the backslash
// (\\), \n, \r, \t, \0, every other control character (C0, DEL, C1) and the
// line and paragraph separators (U+2028, U+2029) as \u{hex} with lower-case
// digits; other characters stay as they are. A byte
// that is not part of valid UTF-8 is written as \xHH so that the result is
// always valid UTF-8 and one line.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// 5s, 1.5s, 250ms, 1.25ms, 40µs, 7ns, 0ns: the largest unit in which the
// value is at least 1, with every significant fractional digit and no
// trailing zeros. A negative duration is written as 0ns.
std::string duration_text(std::chrono::nanoseconds duration);

// `text` with each C0 control byte and DEL written as \xHH (lower-case
// digits), and so each byte of a C1 control (NEL among them) and of the
// line and paragraph separators U+2028 and U+2029 in UTF-8, since log
// readers break lines there too; every other byte stays as it is, so that
// a name from the network cannot forge log lines.
std::string escape_control_bytes(std::string_view text);

}  // namespace vexo::encoding
