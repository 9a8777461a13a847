#pragma once
// Letter case and white space of texts that come from configurations and
// the network: ASCII case for host names, schemes and keywords; Unicode
// lower-casing and the Unicode White_Space set for UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexo::encoding {

constexpr char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Full lower-casing of UTF-8 text by code point, independent of the process
// locale; bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// The White_Space property of Unicode (the ASCII spaces, NEL, no-break
// space, the typographic spaces, the line and paragraph separators and the
// ideographic space).
bool is_white_space(char32_t code_point);

// A letter of any script or a digit, by the C library's Unicode tables
// (ASCII only where those tables are missing).
bool is_alphanumeric(char32_t code_point);

// The byte length of the white-space character at the front of `text`, or 0.
std::size_t white_space_length(std::string_view text);

// `text` without the white space at both ends. Any bytes may come in: a
// byte that is not valid UTF-8 is never white space, so text around one is
// kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace vexo::encoding
